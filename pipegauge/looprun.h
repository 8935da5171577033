// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/console.h"
#include "pipegauge/exitcode.h"
#include "pipegauge/loopengine.h"
#include "pipegauge/periodsummary.h"
#include "pipegauge/ratemeter.h"
#include "pipegauge/report.h"
#include "pipegauge/runloop.h"
#include "pipegauge/runpicture.h"
#include "pipegauge/runtally.h"

namespace pipegauge {

class Reconnector;

// A loop from first submission to summary: a line per second with both
// directions and the looped bytes, the same end conditions as OneWayRun, and a
// wind-down that lets what is on its way back arrive, for a bounded time,
// before counting the rest as lost or outstanding.
class LoopRun {
public:
    LoopRun(LoopEngine& engine, Console& console, const Report& report,
            const RunDescription& description);

    ExitCode run();
    // Also hands every second, the latency and the summary to `picture`.
    void draw_into(RunPicture* picture) { picture_ = picture; }
    // --reconnect: the engine is made afresh in the same place each time the
    // board comes back, and the stream starts again.
    void reconnect_with(Reconnector* reconnector) { reconnect_ = reconnector; }
    // Also leaves the summary's figures in `tally`.
    void tally_into(RunTally* tally) { tally_ = tally; }

private:
    void draw(const LoopSample& sample);
    void sum_up(const IntervalSample& looped, std::optional<Outcome> last = std::nullopt);
    // The run's failed transfers (see run_errors).
    uint64_t errors(std::optional<Outcome> settled = std::nullopt) const;
    bool print_second(double elapsed);
    bool outlive_reset(Outcome& outcome, double& at, Clock::time_point start);
    std::optional<Outcome> check_end(double elapsed);
    void take_progress(double elapsed);
    void count(const LoopProgress& progress, double elapsed);
    // `whole_run`: the run time ended a run in which nothing came back, before
    // the watch could.
    std::string no_data_message(bool whole_run) const;
    ExitCode finish(Outcome outcome, double elapsed_at_stop, Clock::time_point start);
    // Lets what is on its way back arrive after a run that ended well, else
    // cancels what is in flight; a failure met meanwhile becomes the outcome.
    LoopEnd wind_down(Outcome& outcome, Clock::time_point start);
    LatencyHistogram whole_latency() const;
    // The engine's mismatch, unless it was the gap of a reset.
    const std::optional<LoopMismatch>& mismatch_of_the_run() const;
    LoopSummary summarize(Outcome outcome, const LoopEnd& end);
    // Turns a run that ended well into a failure for what it left behind:
    // bytes outstanding or lost, failed transfers.
    void judge(LoopSummary& summary, const LoopEnd& end) const;
    void print(LoopSummary& summary, bool settled);

    LoopEngine& engine_;
    Console& console_;
    const Report& report_;
    const RunDescription& description_;
    RateMeter written_;
    RateMeter read_;
    RateMeter looped_;
    double last_progress_ = 0;
    double end_ = 0;
    std::string failure_message_;
    RunPicture* picture_ = nullptr;
    Reconnector* reconnect_ = nullptr;
    RunTally* tally_ = nullptr;
    PeriodSummaries periods_;
    // What the engines before the last reset counted: the run's, not theirs.
    uint64_t errors_before_ = 0;
    uint64_t errors_drawn_ = 0; // failed transfers already marked in the picture
    LatencyHistogram latency_before_;
    // The last engine's mismatch was the gap of a reset that followed it.
    bool mismatch_was_the_reset_ = false;
};

} // namespace pipegauge
