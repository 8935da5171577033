// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/console.h"
#include "pipegauge/exitcode.h"
#include "pipegauge/onewayengine.h"
#include "pipegauge/periodsummary.h"
#include "pipegauge/ratemeter.h"
#include "pipegauge/report.h"
#include "pipegauge/runloop.h"
#include "pipegauge/runtally.h"

namespace pipegauge {

class Reconnector;
class RunPicture;

// One measurement from first submission to summary: handles events, prints a
// line per second, and ends on the run time, a signal, a failure, a closed
// output or two seconds without data (or a shorter run without any), always
// winding the transfers down first. With a Reconnector it outlives the
// board's going away.
class OneWayRun {
public:
    OneWayRun(OneWayEngine& engine, Console& console, const Report& report,
              const RunDescription& description);

    ExitCode run();
    // Also hands every second and the summary to `picture`.
    void draw_into(RunPicture* picture) { picture_ = picture; }
    // --reconnect: the engine is made afresh in the same place each time the
    // board comes back.
    void reconnect_with(Reconnector* reconnector) { reconnect_ = reconnector; }
    // Also leaves the summary's figures in `tally`.
    void tally_into(RunTally* tally) { tally_ = tally; }

private:
    // Why the loop ended, or nothing while it should go on.
    std::optional<Outcome> check_end(double elapsed);
    // Whether a run that has been quiet for `quiet` seconds is quiet because
    // its board went away, where the stack can hide an unplug behind silence
    // (usb::quiet_run_may_be_departure); asks the device list at most every
    // half second.
    bool quiet_board_has_gone(double elapsed, double quiet);
    // Prints the second that has passed, if one has; false once nobody reads.
    bool print_second(double elapsed);
    void sum_up(const IntervalSample& sample, std::optional<Outcome> last = std::nullopt);
    // The board went away and the run may wait for it: true when it came back
    // and the run goes on; else `outcome` and `at` say how the run ends.
    bool outlive_reset(Outcome& outcome, double& at, Clock::time_point start);
    // `whole_run`: the run time ended a run that moved nothing, before the
    // watch could.
    std::string no_data_message(bool whole_run) const;
    std::string loopback_note() const;
    std::string plain_no_data_message(bool whole_run) const;
    ExitCode finish(Outcome outcome, double elapsed_at_stop, Clock::time_point start);
    // The run's failed transfers (see run_errors).
    uint64_t errors(std::optional<Outcome> settled = std::nullopt) const;

    OneWayEngine& engine_;
    Console& console_;
    const Report& report_;
    const RunDescription& description_;
    RateMeter meter_;
    PeriodSummaries periods_;
    std::string failure_message_;
    RunPicture* picture_ = nullptr;
    Reconnector* reconnect_ = nullptr;
    RunTally* tally_ = nullptr;
    // What the engines before the last reset counted: the run's, not theirs.
    uint64_t errors_before_ = 0;
    uint64_t errors_drawn_ = 0; // failed transfers already marked in the picture
    uint64_t checked_before_ = 0;
    double watch_from_ = 0;   // the no-data watch starts again when the board is back
    double relisted_at_ = -1; // run time of the last look at a quiet board's list
};

} // namespace pipegauge
