// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/exitcode.h"
#include "pipegauge/base/stopsignal.h"
#include "pipegauge/engine/loopengine.h"
#include "pipegauge/report/report.h"
#include "pipegauge/report/runpicture.h"
#include "pipegauge/results/periodsummary.h"
#include "pipegauge/results/ratemeter.h"
#include "pipegauge/results/runresults.h"
#include "pipegauge/results/runtally.h"
#include "pipegauge/run/reconnect.h"
#include "pipegauge/run/runloop.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace pipegauge {

// What every run does from its first line to its summary, whatever its
// engine: the measuring loop, the wait for a board that went away, and the
// end in four steps (wind down, summarize, judge, print). `Run` derives from
// it and brings what only it knows, as these members (the frame is their
// friend):
//   start_line()                  the run's first line
//   take_in(elapsed)              takes in what the engine moved
//   check_end(elapsed)            how the run ends now, or nothing to go on
//   print_second(elapsed)         the line of a second that has passed, if
//                                 one has; false once nobody reads
//   wind_down(outcome, at, start) stops the engine and lets its transfers
//                                 come back; returns what the summary needs
//                                 of them, with `settled` (all came back)
//   nothing_came()                the run moved nothing that counts
//   no_data_message(whole_run)
//   summarize(outcome, end)       the summary, with the last interval printed
//   judge(summary, ended_as, end) turns a run that ended well into a failure
//                                 for what it left behind
//   leave_tally(summary)          the summary's figures for tally_ (where
//                                 the run takes one)
//   draw_summary(summary)         what the picture shows beside the summary
//   summary_line(words, summary)
//   mismatch_of_the_run()
// A run that outlives the board's going away (kOutlivesResets) also brings:
//   outlives(outcome)             the outcomes a reset may be behind
//   reset_took_the_stream(outcome) for an outcome that is not yet a
//                                 disconnect: whether the board's going
//                                 explains it
//   in_flight_loss()              what the board took with it
//   left_by_the_engine(), take_over(left)
//                                 what the engine before the reset counted,
//                                 and its taking over once the board is back
//   watch_from(at)                starts the no-data watch again
template <class Run, class Engine, class Words> class RunFrame {
public:
    ExitCode run();
    // Also hands every second and the summary to `picture`.
    void draw_into(RunPicture* picture) { picture_ = picture; }

protected:
    RunFrame(Engine& engine, Console& console, const Words& report,
             const RunDescription& description)
        : engine_(engine), console_(console), report_(report), description_(description),
          periods_(description.period_seconds) {}

    // The run's failed transfers (see run_errors).
    uint64_t errors(std::optional<Outcome> settled = std::nullopt) const {
        return run_errors(errors_before_, engine_, settled);
    }
    // Every interval, the last one too, goes into the periods, and its failed
    // transfers into the picture; a period's line follows the line of the
    // second that closes it.
    void sum_up(const IntervalSample& sample, std::optional<Outcome> last = std::nullopt);
    // --reconnect: the run's incidents, and a run that outlived them all ends
    // as Reconnected (see settle_incidents).
    template <class Summary> void settle_reconnects(Summary& summary, Outcome ended_as) const;

    Engine& engine_;
    Console& console_;
    const Words& report_;
    const RunDescription& description_;
    PeriodSummaries periods_;
    std::string failure_message_;
    RunPicture* picture_ = nullptr;
    Reconnector* reconnect_ = nullptr;
    // What the engines before the last reset counted: the run's, not theirs.
    uint64_t errors_before_ = 0;
    uint64_t errors_drawn_ = 0; // failed transfers already marked in the picture
    RunTally* tally_ = nullptr;

private:
    Run& self() { return static_cast<Run&>(*this); }
    const Run& self() const { return static_cast<const Run&>(*this); }
    // The board went away and the run may wait for it: true when it came back
    // and the run goes on; else `outcome` and `at` say how the run ends.
    bool outlive_reset(Outcome& outcome, double& at, Clock::time_point start);
    ExitCode finish(Outcome outcome, double elapsed_at_stop, Clock::time_point start);
    template <class Summary> void print(Summary& summary, bool settled);
};

template <class Run, class Engine, class Words> ExitCode RunFrame<Run, Engine, Words>::run() {
    if (!console_.out(self().start_line()))
        return ExitTransferFailed;
    const Clock::time_point start = Clock::now();
    engine_.start();
    for (;;) {
        auto [ended_as, ended_at] =
            run_until_end(engine_, start, [this](double elapsed) -> std::optional<Outcome> {
                self().take_in(elapsed);
                pass_on_notices(engine_, console_);
                if (auto outcome = self().check_end(elapsed))
                    return outcome;
                // The interval that is open when the run ends also takes in what
                // the wind-down moves, so it is closed by finish() and not here.
                if (!self().print_second(elapsed))
                    return Outcome::OutputClosed;
                return std::nullopt;
            });
        if (!outlive_reset(ended_as, ended_at, start))
            return finish(ended_as, ended_at, start);
    }
}

template <class Run, class Engine, class Words>
void RunFrame<Run, Engine, Words>::sum_up(const IntervalSample& sample,
                                          std::optional<Outcome> last) {
    const uint64_t incidents = reconnect_ ? reconnect_->incidents_begun() : 0;
    const uint64_t errors_now = errors(last);
    if (picture_ && errors_now > errors_drawn_)
        picture_->add_failed_transfers(sample.elapsed - sample.duration, sample.duration,
                                       errors_now - errors_drawn_);
    errors_drawn_ = std::max(errors_drawn_, errors_now);
    if (const auto period = periods_.add(sample, errors_now, incidents, last.has_value()))
        console_.out(period_line(*period, report_.json()));
}

template <class Run, class Engine, class Words>
template <class Summary>
void RunFrame<Run, Engine, Words>::settle_reconnects(Summary& summary, Outcome ended_as) const {
    if (!reconnect_)
        return;
    summary.incidents = reconnect_->incidents();
    settle_incidents(summary.incidents, ended_as, summary.errors, summary.outcome, summary.message);
}

template <class Run, class Engine, class Words>
bool RunFrame<Run, Engine, Words>::outlive_reset(Outcome& outcome, double& at,
                                                 Clock::time_point start) {
    if constexpr (!Run::kOutlivesResets) {
        return false;
    } else {
        if (!reconnect_ || !self().outlives(outcome))
            return false;
        engine_.stop();
        drain(engine_, start, at, [this](double elapsed) { self().take_in(elapsed); });
        if (!self().reset_took_the_stream(outcome) ||
            !Reconnector::board_went_away(engine_.handle(), outcome, failure_message_))
            return false;
        // The errors that came with the board's going away were its first
        // signs, not errors of the stream. Taken in once the engine is made
        // afresh: a board that never comes back leaves the run to end on this
        // engine.
        const uint64_t errors = engine_.errors() - engine_.errors_unanswered();
        const auto left = self().left_by_the_engine();
        const bool back =
            reconnect_->wait_for_board(start, at, self().in_flight_loss(), [this](double elapsed) {
                self().take_in(elapsed);
                if (!self().print_second(elapsed) || StopSignal::requested())
                    return false;
                return description_.seconds <= 0 || elapsed < description_.seconds;
            });
        at = seconds_since(start);
        if (!back) {
            failure_message_ = reconnect_->open_message();
            return false;
        }
        errors_before_ += errors;
        self().take_over(left);
        failure_message_.clear();
        self().watch_from(at);
        engine_.start();
        return true;
    }
}

template <class Run, class Engine, class Words>
ExitCode RunFrame<Run, Engine, Words>::finish(Outcome outcome, double elapsed_at_stop,
                                              Clock::time_point start) {
    const auto end = self().wind_down(outcome, elapsed_at_stop, start);
    pass_on_notices(engine_, console_);
    // A run shorter than the watch is judged on its whole time and its
    // wind-down: one that moved nothing at all fails as the watch would have
    // failed it; one that moved anything is judged on what it moved.
    settle_outcome(
        engine_, console_, self().nothing_came(), outcome, failure_message_,
        [this](bool whole_run) { return self().no_data_message(whole_run); },
        reconnect_ && !reconnect_->handle());
    auto summary = self().summarize(outcome, end);
    self().judge(summary, outcome, end);
    if (tally_)
        *tally_ = self().leave_tally(summary);
    print(summary, end.settled);
    return exit_code(summary.outcome);
}

template <class Run, class Engine, class Words>
template <class Summary>
void RunFrame<Run, Engine, Words>::print(Summary& summary, bool settled) {
    if (picture_) {
        self().draw_summary(summary);
        picture_->set_summary(self().summary_line(Words(false), summary));
    }
    write_picture(picture_, summary.outcome, summary.message);
    if (!summary.message.empty())
        console_.error(summary.message);
    if (const std::optional<LoopMismatch>& mismatch = self().mismatch_of_the_run()) {
        for (const std::string& line : dump_lines(mismatch->dump_offset, mismatch->expected_bytes,
                                                  mismatch->received_bytes, mismatch->offset))
            console_.error(line);
    }
    if (!settled)
        console_.error(kNotDrainedMessage);
    if (summary.outcome != Outcome::OutputClosed)
        console_.out(self().summary_line(report_, summary));
}

} // namespace pipegauge
