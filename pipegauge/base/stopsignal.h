// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace pipegauge {

// SIGINT and SIGTERM ask the run to stop (it then prints its summary); a second
// one ends the program at once. SIGPIPE is ignored so that a closed output shows
// as a failed write, which ends the run in good order.
class StopSignal {
public:
    static void install();
    static bool requested();
};

} // namespace pipegauge
