// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/run/looprun.h"

#include "pipegauge/base/stopsignal.h"
#include "pipegauge/run/reconnect.h"
#include "usb/claimedinterface.h"
#include "usb/descriptors.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace pipegauge {

namespace {

WindDown recorded(WindDownEnd how) {
    switch (how) {
    case WindDownEnd::Bounded:
        return WindDown::Bounded;
    case WindDownEnd::Stopped:
        return WindDown::Stopped;
    default:
        return WindDown::Complete;
    }
}

// One line's worth of the three meters; a meter with nothing to say for the
// interval shows zero over the same time.
std::optional<LoopSample> sample_of(const std::optional<IntervalSample>& written,
                                    const std::optional<IntervalSample>& read,
                                    const std::optional<IntervalSample>& looped) {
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
    : LoopFrame(engine, console, report, description) {}

bool LoopRun::print_second(double elapsed) {
    // All three meters close their intervals on the same whole seconds.
    const auto written = written_.advance(elapsed);
    const auto read = read_.advance(elapsed);
    const auto looped = looped_.advance(elapsed);
    const auto sample = sample_of(written, read, looped);
    if (!sample)
        return true;
    draw(*sample);
    const bool delivered = console_.out(report_.loop_interval(*sample));
    sum_up(sample->looped);
    return delivered;
}

// A picture draws the looped rate: the bytes that came back checked.
void LoopRun::draw(const LoopSample& sample) {
    if (picture_)
        picture_->add_rate(sample.looped.elapsed - sample.looped.duration, sample.looped.duration,
                           sample.looped.megabytes_per_second());
}

// The loop's half of --reconnect: a verify failure, too, may be the reset's;
// the stream starts again from its first byte on the board that came back.
bool LoopRun::outlives(Outcome outcome) {
    return outcome == Outcome::Disconnected || outcome == Outcome::TransferError ||
           outcome == Outcome::Stall || outcome == Outcome::VerifyFailed;
}

bool LoopRun::reset_took_the_stream(Outcome& outcome) {
    if (outcome != Outcome::VerifyFailed)
        return true;
    // Bytes a write cut at a reset counted as taken never come back, and
    // those after them may: that gap is the reset's, when the board goes
    // right after it (nothing is matched across a reset).
    if (!usb::device_leaves(engine_.handle()))
        return false;
    outcome = Outcome::Disconnected;
    failure_message_ = kDisconnectedDuringRun;
    mismatch_was_the_reset_ = true;
    return true;
}

InFlightLoss LoopRun::in_flight_loss() const {
    InFlightLoss loss;
    loss.transfers = description_.depth;
    loss.transfer_size = description_.transfer_size;
    loss.bytes_not_back = engine_.outstanding();
    loss.each_way = true;
    loss.stream_restarts = description_.verify;
    return loss;
}

// Round trips of the board before each reset count as much as the last's.
void LoopRun::take_over(const LatencyHistogram& latency) {
    latency_before_.merge(latency);
    mismatch_was_the_reset_ = false;
}

void LoopRun::take_in(double elapsed) {
    count(engine_.take_progress(), elapsed);
}

void LoopRun::count(const LoopProgress& progress, double elapsed) {
    written_.add(progress.written, elapsed);
    read_.add(progress.read, elapsed);
    looped_.add(progress.looped, elapsed);
    if (progress.written + progress.read + progress.looped > 0) {
        last_progress_ = elapsed;
        end_ = elapsed;
    }
}

std::optional<Outcome> LoopRun::check_end(double elapsed) {
    if (auto outcome = common_end(engine_.failure(), console_, elapsed, description_.seconds,
                                  failure_message_))
        return outcome;
    if (elapsed - last_progress_ >= kNoDataLimit)
        return Outcome::NoData; // worded once the transfers are back: see no_data_message()
    return std::nullopt;
}

// Writes the device stopped taking part-way count their bytes only when they
// come back, cancelled: what flowed is known after the wind-down.
std::string LoopRun::no_data_message(bool whole_run) const {
    const std::string out = usb::endpoint_name(description_.endpoint);
    const std::string in = usb::endpoint_name(description_.in_endpoint);
    if (whole_run && written_.total_bytes() == 0)
        return "no data accepted in the run's " + seconds_text(description_.seconds) +
               ": does the device sink data on endpoint " + out + "?";
    if (whole_run)
        return "no data came back in the run's " + seconds_text(description_.seconds) +
               " or after it: does endpoint " + in + " loop back what endpoint " + out + " takes?";
    if (written_.total_bytes() == 0)
        return "no data accepted for 2 s: does the device sink data on endpoint " + out + "?";
    if (looped_.total_bytes() == 0)
        return "no data came back for 2 s: does endpoint " + in + " loop back what endpoint " +
               out + " takes?";
    return "no data moved for 2 s: the loop stopped after " +
           std::to_string(looped_.total_bytes()) + " bytes came back";
}

LoopEnd LoopRun::wind_down(Outcome& outcome, double elapsed_at_stop, Clock::time_point start) {
    end_ = std::max(
        end_, std::min(elapsed_at_stop, run_time_limit(description_.seconds, elapsed_at_stop)));
    WindDownWatch watch;
    watch.moved = [this, start](const LoopProgress& progress) {
        count(progress, seconds_since(start));
        pass_on_notices(engine_, console_);
    };
    watch.cut = [this] { return console_.output_closed(); };
    if (!ended_well(outcome))
        return engine_.stop_and_settle(loop_wind_down_limits(), watch);
    const LoopEnd end = engine_.wind_down(loop_wind_down_limits(), watch);
    if (end.how == WindDownEnd::Failed) {
        outcome = engine_.failure()->outcome;
        failure_message_ = engine_.failure()->message;
    }
    return end;
}

const std::optional<LoopMismatch>& LoopRun::mismatch_of_the_run() const {
    static const std::optional<LoopMismatch> none;
    return mismatch_was_the_reset_ ? none : engine_.mismatch();
}

LatencyHistogram LoopRun::whole_latency() const {
    LatencyHistogram latency = latency_before_;
    latency.merge(engine_.latency());
    return latency;
}

LoopSummary LoopRun::summarize(Outcome outcome, const LoopEnd& end) {
    LoopSummary summary;
    summary.outcome = outcome;
    summary.message = failure_message_;
    const auto written = written_.finish(end_);
    const auto read = read_.finish(end_);
    const auto looped = looped_.finish(end_);
    if (const auto sample = sample_of(written, read, looped)) {
        draw(*sample);
        if (outcome != Outcome::OutputClosed)
            console_.out(report_.loop_interval(*sample));
        sum_up(sample->looped, outcome);
    }
    summary.seconds = looped_.total_seconds();
    summary.written_bytes = written_.total_bytes();
    summary.read_bytes = read_.total_bytes();
    summary.looped_bytes = looped_.total_bytes();
    summary.average_mb_per_s = looped_.average_megabytes_per_second();
    summary.min_mb_per_s = looped_.min_megabytes_per_second();
    summary.max_mb_per_s = looped_.max_megabytes_per_second();
    const LatencyHistogram latency = whole_latency();
    summary.latency_median = latency.quantile(0.5);
    summary.latency_p99 = latency.quantile(0.99);
    summary.latency_max = latency.max();
    summary.errors = errors(outcome);
    summary.verified = description_.verify;
    const WindDown wind_down = recorded(end.how);
    if (const auto& mismatch = mismatch_of_the_run()) {
        summary.outcome = Outcome::VerifyFailed;
        summary.mismatch_offset = mismatch->offset;
        summary.mismatch_expected = mismatch->expected;
        summary.mismatch_received = mismatch->received;
        summary.mismatch_unexpected = mismatch->unexpected;
        if (engine_.failure())
            summary.message = engine_.failure()->message;
    } else if (wind_down == WindDown::Complete) {
        // Without a mismatch, whatever the device took and did not give back
        // is lost.
        summary.lost_bytes = end.outstanding;
    } else {
        // It may still be on its way: neither lost nor checked.
        summary.outstanding_bytes = end.outstanding;
        summary.wind_down = wind_down;
        summary.wind_down_limit = kWindDownLimit;
    }
    return summary;
}

void LoopRun::judge(LoopSummary& summary, Outcome ended_as, const LoopEnd& end) const {
    if (summary.outstanding_bytes > 0 && end.how == WindDownEnd::Bounded &&
        summary.outcome == Outcome::Completed) {
        // What the loop returns was not all seen: not a pass, though nothing
        // is known to be lost. (A stop request that cuts the wait short is the
        // user's choice, as a stop of the run is.)
        summary.message = how_it_ended(summary.outcome) + ", but " +
                          std::to_string(summary.outstanding_bytes) +
                          " bytes written were still on their way back after the wind-down's " +
                          seconds_text(kWindDownLimit) + " bound";
        summary.outcome = Outcome::DataOutstanding;
    } else if (summary.lost_bytes > 0) {
        if (ended_well(summary.outcome)) {
            summary.message = how_it_ended(summary.outcome) + ", but " +
                              lost_bytes_text(summary.lost_bytes, std::nullopt, kNoDataLimit);
            summary.outcome = Outcome::DataLost;
        } else {
            summary.message += "; " + lost_bytes_text(summary.lost_bytes);
        }
    } else {
        some_transfers_failed(summary.outcome, summary.message, summary.errors);
    }
    settle_reconnects(summary, ended_as);
}

} // namespace pipegauge
