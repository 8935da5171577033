// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/looprun.h"

#include "pipegauge/stopsignal.h"

#include "usb/descriptors.h"

#include <chrono>
#include <cstdio>

namespace pipegauge {

namespace {

// The longest silence, in seconds, that both the watch in check_end and the wait for outstanding
// bytes accept. The messages further down spell it out as "2 s", so they have to change with it.
constexpr double kNoProgressLimit = 2.0;
// One line's worth of the three meters; a meter with nothing to say for the
// interval shows zero over the same time.
std::optional<LoopSample> sample_of(const std::optional<IntervalSample>& written,
                                    const std::optional<IntervalSample>& read,
                                    const std::optional<IntervalSample>& looped) {
    // The looped meter is preferred, but any meter that closed an interval can lend its times. If
    // only the written meter reports, say 1000 bytes, the line shows those 1000 next to zero read
    // and zero looped.
    const std::optional<IntervalSample>& any = looped ? looped : written ? written : read;
    if (!any)
        return std::nullopt;
    IntervalSample empty = *any;
    empty.bytes = 0;
    return LoopSample{written.value_or(empty), read.value_or(empty), looped.value_or(empty)};
}

} // namespace

LoopRun::LoopRun(LoopEngine& engine, Console& console, const Report& report,
                 const RunDescription& description)
    : engine_(engine), console_(console), report_(report), description_(description) {}

ExitCode LoopRun::run() {
    // Nothing has been submitted yet, so a closed output can end the run here without any
    // wind-down.
    if (!console_.out(report_.loop_start(description_)))
        return ExitTransferFailed;
    const Clock::time_point start = Clock::now();
    engine_.start();
    std::optional<Outcome> outcome;
    double elapsed = 0;
    while (!outcome) {
        // A failure can already be set by start(), when a submission is refused; waiting for
        // events would then only delay the end.
        if (!engine_.failure())
            engine_.handle_events(kEventWaitMs);
        elapsed = seconds_since(start);
        // Progress has to be taken before check_end, so that bytes which arrived in this pass
        // reset the silence watch before it is read.
        take_progress(elapsed);
        emit_notices();
        outcome = check_end(elapsed);
        // Leaving before the meters advance keeps the interval in progress open; finish() closes
        // it at the run's real end.
        if (outcome)
            break;
        // All three meters close their intervals on the same whole seconds.
        const auto written = written_.advance(elapsed);
        const auto read = read_.advance(elapsed);
        const auto looped = looped_.advance(elapsed);
        if (const auto sample = sample_of(written, read, looped);
            sample && !console_.out(report_.loop_interval(*sample)))
            outcome = Outcome::OutputClosed;
    }
    return finish(*outcome, elapsed, start);
}

void LoopRun::take_progress(double elapsed) {
    // The engine zeroes its counts when they are taken, so every batch must reach the meters here
    // or it is lost to the totals.
    const LoopProgress progress = engine_.take_progress();
    written_.add(progress.written, elapsed);
    read_.add(progress.read, elapsed);
    looped_.add(progress.looped, elapsed);
    // Movement in one direction is enough to keep the run alive, and the last such moment is also
    // the earliest end the run can have.
    if (progress.written + progress.read + progress.looped > 0) {
        last_progress_ = elapsed;
        end_ = elapsed;
    }
}

std::optional<Outcome> LoopRun::check_end(double elapsed) {
    // The order decides which reason wins when several hold at once: a failure goes before closed
    // output, a signal and the run time.
    if (const auto& failure = engine_.failure()) {
        failure_message_ = failure->message;
        return failure->outcome;
    }
    if (console_.output_closed())
        return Outcome::OutputClosed;
    if (StopSignal::requested())
        return Outcome::Interrupted;
    // Tested before the silence watch, so a run of 2 s or less in which nothing moves ends as
    // completed and not as NoData.
    if (elapsed >= description_.seconds)
        return Outcome::Completed;
    // last_progress_ starts at 0, so silence from the very start counts too. With the last bytes
    // at 3.4 s, the first pass at or after 5.4 s ends the run.
    if (elapsed - last_progress_ >= kNoProgressLimit) {
        const std::string out = usb::endpoint_name(description_.endpoint);
        const std::string in = usb::endpoint_name(description_.in_endpoint);
        // The totals show how far data ever got: never accepted, accepted but never returned, or
        // looping until it stopped.
        if (written_.total_bytes() == 0)
            failure_message_ =
                "no data accepted for 2 s: does the device sink data on endpoint " + out + "?";
        else if (looped_.total_bytes() == 0)
            failure_message_ = "no data came back for 2 s: does endpoint " + in +
                               " loop back what endpoint " + out + " takes?";
        else
            failure_message_ = "no data moved for 2 s: the loop stopped after " +
                               std::to_string(looped_.total_bytes()) + " bytes came back";
        return Outcome::NoData;
    }
    return std::nullopt;
}

void LoopRun::emit_notices() {
    for (const std::string& notice : engine_.take_notices())
        console_.error(notice);
}

// The bytes on their way back when the run ends are part of the run: no more
// writes, and the reads go on until they are all back or nothing has come for
// as long as the run's own watch allows.
void LoopRun::wait_for_outstanding(Clock::time_point start) {
    engine_.stop_writing();
    // The silence is counted anew from here. If bytes last moved at 9.5 s and the run stops at 10
    // s, the wait gives up at 12 s, not 11.5 s; each arrival extends it again.
    last_progress_ = seconds_since(start);
    // Writes still in flight count as well, since the device may yet take bytes from them that
    // then have to come back.
    while (!engine_.failure() && (engine_.writes_busy() || engine_.outstanding() > 0) &&
           !console_.output_closed()) {
        engine_.handle_events(kEventWaitMs);
        const double elapsed = seconds_since(start);
        take_progress(elapsed);
        emit_notices();
        if (elapsed - last_progress_ >= kNoProgressLimit)
            break;
    }
}

ExitCode LoopRun::finish(Outcome outcome, double elapsed_at_stop, Clock::time_point start) {
    // The loop notices the end a little late, so the stop time is capped at the run time: leaving
    // at 10.05 s of a 10 s run gives 10, unless bytes moved later. Bytes that arrive during the
    // wind-down push end_ further.
    end_ = std::max(end_, std::min(elapsed_at_stop, description_.seconds));
    if (outcome == Outcome::Completed || outcome == Outcome::Interrupted) {
        wait_for_outstanding(start);
        if (const auto& failure = engine_.failure()) {
            outcome = failure->outcome;
            failure_message_ = failure->message;
        }
    }
    // Cancelled transfers come back only through event handling, and may still carry bytes that
    // count. The deadline keeps a transfer that never returns from holding the program.
    engine_.stop();
    const double drain_deadline = seconds_since(start) + kDrainLimit;
    while (engine_.busy() && seconds_since(start) < drain_deadline) {
        engine_.handle_events(kEventWaitMs);
        take_progress(seconds_since(start));
    }
    const bool drained = !engine_.busy();
    emit_notices();
    if (outcome == Outcome::Stall) {
        if (const auto endpoint = engine_.stalled_endpoint()) {
            // Otherwise the next run, of this program or any other, meets the halt.
            const int rc = engine_.clear_halt(*endpoint);
            failure_message_ +=
                rc == 0 ? "; the halt was cleared"
                        : std::string("; clearing the halt failed: ") + libusb_strerror(rc);
        }
    }

    LoopSummary summary;
    summary.outcome = outcome;
    summary.message = failure_message_;
    // All three meters close at the same end_, so the last, usually partial, line covers one
    // common time.
    const auto written = written_.finish(end_);
    const auto read = read_.finish(end_);
    const auto looped = looped_.finish(end_);
    if (const auto sample = sample_of(written, read, looped);
        sample && outcome != Outcome::OutputClosed)
        console_.out(report_.loop_interval(*sample));
    summary.seconds = looped_.total_seconds();
    summary.written_bytes = written_.total_bytes();
    summary.read_bytes = read_.total_bytes();
    summary.looped_bytes = looped_.total_bytes();
    // The rates are those of the looped bytes, not the sum of both directions.
    summary.average_mb_per_s = looped_.average_megabytes_per_second();
    summary.min_mb_per_s = looped_.min_megabytes_per_second();
    summary.max_mb_per_s = looped_.max_megabytes_per_second();
    summary.latency_median = engine_.latency().quantile(0.5);
    summary.latency_p99 = engine_.latency().quantile(0.99);
    summary.latency_max = engine_.latency().max();
    summary.errors = engine_.errors();
    summary.verified = description_.verify;
    const auto& mismatch = engine_.mismatch();
    // A mismatch can also turn up while the cancelled transfers drain, after the outcome was
    // settled, so it overrides that outcome and its message.
    if (mismatch) {
        summary.outcome = Outcome::VerifyFailed;
        summary.mismatch_offset = mismatch->offset;
        summary.mismatch_expected = mismatch->expected;
        summary.mismatch_received = mismatch->received;
        summary.mismatch_unexpected = mismatch->unexpected;
        if (engine_.failure())
            summary.message = engine_.failure()->message;
    } else {
        // Without a mismatch, whatever the device took and did not give back
        // is lost.
        summary.lost_bytes = engine_.outstanding();
    }

    // Taken before the outcome is rewritten below: only a run that ended well is turned into a
    // failure, while one that had already failed keeps its outcome and gains a note on lost bytes.
    const bool ended_well =
        summary.outcome == Outcome::Completed || summary.outcome == Outcome::Interrupted;
    const std::string how =
        summary.outcome == Outcome::Interrupted ? "stopped by signal" : "run time over";
    if (summary.lost_bytes > 0) {
        const std::string lost =
            std::to_string(summary.lost_bytes) + " bytes written never came back";
        if (ended_well) {
            summary.message = how + ", but " + lost + " (nothing came back for 2 s)";
            summary.outcome = Outcome::DataLost;
        } else {
            summary.message += "; " + lost;
        }
    } else if (summary.errors > 0 && ended_well) {
        summary.message = how + ", but " + std::to_string(summary.errors) +
                          (summary.errors == 1 ? " transfer failed" : " transfers failed");
        summary.outcome = Outcome::SomeFailed;
    }
    if (!summary.message.empty())
        console_.error(summary.message);
    if (mismatch) {
        for (const std::string& line : dump_lines(mismatch->dump_offset, mismatch->expected_bytes,
                                                  mismatch->received_bytes, mismatch->offset))
            console_.error(line);
    }
    if (!drained)
        console_.error("some transfers did not come back after being cancelled; the device "
                       "may need to be reset");
    if (summary.outcome != Outcome::OutputClosed)
        console_.out(report_.loop_summary(description_, summary));
    // The summary's outcome is used because the checks above may have changed it from the one
    // passed in.
    return exit_code(summary.outcome);
}

} // namespace pipegauge
