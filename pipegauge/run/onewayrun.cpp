// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/run/onewayrun.h"

#include "pipegauge/base/stopsignal.h"
#include "pipegauge/report/runpicture.h"
#include "pipegauge/run/reconnect.h"
#include "usb/boardpresence.h"
#include "usb/descriptors.h"
#include "usb/hextext.h"
#include "usb/usbstack.h"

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
    : OneWayFrame(engine, console, report, description) {}

bool OneWayRun::print_second(double elapsed) {
    const std::optional<IntervalSample> sample = meter_.advance(elapsed);
    if (!sample)
        return true;
    draw(*sample);
    const bool delivered = console_.out(report_.interval(*sample));
    sum_up(*sample);
    return delivered;
}

void OneWayRun::draw(const IntervalSample& sample) {
    if (!picture_)
        return;
    picture_->add_rate(sample.elapsed - sample.duration, sample.duration,
                       sample.megabytes_per_second());
    picture_->add_lost_packets(engine_.take_lost_packets());
}

bool OneWayRun::outlives(Outcome outcome) {
    return outcome == Outcome::Disconnected || outcome == Outcome::TransferError ||
           outcome == Outcome::Stall;
}

// A write starts its stream again on the board that comes back, and so does
// a read that checks it.
InFlightLoss OneWayRun::in_flight_loss() const {
    InFlightLoss loss;
    loss.transfers = description_.depth;
    loss.transfer_size = description_.transfer_size;
    loss.stream_restarts = description_.direction == Direction::Write || engine_.verify_result();
    return loss;
}

// The bytes the engine checked before the board went away.
uint64_t OneWayRun::left_by_the_engine() const {
    return engine_.verify_result() ? engine_.verify_result()->bytes_checked : 0;
}

const std::optional<LoopMismatch>& OneWayRun::mismatch_of_the_run() const {
    static const std::optional<LoopMismatch> none;
    return none;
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

// Transfers that were on the bus when the run ended still bring their data.
// Their bytes count, and so does the time until the last of them arrived,
// but not the wait for transfers that come back empty.
OneWayRun::End OneWayRun::wind_down(Outcome, double elapsed_at_stop, Clock::time_point start) {
    engine_.stop();
    End end;
    end.last_data = elapsed_at_stop;
    end.settled = drain(engine_, start, elapsed_at_stop, [this, &end](double elapsed) {
        if (const uint64_t bytes = engine_.take_bytes(); bytes > 0) {
            end.last_data = elapsed;
            meter_.add(bytes, end.last_data);
        }
    });
    return end;
}

RunSummary OneWayRun::summarize(Outcome outcome, const End& end) {
    RunSummary summary;
    summary.outcome = outcome;
    summary.message = failure_message_;
    if (auto last = meter_.finish(end.last_data)) {
        draw(*last);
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
    if (description_.transfer_type == "isochronous")
        summary.packet_loss = engine_.packet_loss();
    return summary;
}

void OneWayRun::judge(RunSummary& summary, Outcome ended_as, const End&) const {
    if (summary.verify && summary.verify->first_bad_offset && ended_as != Outcome::VerifyFailed) {
        // A bad byte in the last transfers, found while winding down.
        summary.outcome = Outcome::VerifyFailed;
        summary.message = engine_.failure() ? engine_.failure()->message : "verify failed";
    }
    const bool lost_packets = summary.packet_loss && summary.packet_loss->lost > 0;
    if (some_transfers_failed(summary.outcome, summary.message, summary.errors)) {
        if (lost_packets)
            summary.message += ", and " + packet_loss_text(*summary.packet_loss);
    } else if (lost_packets && ended_well(summary.outcome)) {
        // The stream went on past its gaps, as an isochronous one does; the
        // gaps are still worth a status of their own.
        summary.message =
            how_it_ended(summary.outcome) + ", but " + packet_loss_text(*summary.packet_loss);
        summary.outcome = Outcome::PacketsLost;
    }
    settle_reconnects(summary, ended_as);
    if (lost_packets && summary.outcome == Outcome::Reconnected)
        summary.message += ", and " + packet_loss_text(*summary.packet_loss);
}

} // namespace pipegauge
