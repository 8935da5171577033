// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace pipegauge {

// Exit statuses, so that scripts can tell a failed set-up from a failed run.
// pipegauge's --help and its man page (dist/man/pipegauge.1, EXIT STATUS) list
// them, and the window's status line says them in the words of
// kExitStatusWords below; a test holds the man page and the window to this
// list.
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

// What each status means, in one line: the words the window's log gives a
// tester that ended with it.
struct ExitStatusWords {
    ExitCode code;
    const char* meaning;
};

inline constexpr ExitStatusWords kExitStatusWords[] = {
    {ExitOk, "the run time is over, or SIGINT/SIGTERM stopped it"},
    {ExitTransferFailed, "the run failed (stall, disconnect, transfer error or output closed)"},
    {ExitUsage, "bad arguments"},
    {ExitNotFound, "device or endpoint not found, or the endpoint has the other direction"},
    {ExitNoAccess, "the device could not be opened, configured or claimed"},
    {ExitNoData, "no data moved for 2 s, or none at all in a shorter run"},
    {ExitVerifyFailed, "verify failed: the data read does not follow the pattern, or in a loop "
                       "bytes written never came back"},
    {ExitSomeFailed, "the run ended, but some transfers failed"},
    {ExitChecksFailed, "check: at least one check failed"},
    {ExitReconnected, "the run ended, but the device went away and came back on the way"},
    {ExitPacketsLost, "the run ended, but some packets were lost"},
};

// The words of `status`, or none for a status pipegauge does not end with.
constexpr const char* exit_status_meaning(int status) {
    for (const ExitStatusWords& words : kExitStatusWords) {
        if (words.code == status)
            return words.meaning;
    }
    return nullptr;
}

} // namespace pipegauge
