// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/onewayrun.h"

#include "pipegauge/reconnect.h"
#include "pipegauge/runpicture.h"
#include "pipegauge/stopsignal.h"
#include "usb/boardpresence.h"
#include "usb/descriptors.h"
#include "usb/hextext.h"
#include "usb/usbstack.h"

#include <algorithm>

#include <algorithm>

namespace pipegauge {

namespace {

// How often a quiet run looks again whether its board is still listed.
constexpr double kRelistInterval = 0.5;
static_assert(usb::kQuietBeforeRelist < kNoDataLimit,
              "a quiet board is looked for before the run ends as one without data");

} // namespace

OneWayRun::OneWayRun(OneWayEngine& engine, Console& console, const Report& report,
                     const RunDescription& description)
    : engine_(engine), console_(console), report_(report), description_(description),
      periods_(description.period_seconds) {}

ExitCode OneWayRun::run() {
    if (!console_.out(report_.start(description_)))
        return ExitTransferFailed;
    const Clock::time_point start = Clock::now();
    engine_.start();
    for (;;) {
        auto [ended_as, ended_at] =
            run_until_end(engine_, start, [this](double elapsed) -> std::optional<Outcome> {
                meter_.add(engine_.take_bytes(), elapsed);
                pass_on_notices(engine_, console_);
                if (auto outcome = check_end(elapsed))
                    return outcome;
                // The interval that is open when the run ends also takes in what
                // the wind-down moves, so it is closed by finish() and not here.
                if (!print_second(elapsed))
                    return Outcome::OutputClosed;
                return std::nullopt;
            });
        if (!outlive_reset(ended_as, ended_at, start))
            return finish(ended_as, ended_at, start);
    }
}

bool OneWayRun::print_second(double elapsed) {
    const std::optional<IntervalSample> sample = meter_.advance(elapsed);
    if (!sample)
        return true;
    if (picture_) {
        picture_->add_rate(sample->elapsed - sample->duration, sample->duration,
                           sample->megabytes_per_second());
        picture_->add_lost_packets(engine_.take_lost_packets());
    }
    const bool delivered = console_.out(report_.interval(*sample));
    sum_up(*sample);
    return delivered;
}

// Every interval, the last one too, goes into the periods; a period's line
// follows the line of the second that closes it.
void OneWayRun::sum_up(const IntervalSample& sample, std::optional<Outcome> last) {
    const uint64_t incidents = reconnect_ ? reconnect_->incidents_begun() : 0;
    const uint64_t errors_now = errors(last);
    if (picture_ && errors_now > errors_drawn_)
        picture_->add_failed_transfers(sample.elapsed - sample.duration, sample.duration,
                                       errors_now - errors_drawn_);
    errors_drawn_ = std::max(errors_drawn_, errors_now);
    if (const auto period = periods_.add(sample, errors_now, incidents, last.has_value()))
        console_.out(period_line(*period, report_.json()));
}

uint64_t OneWayRun::errors(std::optional<Outcome> settled) const {
    return run_errors(errors_before_, engine_, settled);
}

bool OneWayRun::outlive_reset(Outcome& outcome, double& at, Clock::time_point start) {
    if (!reconnect_ || (outcome != Outcome::Disconnected && outcome != Outcome::TransferError &&
                        outcome != Outcome::Stall))
        return false;
    engine_.stop();
    drain(engine_, start, at,
          [this](double elapsed) { meter_.add(engine_.take_bytes(), elapsed); });
    if (!Reconnector::board_went_away(engine_.handle(), outcome, failure_message_))
        return false;
    // The errors that came with the board's going away were its first signs,
    // not errors of the stream. Taken in once the engine is made afresh: a
    // board that never comes back leaves the run to end on this engine.
    const uint64_t errors = engine_.errors() - engine_.errors_unanswered();
    const uint64_t checked = engine_.verify_result() ? engine_.verify_result()->bytes_checked : 0;
    InFlightLoss loss;
    loss.transfers = description_.depth;
    loss.transfer_size = description_.transfer_size;
    loss.stream_restarts = description_.direction == Direction::Write || engine_.verify_result();
    const bool back = reconnect_->wait_for_board(start, at, loss, [this](double elapsed) {
        if (!print_second(elapsed) || StopSignal::requested())
            return false;
        return description_.seconds <= 0 || elapsed < description_.seconds;
    });
    at = seconds_since(start);
    if (!back) {
        failure_message_ = reconnect_->open_message();
        return false;
    }
    errors_before_ += errors;
    checked_before_ += checked;
    failure_message_.clear();
    watch_from_ = at;
    engine_.start();
    return true;
}

std::optional<Outcome> OneWayRun::check_end(double elapsed) {
    if (auto outcome = common_end(engine_.failure(), console_, elapsed, description_.seconds,
                                  failure_message_))
        return outcome;
    const double quiet = std::min(meter_.seconds_without_data(elapsed), elapsed - watch_from_);
    if (quiet_board_has_gone(elapsed, quiet)) {
        failure_message_ = kDisconnectedDuringRun;
        return Outcome::Disconnected;
    }
    if (quiet >= kNoDataLimit)
        return Outcome::NoData; // worded once the transfers are back: see no_data_message()
    return std::nullopt;
}

bool OneWayRun::quiet_board_has_gone(double elapsed, double quiet) {
    const QueueSettings& queue = engine_.queue_settings();
    if (!usb::quiet_run_may_be_departure(queue.stack, queue.transfer_type, quiet) ||
        (relisted_at_ >= 0 && elapsed - relisted_at_ < kRelistInterval))
        return false;
    relisted_at_ = elapsed;
    const usb::BoardRecord board = usb::record_of(queue.handle);
    return usb::judge_board(board, usb::look_at_board(queue.handle, board)).state !=
           usb::BoardState::Present;
}

// A transfer that the device stopped taking part-way counts its bytes only when
// it comes back, cancelled: whether any data flowed is known after the
// wind-down, not when the watch fires.
std::string OneWayRun::no_data_message(bool whole_run) const {
    // An isochronous stream whose packets all came back failed did reach the
    // bus: the device or the host let every interval pass, which is another
    // fault than a device that sends nothing.
    const PacketLoss& loss = engine_.packet_loss();
    if (description_.transfer_type == "isochronous" && loss.gap > 0)
        return plain_no_data_message(whole_run) + "; the last " + packets_text(loss.gap) +
               (loss.gap == 1 ? " was lost" : " were all lost");
    return plain_no_data_message(whole_run);
}

std::string OneWayRun::plain_no_data_message(bool whole_run) const {
    const bool write = description_.direction == Direction::Write;
    std::string message;
    if (whole_run)
        message = std::string(write ? "no data accepted" : "no data received") + " in the run's " +
                  seconds_text(description_.seconds) +
                  (write ? ": does the device sink data on this endpoint?"
                         : ": does the device source data on this endpoint?");
    else if (meter_.total_bytes() == 0)
        message = write ? "no data accepted for 2 s: does the device sink data on this endpoint?"
                        : "no data received for 2 s: does the device source data on this endpoint?";
    else
        message = (write ? "no data accepted for 2 s: the device stopped taking data"
                         : "no data received for 2 s: the data stopped") +
                  std::string(" after ") + std::to_string(meter_.total_bytes()) + " bytes";
    if (const std::string note = loopback_note(); !note.empty())
        message += (message.back() == '?' ? " " : ". ") + note;
    return message;
}

// What a one-way run on a loopback device meets: a write fills its buffer
// and stops, a read gets nothing that was not written. Said only where the
// endpoint has a partner of the other direction to loop with.
std::string OneWayRun::loopback_note() const {
    if (description_.loop_partner == 0)
        return {};
    const bool write = description_.direction == Direction::Write;
    const uint8_t out = write ? description_.endpoint : description_.loop_partner;
    const std::string partner = usb::endpoint_name(description_.loop_partner);
    return std::string(write ? "If the device loops it back to endpoint " + partner +
                                   ", its buffer is full"
                             : "If the device loops back what endpoint " + partner +
                                   " takes, it has nothing to send until something is written") +
           ": a loopback device holds what it takes until it is read back; `pipegauge " +
           usb::hex_number(description_.vendor_id, 4) + " " +
           usb::hex_number(description_.product_id, 4) + " " + usb::endpoint_name(out) +
           " loop` measures it, or a source/sink firmware measures one way";
}

ExitCode OneWayRun::finish(Outcome outcome, double elapsed_at_stop, Clock::time_point start) {
    engine_.stop();
    // Transfers that were on the bus when the run ended still bring their data.
    // Their bytes count, and so does the time until the last of them arrived,
    // but not the wait for transfers that come back empty.
    double end = elapsed_at_stop;
    const bool drained = drain(engine_, start, elapsed_at_stop, [this, &end](double elapsed) {
        if (const uint64_t bytes = engine_.take_bytes(); bytes > 0) {
            end = elapsed;
            meter_.add(bytes, end);
        }
    });
    pass_on_notices(engine_, console_);
    // A run shorter than the watch is judged on its whole time: one that moved
    // nothing at all fails as the watch would have failed it; one that moved
    // anything is judged on what it moved.
    settle_outcome(
        engine_, console_, meter_.total_bytes() == 0, outcome, failure_message_,
        [this](bool whole_run) { return no_data_message(whole_run); },
        reconnect_ && !reconnect_->handle());

    RunSummary summary;
    summary.outcome = outcome;
    summary.message = failure_message_;
    if (auto last = meter_.finish(end)) {
        if (picture_) {
            picture_->add_rate(last->elapsed - last->duration, last->duration,
                               last->megabytes_per_second());
            picture_->add_lost_packets(engine_.take_lost_packets());
        }
        if (outcome != Outcome::OutputClosed)
            console_.out(report_.interval(*last));
        sum_up(*last, outcome);
    }
    summary.total_bytes = meter_.total_bytes();
    summary.seconds = meter_.total_seconds();
    summary.average_mb_per_s = meter_.average_megabytes_per_second();
    summary.min_mb_per_s = meter_.min_megabytes_per_second();
    summary.max_mb_per_s = meter_.max_megabytes_per_second();
    summary.errors = errors(outcome);
    summary.verify = engine_.verify_result();
    if (summary.verify)
        summary.verify->bytes_checked += checked_before_;
    if (reconnect_)
        summary.incidents = reconnect_->incidents();
    if (summary.verify && summary.verify->first_bad_offset && outcome != Outcome::VerifyFailed) {
        // A bad byte in the last transfers, found while winding down.
        summary.outcome = Outcome::VerifyFailed;
        summary.message = engine_.failure() ? engine_.failure()->message : "verify failed";
    }

    if (description_.transfer_type == "isochronous")
        summary.packet_loss = engine_.packet_loss();
    const bool lost_packets = summary.packet_loss && summary.packet_loss->lost > 0;
    if (summary.errors > 0 &&
        (summary.outcome == Outcome::Completed || summary.outcome == Outcome::Interrupted)) {
        // Counted errors that each let the stream go on still mean the device
        // did not do what it was asked: not a clean run.
        summary.message = failed_transfers_message(summary.outcome, summary.errors);
        if (lost_packets)
            summary.message += ", and " + packet_loss_text(*summary.packet_loss);
        summary.outcome = Outcome::SomeFailed;
    } else if (lost_packets &&
               (summary.outcome == Outcome::Completed || summary.outcome == Outcome::Interrupted)) {
        // The stream went on past its gaps, as an isochronous one does; the
        // gaps are still worth a status of their own.
        summary.message =
            how_it_ended(summary.outcome) + ", but " + packet_loss_text(*summary.packet_loss);
        summary.outcome = Outcome::PacketsLost;
    }
    settle_incidents(summary.incidents, outcome, summary.errors, summary.outcome, summary.message);
    if (lost_packets && summary.outcome == Outcome::Reconnected)
        summary.message += ", and " + packet_loss_text(*summary.packet_loss);
    if (tally_)
        *tally_ = {summary.outcome, summary.total_bytes, summary.seconds, summary.average_mb_per_s};
    if (picture_)
        picture_->set_summary(Report(false).summary(description_, summary));
    write_picture(picture_, summary.outcome, summary.message);
    if (!summary.message.empty())
        console_.error(summary.message);
    if (!drained)
        console_.error(kNotDrainedMessage);
    if (summary.outcome != Outcome::OutputClosed)
        console_.out(report_.summary(description_, summary));
    return exit_code(summary.outcome);
}

} // namespace pipegauge
