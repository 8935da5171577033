// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace pipegauge {

// Exit statuses, so that scripts can tell a failed set-up from a failed run.
// The README, pipegauge's --help, its man page and the window's status line
// list them; keep them all in step.
enum ExitCode : int {
    ExitOk = 0,             // ran for the run time, or was stopped by SIGINT/SIGTERM
    ExitTransferFailed = 1, // stall, disconnect, transfer error, or the output went away
    ExitUsage = 2,          // bad arguments
    ExitNotFound = 3,       // no such device or endpoint, or the direction does not match
    ExitNoAccess = 4,       // cannot open, configure or claim (permissions, busy)
    ExitNoData = 5,         // nothing moved for 2 s, or in a whole shorter run
    ExitVerifyFailed = 6,   // the data read does not follow the pattern; loop: bytes not back
    ExitSomeFailed = 7,     // the run ended, but some transfers failed on the way
    ExitChecksFailed = 8,   // check: at least one check failed
    ExitReconnected = 9,    // --reconnect: the run ended, but the device went away on the way
    ExitPacketsLost = 10,   // isochronous: the run ended, but some packets were lost
};

} // namespace pipegauge
