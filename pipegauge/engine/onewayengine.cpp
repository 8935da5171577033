// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/engine/onewayengine.h"

#include "pipegauge/base/textformat.h"
#include "usb/descriptors.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>

namespace pipegauge {

namespace {

// A write whose every transfer carries the same bytes (a periodic pattern
// whose period the transfer size holds) fills them once.
bool refills_writes(const EngineSettings& settings) {
    return settings.direction == Direction::Write &&
           (settings.queue.vary || !settings.pattern->repeats_every(settings.queue.transfer_size));
}

// The queue's settings: such a write sends all its transfers from one buffer.
QueueSettings queue_settings_of(const EngineSettings& settings) {
    QueueSettings queue = settings.queue;
    queue.one_buffer = settings.direction == Direction::Write && !refills_writes(settings);
    return queue;
}

} // namespace

OneWayEngine::OneWayEngine(libusb_context* context, const EngineSettings& settings)
    : EngineCore(context), settings_(settings),
      queue_(queue_settings_of(settings), faults_, [this](Slot& slot) { complete(slot); }) {
    loss_.interval = settings_.packet_interval;
    refill_writes_ = refills_writes(settings_);
    if (settings_.verify)
        verify_.pattern = settings_.pattern->name();
    if (settings_.direction == Direction::Write) {
        for (Slot& slot : queue_.transfer_slots()) {
            if (!slot.borrowed)
                settings_.pattern->fill(slot.data, slot.size, 0);
        }
    }
}

void OneWayEngine::start() {
    if (!queue_.allocated())
        return;
    for (Slot& slot : queue_.transfer_slots()) {
        submit(slot);
        if (stopping())
            return;
    }
}

void OneWayEngine::stop() {
    stopped_ = true;
    queue_.cancel();
}

uint64_t OneWayEngine::take_bytes() {
    const uint64_t bytes = new_bytes_;
    new_bytes_ = 0;
    return bytes;
}

std::optional<VerifyResult> OneWayEngine::verify_result() const {
    if (!settings_.verify)
        return std::nullopt;
    return verify_;
}

void OneWayEngine::complete(Slot& slot) {
    if (!stopping() && slot.transfer->status == LIBUSB_TRANSFER_COMPLETED)
        ++completed_;
    // Data that arrived counts even when the transfer was cancelled or failed
    // part-way: it did cross the bus.
    const uint64_t moved = settings_.queue.transfer_type == usb::TransferType::Isochronous
                               ? count_iso(slot)
                               : count_bulk(slot);
    new_bytes_ += moved;
    if (moved > 0)
        queue_.moved_data(slot);
    // Once the run is over, whatever comes back (cancelled, failed, or the
    // device unplugged at the last moment) has nothing more to say.
    if (!stopping() && queue_.may_go_on(slot))
        submit(slot);
}

uint64_t OneWayEngine::count_bulk(const Slot& slot) {
    const TransferQueue::Received received = queue_.received(slot);
    if (received.overcount) {
        queue_.fail_on_overcount(*received.overcount);
        return 0;
    }
    if (settings_.verify && received.size > 0)
        check_data(slot.data, received.size);
    return received.size;
}

uint64_t OneWayEngine::count_iso(const Slot& slot) {
    libusb_transfer* transfer = slot.transfer;
    // Once the run is over, the packets that come back cancelled were never
    // due on the bus: they are neither carried nor lost.
    const bool counting = !stopping() && transfer->status != LIBUSB_TRANSFER_CANCELLED &&
                          transfer->status != LIBUSB_TRANSFER_NO_DEVICE;
    // A transfer that failed as a whole lost every packet in it, whatever its
    // packets say.
    const bool failed_whole = transfer->status == LIBUSB_TRANSFER_ERROR ||
                              transfer->status == LIBUSB_TRANSFER_TIMED_OUT ||
                              transfer->status == LIBUSB_TRANSFER_OVERFLOW;
    uint64_t moved = 0;
    for (int i = 0; i < transfer->num_iso_packets; ++i) {
        const libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
        if (packet.status != LIBUSB_TRANSFER_COMPLETED || failed_whole) {
            if (counting) {
                loss_.lost_packet(packet.length);
                // What the packet would have carried is not in the stream, but
                // its place is: the data after it follows on from beyond it.
                if (settings_.verify && !verify_.first_bad_offset)
                    check_offset_ =
                        settings_.pattern->next_transfer_offset(check_offset_ + packet.length);
            }
            continue;
        }
        if (counting)
            loss_.carried();
        const size_t size = std::min<size_t>(packet.actual_length, packet.length);
        if (settings_.verify)
            check_data(libusb_get_iso_packet_buffer_simple(transfer, static_cast<unsigned>(i)),
                       size);
        moved += size;
    }
    return moved;
}

uint64_t OneWayEngine::take_lost_packets() {
    const uint64_t lost = loss_.lost - lost_taken_;
    lost_taken_ = loss_.lost;
    return lost;
}

void OneWayEngine::check_data(const uint8_t* data, size_t size) {
    if (verify_.first_bad_offset)
        return;
    const uint64_t offset = check_offset_;
    const long long bad = settings_.pattern->first_mismatch(data, size, offset);
    if (bad < 0) {
        verify_.bytes_checked += size;
        check_offset_ = settings_.pattern->next_transfer_offset(offset + size);
        return;
    }
    const uint64_t at = offset + static_cast<uint64_t>(bad);
    verify_.bytes_checked += static_cast<uint64_t>(bad);
    verify_.first_bad_offset = at;
    verify_.bad_value = data[bad];
    verify_.expected_value = settings_.pattern->expected(at);
    faults_.fail(Outcome::VerifyFailed,
                 "verify failed: byte " + std::to_string(at) + " of the stream is " +
                     byte_and_expected(verify_.bad_value, verify_.expected_value) + " (" +
                     verify_.pattern + " pattern)");
}

void OneWayEngine::submit(Slot& slot) {
    if (settings_.direction == Direction::Write)
        slot.length = queue_.next_length();
    if (refill_writes_)
        settings_.pattern->fill(slot.data, slot.length, write_offset_);
    if (queue_.submit(slot))
        write_offset_ = settings_.pattern->next_transfer_offset(write_offset_ + slot.length);
}

} // namespace pipegauge
