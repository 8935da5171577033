// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/exitcode.h"
#include "pipegauge/engine/latencyengine.h"
#include "pipegauge/report/latencyreport.h"
#include "pipegauge/results/ratemeter.h"
#include "pipegauge/run/runframe.h"
#include "pipegauge/run/runloop.h"

#include <optional>
#include <string>

namespace pipegauge {

class LatencyRun;

using LatencyFrame = RunFrame<LatencyRun, LatencyEngine, LatencyReport>;

// A latency run from the first round trip to the summary: a line per second
// with the round trips that ended in it, the end conditions of the other runs
// (and the count of round trips), and a wind-down that lets the round trip in
// flight end before anything is cancelled.
class LatencyRun : public LatencyFrame {
public:
    LatencyRun(LatencyEngine& engine, Console& console, const LatencyReport& report,
               const RunDescription& description);

private:
    friend LatencyFrame;
    static constexpr bool kOutlivesResets = false;
    // What the wind-down left: whether every transfer came back, whether a
    // stop request cut the wait for the last echo short, and the bytes of it
    // that had not come back.
    struct End {
        bool settled = true;
        bool cut_by_stop = false;
        uint64_t not_back = 0;
    };

    std::string start_line() const { return report_.start(description_); }
    std::optional<Outcome> check_end(double elapsed);
    void take_in(double elapsed);
    // Prints the second that has passed, if one has, and starts the next
    // round trip; false once nobody reads.
    bool print_second(double elapsed);
    // The line of the interval `bytes` closes, with the round trips that
    // ended in it.
    LatencySample line_of(const IntervalSample& bytes);
    void print(const LatencySample& sample);
    bool wait_for_round_trip(Clock::time_point start);
    std::string no_data_message(bool whole_run) const;
    bool nothing_came() const { return engine_.round_trips() == 0; }
    End wind_down(Outcome& outcome, double elapsed_at_stop, Clock::time_point start);
    LatencySummary summarize(Outcome outcome, const End& end);
    // Turns a run that ended well into a failure for what it left behind: an
    // echo that never came back, failed transfers.
    void judge(LatencySummary& summary, Outcome ended_as, const End& end) const;
    // Nothing takes a latency run's tally.
    static RunTally leave_tally(const LatencySummary& summary) {
        return {summary.outcome, summary.bytes, summary.seconds, 0};
    }
    void draw_summary(const LatencySummary& summary) const {
        picture_->set_latency(summary.latency, "round trips");
        picture_->add_lost_bytes(summary.lost_bytes);
    }
    std::string summary_line(const LatencyReport& words, const LatencySummary& summary) const {
        return words.summary(description_, summary);
    }
    const std::optional<LoopMismatch>& mismatch_of_the_run() const { return engine_.mismatch(); }

    RateMeter echoed_; // bytes of echoes checked
    uint64_t written_ = 0;
    uint64_t read_ = 0;
    uint64_t round_trips_pending_ = 0; // ended since the last line
    double last_progress_ = 0;
    double end_ = 0;
};

} // namespace pipegauge
