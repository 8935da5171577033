// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/exitcode.h"
#include "pipegauge/engine/loopengine.h"
#include "pipegauge/report/report.h"
#include "pipegauge/report/runpicture.h"
#include "pipegauge/results/periodsummary.h"
#include "pipegauge/results/ratemeter.h"
#include "pipegauge/results/runtally.h"
#include "pipegauge/run/runframe.h"
#include "pipegauge/run/runloop.h"

namespace pipegauge {

class LoopRun;

using LoopFrame = RunFrame<LoopRun, LoopEngine, Report>;

// A loop from first submission to summary: a line per second with both
// directions and the looped bytes, the same end conditions as OneWayRun, and a
// wind-down that lets what is on its way back arrive, for a bounded time,
// before counting the rest as lost or outstanding.
class LoopRun : public LoopFrame {
public:
    LoopRun(LoopEngine& engine, Console& console, const Report& report,
            const RunDescription& description);

    // --reconnect: the engine is made afresh in the same place each time the
    // board comes back, and the stream starts again.
    void reconnect_with(Reconnector* reconnector) { reconnect_ = reconnector; }
    // Also leaves the summary's figures in `tally`.
    void tally_into(RunTally* tally) { tally_ = tally; }

private:
    friend LoopFrame;
    static constexpr bool kOutlivesResets = true;

    std::string start_line() const { return report_.loop_start(description_); }
    void draw(const LoopSample& sample);
    bool print_second(double elapsed);
    static bool outlives(Outcome outcome);
    bool reset_took_the_stream(Outcome& outcome);
    InFlightLoss in_flight_loss() const;
    LatencyHistogram left_by_the_engine() const { return engine_.latency(); }
    void take_over(const LatencyHistogram& latency);
    void watch_from(double at) { last_progress_ = at; }
    std::optional<Outcome> check_end(double elapsed);
    void take_in(double elapsed);
    void count(const LoopProgress& progress, double elapsed);
    // `whole_run`: the run time ended a run in which nothing came back, before
    // the watch could.
    std::string no_data_message(bool whole_run) const;
    bool nothing_came() const { return looped_.total_bytes() == 0; }
    // Lets what is on its way back arrive after a run that ended well, else
    // cancels what is in flight; a failure met meanwhile becomes the outcome.
    LoopEnd wind_down(Outcome& outcome, double elapsed_at_stop, Clock::time_point start);
    LatencyHistogram whole_latency() const;
    // The engine's mismatch, unless it was the gap of a reset.
    const std::optional<LoopMismatch>& mismatch_of_the_run() const;
    LoopSummary summarize(Outcome outcome, const LoopEnd& end);
    // Turns a run that ended well into a failure for what it left behind:
    // bytes outstanding or lost, failed transfers.
    void judge(LoopSummary& summary, Outcome ended_as, const LoopEnd& end) const;
    // A loop's figures are of the bytes that came back in order.
    static RunTally leave_tally(const LoopSummary& summary) {
        return {summary.outcome, summary.looped_bytes, summary.seconds, summary.average_mb_per_s};
    }
    void draw_summary(const LoopSummary& summary) const {
        picture_->set_latency(whole_latency(), "bytes");
        picture_->add_lost_bytes(summary.lost_bytes);
    }
    std::string summary_line(const Report& words, const LoopSummary& summary) const {
        return words.loop_summary(description_, summary);
    }

    RateMeter written_;
    RateMeter read_;
    RateMeter looped_;
    double last_progress_ = 0;
    double end_ = 0;
    LatencyHistogram latency_before_;
    // The last engine's mismatch was the gap of a reset that followed it.
    bool mismatch_was_the_reset_ = false;
};

} // namespace pipegauge
