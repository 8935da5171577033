// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/console.h"
#include "pipegauge/exitcode.h"
#include "pipegauge/report.h"
#include "pipegauge/transferengine.h"

#include <chrono>

namespace pipegauge {

using Clock = std::chrono::steady_clock;

ExitCode exit_code(Outcome outcome);

// Shared by the one-way and the loop run.
// How long one wait for events may last: bounds how late a per-second line or a
// stop request can be noticed.
constexpr int kEventWaitMs = 50;
// Transfers that have not come back this long after being cancelled never will.
constexpr double kDrainLimit = 2.0;
double seconds_since(Clock::time_point start);

// One measurement from first submission to summary: handles events, prints a
// line per second, and ends on the run time, a signal, a failure, a closed
// output or two seconds without data, always winding the transfers down first.
class GaugeRun {
public:
    GaugeRun(TransferEngine& engine, Console& console, const Report& report,
             const RunDescription& description);

    ExitCode run();

private:
    // Why the loop ended, or nothing while it should go on.
    std::optional<Outcome> check_end(double elapsed);
    void emit_notices();
    ExitCode finish(Outcome outcome, double elapsed_at_stop, Clock::time_point start);

    TransferEngine& engine_;
    Console& console_;
    const Report& report_;
    const RunDescription& description_;
    RateMeter meter_;
    std::string failure_message_;
};

} // namespace pipegauge
