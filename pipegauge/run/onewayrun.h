// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/exitcode.h"
#include "pipegauge/engine/onewayengine.h"
#include "pipegauge/report/report.h"
#include "pipegauge/results/periodsummary.h"
#include "pipegauge/results/ratemeter.h"
#include "pipegauge/results/runtally.h"
#include "pipegauge/run/runframe.h"
#include "pipegauge/run/runloop.h"

namespace pipegauge {

class OneWayRun;
class RunPicture;

using OneWayFrame = RunFrame<OneWayRun, OneWayEngine, Report>;

// One measurement from first submission to summary: handles events, prints a
// line per second, and ends on the run time, a signal, a failure, a closed
// output or two seconds without data (or a shorter run without any), always
// winding the transfers down first. With a Reconnector it outlives the
// board's going away.
class OneWayRun : public OneWayFrame {
public:
    OneWayRun(OneWayEngine& engine, Console& console, const Report& report,
              const RunDescription& description);

    // --reconnect: the engine is made afresh in the same place each time the
    // board comes back.
    void reconnect_with(Reconnector* reconnector) { reconnect_ = reconnector; }
    // Also leaves the summary's figures in `tally`.
    void tally_into(RunTally* tally) { tally_ = tally; }

private:
    friend OneWayFrame;
    static constexpr bool kOutlivesResets = true;
    // What the wind-down left: whether every transfer came back, and the run
    // time at which the last bytes did.
    struct End {
        bool settled = true;
        double last_data = 0;
    };

    std::string start_line() const { return report_.start(description_); }
    void take_in(double elapsed) { meter_.add(engine_.take_bytes(), elapsed); }
    // Why the loop ended, or nothing while it should go on.
    std::optional<Outcome> check_end(double elapsed);
    // Whether a run that has been quiet for `quiet` seconds is quiet because
    // its board went away, where the stack can hide an unplug behind silence
    // (usb::quiet_run_may_be_departure); asks the device list at most every
    // half second.
    bool quiet_board_has_gone(double elapsed, double quiet);
    // Prints the second that has passed, if one has; false once nobody reads.
    bool print_second(double elapsed);
    void draw(const IntervalSample& sample);

    static bool outlives(Outcome outcome);
    static bool reset_took_the_stream(const Outcome&) { return true; }
    InFlightLoss in_flight_loss() const;
    uint64_t left_by_the_engine() const;
    void take_over(uint64_t checked) { checked_before_ += checked; }
    void watch_from(double at) { watch_from_ = at; }

    // `whole_run`: the run time ended a run that moved nothing, before the
    // watch could.
    std::string no_data_message(bool whole_run) const;
    std::string loopback_note() const;
    std::string plain_no_data_message(bool whole_run) const;
    bool nothing_came() const { return meter_.total_bytes() == 0; }
    End wind_down(Outcome outcome, double elapsed_at_stop, Clock::time_point start);
    RunSummary summarize(Outcome outcome, const End& end);
    // Turns a run that ended well into a failure for what it left behind: a
    // bad byte found while winding down, failed transfers, lost packets.
    void judge(RunSummary& summary, Outcome ended_as, const End& end) const;
    static RunTally leave_tally(const RunSummary& summary) {
        return {summary.outcome, summary.total_bytes, summary.seconds, summary.average_mb_per_s};
    }
    void draw_summary(const RunSummary&) const {}
    std::string summary_line(const Report& words, const RunSummary& summary) const {
        return words.summary(description_, summary);
    }
    const std::optional<LoopMismatch>& mismatch_of_the_run() const;

    RateMeter meter_;
    uint64_t checked_before_ = 0;
    double watch_from_ = 0;   // the no-data watch starts again when the board is back
    double relisted_at_ = -1; // run time of the last look at a quiet board's list
};

} // namespace pipegauge
