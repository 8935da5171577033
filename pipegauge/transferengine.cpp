// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/transferengine.h"

#include "usb/claimedinterface.h"

#include "usb/descriptors.h"
#include "usb/usberror.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>

namespace pipegauge {

namespace {

// Transfer errors are retried; this many in a row with nothing moved in between
// means the endpoint is not going to recover.
constexpr unsigned kErrorsInARowLimit = 16;
constexpr unsigned kNoticeLimit = 5;

} // namespace

TransferEngine::TransferEngine(libusb_context* context, const EngineSettings& settings)
    : context_(context), settings_(settings), slots_(settings.depth) {
    const bool iso = settings_.transfer_type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS;
    refill_writes_ = settings_.direction == Direction::Write &&
                     !settings_.pattern->repeats_every(settings_.transfer_size);
    if (settings_.verify)
        verify_.pattern = settings_.pattern->name();
    for (Slot& slot : slots_) {
        slot.engine = this;
        slot.buffer.assign(settings_.transfer_size, 0);
        if (settings_.direction == Direction::Write)
            settings_.pattern->fill(slot.buffer.data(), slot.buffer.size(), 0);
        slot.transfer = libusb_alloc_transfer(iso ? static_cast<int>(settings_.iso_packets) : 0);
        if (!slot.transfer)
            continue; // start() reports it
        // No libusb time-out: a transfer that never ends is caught by the run's
        // two-second watch, which can say what it means for this direction.
        const int length = static_cast<int>(settings_.transfer_size);
        if (iso) {
            libusb_fill_iso_transfer(
                slot.transfer, settings_.handle, settings_.endpoint, slot.buffer.data(), length,
                static_cast<int>(settings_.iso_packets), &on_complete, &slot, 0);
            libusb_set_iso_packet_lengths(slot.transfer, settings_.iso_packet_size);
        } else if (settings_.transfer_type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
            libusb_fill_interrupt_transfer(slot.transfer, settings_.handle, settings_.endpoint,
                                           slot.buffer.data(), length, &on_complete, &slot, 0);
        } else {
            libusb_fill_bulk_transfer(slot.transfer, settings_.handle, settings_.endpoint,
                                      slot.buffer.data(), length, &on_complete, &slot, 0);
        }
    }
}

TransferEngine::~TransferEngine() {
    // A transfer that never came back after being cancelled stays allocated:
    // libusb may still write into it.
    for (Slot& slot : slots_) {
        if (slot.transfer && !slot.in_flight)
            libusb_free_transfer(slot.transfer);
    }
}

void TransferEngine::start() {
    for (Slot& slot : slots_) {
        if (!slot.transfer) {
            fail(Outcome::TransferError, "cannot allocate a transfer");
            return;
        }
        submit(slot);
        if (failure_)
            return;
    }
}

void wait_for_events(libusb_context* context, int timeout_ms) {
    timeval timeout{};
    timeout.tv_sec = timeout_ms / 1000;
    // tv_usec is long on Windows and suseconds_t elsewhere.
    timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(timeout_ms % 1000) * 1000;
    // An interrupted wait (a signal) just returns early; the caller looks at the
    // stop flag next.
    libusb_handle_events_timeout_completed(context, &timeout, nullptr);
}

void TransferEngine::handle_events(int timeout_ms) {
    wait_for_events(context_, timeout_ms);
}

void TransferEngine::stop() {
    stopping_ = true;
    for (Slot& slot : slots_) {
        if (slot.in_flight)
            libusb_cancel_transfer(slot.transfer);
    }
}

int TransferEngine::clear_halt() {
    return usb::clear_halt(settings_.handle, settings_.endpoint);
}

uint64_t TransferEngine::take_bytes() {
    const uint64_t bytes = new_bytes_;
    new_bytes_ = 0;
    return bytes;
}

std::vector<std::string> TransferEngine::take_notices() {
    std::vector<std::string> notices;
    notices.swap(notices_);
    return notices;
}

std::optional<VerifyResult> TransferEngine::verify_result() const {
    if (!settings_.verify)
        return std::nullopt;
    return verify_;
}

void LIBUSB_CALL TransferEngine::on_complete(libusb_transfer* transfer) {
    Slot& slot = *static_cast<Slot*>(transfer->user_data);
    slot.engine->complete(slot);
}

void TransferEngine::complete(Slot& slot) {
    slot.in_flight = false;
    --in_flight_;
    libusb_transfer* transfer = slot.transfer;

    // Data that arrived counts even when the transfer was cancelled or failed
    // part-way: it did cross the bus.
    const uint64_t moved = settings_.transfer_type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS
                               ? count_iso(slot)
                               : count_bulk(slot);
    new_bytes_ += moved;
    if (moved > 0)
        errors_in_a_row_ = 0;

    // Once the run is over, whatever comes back (cancelled, failed, or the
    // device unplugged at the last moment) has nothing more to say.
    if (stopping_)
        return;
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        break;
    case LIBUSB_TRANSFER_STALL:
        fail(Outcome::Stall, "endpoint " + usb::endpoint_name(settings_.endpoint) +
                                 " stalled: the device answered STALL (halt)");
        return;
    case LIBUSB_TRANSFER_NO_DEVICE:
        fail(Outcome::Disconnected, "the device was disconnected during the run");
        return;
    default:
        note_error(usb::transfer_status_text(transfer->status));
        break;
    }
    if (!stopping_)
        submit(slot);
}

uint64_t TransferEngine::count_bulk(Slot& slot) {
    libusb_transfer* transfer = slot.transfer;
    if (transfer->actual_length <= 0)
        return 0;
    size_t size = static_cast<size_t>(transfer->actual_length);
    // libusb passes on whatever length the kernel reports; never trust more than
    // the buffer holds.
    if (size > slot.buffer.size()) {
        note_error("the device reported " + std::to_string(size) + " bytes for a " +
                   std::to_string(slot.buffer.size()) + "-byte transfer");
        size = slot.buffer.size();
    }
    if (settings_.verify)
        check_data(slot.buffer.data(), size);
    return size;
}

uint64_t TransferEngine::count_iso(Slot& slot) {
    libusb_transfer* transfer = slot.transfer;
    uint64_t moved = 0;
    for (int i = 0; i < transfer->num_iso_packets; ++i) {
        const libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
        if (packet.status != LIBUSB_TRANSFER_COMPLETED) {
            // A lost isochronous packet is not retried by anyone: count it and
            // go on, as the stream itself does.
            if (!stopping_)
                note_error("isochronous packet: " + usb::transfer_status_text(packet.status));
            continue;
        }
        const size_t size = std::min<size_t>(packet.actual_length, packet.length);
        if (settings_.verify)
            check_data(libusb_get_iso_packet_buffer_simple(transfer, static_cast<unsigned>(i)),
                       size);
        moved += size;
    }
    return moved;
}

void TransferEngine::check_data(const uint8_t* data, size_t size) {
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
    char text[160];
    std::snprintf(text, sizeof text,
                  "verify failed: byte %llu of the stream is 0x%02x, expected 0x%02x (%s pattern)",
                  static_cast<unsigned long long>(at), static_cast<unsigned>(verify_.bad_value),
                  static_cast<unsigned>(verify_.expected_value), verify_.pattern.c_str());
    fail(Outcome::VerifyFailed, text);
}

void TransferEngine::note_error(const std::string& text) {
    ++errors_;
    if (errors_ <= kNoticeLimit)
        notices_.push_back("endpoint " + usb::endpoint_name(settings_.endpoint) + ": " + text +
                           (errors_ == kNoticeLimit ? " (further errors are only counted)" : ""));
    if (++errors_in_a_row_ >= kErrorsInARowLimit)
        fail(Outcome::TransferError, "endpoint " + usb::endpoint_name(settings_.endpoint) + ": " +
                                         std::to_string(errors_in_a_row_) +
                                         " transfer errors in a row, the last: " + text);
}

void TransferEngine::submit(Slot& slot) {
    if (refill_writes_)
        settings_.pattern->fill(slot.buffer.data(), slot.buffer.size(), write_offset_);
    const int rc = libusb_submit_transfer(slot.transfer);
    if (rc == 0) {
        slot.in_flight = true;
        ++in_flight_;
        write_offset_ = settings_.pattern->next_transfer_offset(write_offset_ + slot.buffer.size());
        return;
    }
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        fail(Outcome::Disconnected, "the device was disconnected during the run");
    else if (rc == LIBUSB_ERROR_NO_MEM)
        fail(Outcome::TransferError,
             "cannot submit a transfer to endpoint " + usb::endpoint_name(settings_.endpoint) +
                 ": " + libusb_strerror(rc) +
                 " (the transfers in flight need more memory than the system allows for USB; "
                 "use a smaller --size or --depth)");
    else
        fail(Outcome::TransferError, "cannot submit a transfer to endpoint " +
                                         usb::endpoint_name(settings_.endpoint) + ": " +
                                         libusb_strerror(rc));
}

void TransferEngine::fail(Outcome outcome, const std::string& message) {
    // The first failure is the cause; what follows from it (cancelled transfers,
    // a second stall) is not news.
    if (!failure_)
        failure_ = EngineFailure{outcome, message};
    stopping_ = true;
}

} // namespace pipegauge
