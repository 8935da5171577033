// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/run/latencyrun.h"

#include "pipegauge/base/stopsignal.h"
#include "pipegauge/base/textformat.h"
#include "pipegauge/report/report.h"
#include "pipegauge/report/runpicture.h"
#include "usb/descriptors.h"

#include <algorithm>

namespace pipegauge {

// Times round trips through a device: it starts them one after another, prints a line per second
// and sums up the run. Progress taken from the engine feeds the echo meter, the byte counts and
// the idle watch, which the line printing and the end check then read. Winding down records what
// had not come back, the summary sorts those bytes into lost or outstanding, and judging turns a
// loss into a failure, so the three go in that order.
LatencyRun::LatencyRun(LatencyEngine& engine, Console& console, const LatencyReport& report,
                       const RunDescription& description)
    : LatencyFrame(engine, console, report, description) {}

bool LatencyRun::print_second(double elapsed) {
    // Most calls close no interval and only start the next round trip. When a line was due and the
    // output turns out closed, the return comes first, so no new round trip is started for nobody.
    if (const auto sample = echoed_.advance(elapsed)) {
        print(line_of(*sample));
        // Cleared only after line_of() has put the count in the line.
        round_trips_pending_ = 0;
        if (console_.output_closed())
            return false;
    }
    engine_.start_next();
    return true;
}

LatencySample LatencyRun::line_of(const IntervalSample& bytes) {
    LatencySample line{bytes, round_trips_pending_, {}, {}};
    // Taken once and kept, so the median and the maximum describe the same round trips.
    const LatencyHistogram interval = engine_.take_interval_latency();
    line.median = interval.quantile(0.5);
    line.max = interval.max();
    return line;
}

void LatencyRun::take_in(double elapsed) {
    const LatencyProgress progress = engine_.take_progress();
    echoed_.add(progress.bytes, elapsed);
    written_ += progress.written;
    read_ += progress.read;
    round_trips_pending_ += progress.round_trips;
    // Movement in either direction counts: a write accepted without an echo yet still holds off
    // the no-data end. A call that brings nothing leaves both times alone.
    if (progress.written + progress.read + progress.bytes > 0) {
        last_progress_ = elapsed;
        end_ = elapsed;
    }
}

void LatencyRun::print(const LatencySample& sample) {
    // The picture wants the interval's start: one that closed at 3.0 s after 1.0 s is drawn from
    // 2.0 s. It is drawn even when the output is closed.
    if (picture_)
        picture_->add_rate(sample.bytes.elapsed - sample.bytes.duration, sample.bytes.duration,
                           sample.round_trips_per_second());
    if (!console_.output_closed())
        console_.out(report_.interval(sample));
}

std::optional<Outcome> LatencyRun::check_end(double elapsed) {
    // The shared end conditions come first, so a failure is not hidden by the round trips being
    // done or by silence.
    if (auto outcome = common_end(engine_.failure(), console_, elapsed, description_.seconds,
                                  failure_message_))
        return outcome;
    if (engine_.finished())
        return Outcome::Completed;
    if (elapsed - last_progress_ >= kNoDataLimit)
        return Outcome::NoData; // worded once the transfers are back: see no_data_message()
    return std::nullopt;
}

std::string LatencyRun::no_data_message(bool whole_run) const {
    const std::string out = usb::endpoint_name(description_.endpoint);
    const std::string in = usb::endpoint_name(description_.in_endpoint);
    const std::string during = whole_run ? " in the run's " + format("%g s", description_.seconds)
                                         : std::string(" for 2 s");
    // The messages follow the data's path: nothing written points to the OUT side, bytes written
    // without a single round trip point to the echo, and otherwise the loop worked and then
    // stopped.
    if (written_ == 0)
        return "no data accepted" + during + ": does the device sink data on endpoint " + out + "?";
    if (engine_.round_trips() == 0)
        return "no echo came back" + during + ": does endpoint " + in +
               " loop back what endpoint " + out + " takes?";
    return "no echo came back for 2 s: the round trips stopped after " +
           std::to_string(engine_.round_trips());
}

// The round trip in flight when the run ends is part of the run: it may end
// (and be timed), or its echo is lost once nothing has come for as long as
// the run's own watch allows. A stop request, before the wait or during it,
// is obeyed as a loop obeys it: the echo gets a little more time, and what
// has not come back then is cut off, neither lost nor checked; the run ends
// within kStopGrace of the signal (noticed up to one wait for events after
// it came, and the cancel takes another). True when the stop cut the wait
// short.
bool LatencyRun::wait_for_round_trip(Clock::time_point start) {
    // Without this a new round trip could follow the one awaited, and the wait would have no end
    // of its own.
    engine_.stop_starting();
    // The echo gets the full quiet time from here, however long ago data last moved.
    last_progress_ = seconds_since(start);
    std::optional<double> stop_at;
    while (!engine_.failure() && engine_.in_round_trip() && !console_.output_closed()) {
        const double now = seconds_since(start);
        // Only the first sight of the request is kept, so the grace time is not renewed on each
        // pass.
        if (!stop_at && StopSignal::requested())
            stop_at = now;
        // Two event waits are held back from the grace time, one for noticing the signal late and
        // one for the cancel.
        if (stop_at && now - *stop_at >= kStopGrace - 2 * kEventWaitMs / 1000.0)
            return true;
        engine_.handle_events(kEventWaitMs);
        const double elapsed = seconds_since(start);
        take_in(elapsed);
        pass_on_notices(engine_, console_);
        // Leaves with false, so the bytes still missing are later counted as lost, not
        // outstanding.
        if (elapsed - last_progress_ >= kNoDataLimit)
            break;
    }
    return false;
}

LatencyRun::End LatencyRun::wind_down(Outcome& outcome, double elapsed_at_stop,
                                      Clock::time_point start) {
    // The run's end never moves back before the last data, and time past the run's limit adds
    // nothing unless data moved in it.
    end_ = std::max(
        end_, std::min(elapsed_at_stop, run_time_limit(description_.seconds, elapsed_at_stop)));
    End end;
    // Only a run that ended well waits for its echo; after a failure the transfers are stopped at
    // once.
    if (ended_well(outcome)) {
        end.cut_by_stop = wait_for_round_trip(start);
        if (const auto& failure = engine_.failure()) {
            outcome = failure->outcome;
            failure_message_ = failure->message;
        }
    }
    // Read before stop(), so it tells what the wait left behind and not what cancelling did. After
    // an engine failure the missing echo is not counted separately.
    end.not_back = engine_.failure() ? 0 : engine_.outstanding();
    engine_.stop();
    // Transfers may still report bytes as they come back, so these are taken in before the summary
    // is made.
    end.settled =
        drain(engine_, start, seconds_since(start), [this](double elapsed) { take_in(elapsed); });
    return end;
}

LatencySummary LatencyRun::summarize(Outcome outcome, const End& end) {
    LatencySummary summary;
    summary.outcome = outcome;
    summary.message = failure_message_;
    // Closes the echo meter first, since its total seconds are set only by finish().
    if (const auto last = echoed_.finish(end_)) {
        const LatencySample line = line_of(*last);
        if (outcome != Outcome::OutputClosed)
            print(line);
    }
    summary.seconds = echoed_.total_seconds();
    summary.round_trips = engine_.round_trips();
    summary.bytes = echoed_.total_bytes();
    summary.written_bytes = written_;
    summary.read_bytes = read_;
    summary.errors = errors(outcome);
    summary.latency = engine_.latency();
    // A mismatch outranks the way the run ended, and leaves both the lost and the outstanding
    // bytes at zero.
    if (const auto& mismatch = engine_.mismatch()) {
        summary.outcome = Outcome::VerifyFailed;
        summary.mismatch_offset = mismatch->offset;
        summary.mismatch_expected = mismatch->expected;
        summary.mismatch_received = mismatch->received;
        summary.mismatch_unexpected = mismatch->unexpected;
        if (engine_.failure())
            summary.message = engine_.failure()->message;
    } else if (end.cut_by_stop) {
        summary.outstanding_bytes = end.not_back;
    } else if (ended_well(outcome)) {
        // Silence, not a stop request, ended the wait here, or the output closed; a run that
        // failed reports no loss.
        summary.lost_bytes = end.not_back;
    }
    return summary;
}

void LatencyRun::judge(LatencySummary& summary, Outcome, const End&) const {
    if (summary.lost_bytes > 0 && ended_well(summary.outcome)) {
        // Worded before the outcome changes, since the text is made from how the run ended. With
        // 41 round trips done, the missing echo is that of number 42.
        summary.message = how_it_ended(summary.outcome) + ", but the echo of round trip " +
                          std::to_string(summary.round_trips + 1) + " never came back (" +
                          std::to_string(summary.lost_bytes) + " bytes; nothing came for 2 s)";
        summary.outcome = Outcome::DataLost;
    } else {
        some_transfers_failed(summary.outcome, summary.message, summary.errors);
    }
}

} // namespace pipegauge
