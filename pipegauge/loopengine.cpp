// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/loopengine.h"

#include "pipegauge/stopsignal.h"
#include "usb/claimedinterface.h"
#include "usb/descriptors.h"
#include "usb/usberror.h"

#include <algorithm>
#include <cstdio>

namespace pipegauge {

namespace {

constexpr unsigned kErrorsInARowLimit = 16;
constexpr unsigned kNoticeLimit = 5;
// Bytes shown on each side of a bad byte.
constexpr size_t kDumpContext = 8;
constexpr unsigned kDrainReadTimeoutMs = 50;

void fill_transfer(libusb_transfer* transfer, libusb_device_handle* handle, uint8_t endpoint,
                   uint8_t type, std::vector<uint8_t>& buffer, libusb_transfer_cb_fn callback,
                   void* user_data) {
    // No libusb time-out: the run's two-second watch is the time-out.
    const int length = static_cast<int>(buffer.size());
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
        libusb_fill_interrupt_transfer(transfer, handle, endpoint, buffer.data(), length, callback,
                                       user_data, 0);
    else
        libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer.data(), length, callback,
                                  user_data, 0);
}

} // namespace

LoopEngine::LoopEngine(libusb_context* context, const LoopSettings& settings)
    : context_(context), settings_(settings), writes_(settings.depth), reads_(settings.depth) {
    // Every write must find reads queued for all its bytes; a single write
    // larger than the reads in flight still has to be allowed.
    window_ = std::max<uint64_t>(uint64_t(settings_.depth) * settings_.in_size, settings_.out_size);
    for (Slot& slot : writes_) {
        slot.engine = this;
        slot.buffer.assign(settings_.out_size, 0);
        slot.transfer = libusb_alloc_transfer(0);
        if (slot.transfer)
            fill_transfer(slot.transfer, settings_.handle, settings_.out_endpoint,
                          settings_.out_type, slot.buffer, &on_complete, &slot);
    }
    for (Slot& slot : reads_) {
        slot.engine = this;
        slot.in = true;
        slot.buffer.assign(settings_.in_size, 0);
        slot.transfer = libusb_alloc_transfer(0);
        if (slot.transfer)
            fill_transfer(slot.transfer, settings_.handle, settings_.in_endpoint, settings_.in_type,
                          slot.buffer, &on_complete, &slot);
    }
}

LoopEngine::~LoopEngine() {
    // A transfer that never came back after being cancelled stays allocated:
    // libusb may still write into it.
    for (std::vector<Slot>* slots : {&writes_, &reads_}) {
        for (Slot& slot : *slots) {
            if (slot.transfer && !slot.in_flight)
                libusb_free_transfer(slot.transfer);
        }
    }
}

void LoopEngine::start() {
    for (std::vector<Slot>* slots : {&writes_, &reads_}) {
        for (Slot& slot : *slots) {
            if (!slot.transfer) {
                fail(Outcome::TransferError, "cannot allocate a transfer");
                return;
            }
        }
    }
    // Reads first, so that the first bytes written find a place to go.
    for (Slot& slot : reads_) {
        if (!submit(slot))
            return;
    }
    submit_writes();
}

void LoopEngine::handle_events(int timeout_ms) {
    wait_for_events(context_, timeout_ms);
}

void LoopEngine::stop_writing() {
    writing_ = false;
}

void LoopEngine::stop() {
    stopping_ = true;
    writing_ = false;
    for (std::vector<Slot>* slots : {&writes_, &reads_}) {
        for (Slot& slot : *slots) {
            if (slot.in_flight)
                libusb_cancel_transfer(slot.transfer);
        }
    }
}

int LoopEngine::clear_halt(uint8_t endpoint) {
    return usb::clear_halt(settings_.handle, endpoint);
}

LoopProgress LoopEngine::take_progress() {
    const LoopProgress progress = progress_;
    progress_ = LoopProgress{};
    return progress;
}

std::vector<std::string> LoopEngine::take_notices() {
    std::vector<std::string> notices;
    notices.swap(notices_);
    return notices;
}

void LIBUSB_CALL LoopEngine::on_complete(libusb_transfer* transfer) {
    Slot& slot = *static_cast<Slot*>(transfer->user_data);
    slot.in_flight = false;
    if (slot.in) {
        --slot.engine->reads_in_flight_;
        slot.engine->complete_read(slot);
    } else {
        --slot.engine->writes_in_flight_;
        slot.engine->complete_write(slot);
    }
}

// The transfer's status: true when the stream may go on with this slot.
bool LoopEngine::check_status(Slot& slot) {
    const uint8_t endpoint = slot.in ? settings_.in_endpoint : settings_.out_endpoint;
    if (stopping_)
        return false;
    switch (slot.transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return true;
    case LIBUSB_TRANSFER_STALL:
        if (!stalled_)
            stalled_ = endpoint;
        fail(Outcome::Stall, "endpoint " + usb::endpoint_name(endpoint) +
                                 " stalled: the device answered STALL (halt)");
        return false;
    case LIBUSB_TRANSFER_NO_DEVICE:
        fail(Outcome::Disconnected, "the device was disconnected during the run");
        return false;
    default:
        note_error(endpoint, usb::transfer_status_text(slot.transfer->status));
        return !failure_;
    }
}

void LoopEngine::complete_write(Slot& slot) {
    const auto now = Clock::now();
    Record& record = records_[static_cast<size_t>(slot.record - front_id_)];
    const size_t accepted = std::min<size_t>(
        static_cast<size_t>(std::max(slot.transfer->actual_length, 0)), record.length);
    record.done = true;
    record.done_at = now;
    record.accepted = accepted;
    // What the device did not take will not come back.
    committed_ -= record.length - accepted;
    accepted_ += accepted;
    progress_.written += accepted;
    if (accepted > 0)
        errors_in_a_row_ = 0;
    if (record.read_early > 0) {
        // Back before the host heard that the write had ended: no measurable
        // round trip.
        latency_.add(0.0, record.read_early);
        record.read_early = 0;
    }
    // Pieces that are complete and wholly read back are of no more use.
    while (!records_.empty() && read_index_ > 0 && records_.front().done) {
        records_.pop_front();
        ++front_id_;
        --read_index_;
    }
    if (check_status(slot))
        submit_writes();
}

void LoopEngine::complete_read(Slot& slot) {
    const auto now = Clock::now();
    const size_t size = static_cast<size_t>(std::max(slot.transfer->actual_length, 0));
    if (size > slot.buffer.size()) {
        // The error read mode counts; but with a made-up count nothing that
        // follows can be matched to what was sent, so the loop ends on it.
        ++errors_;
        stream_lost_ = true;
        fail(Outcome::TransferError, "endpoint " + usb::endpoint_name(settings_.in_endpoint) +
                                         ": the device reported " + std::to_string(size) +
                                         " bytes for a " + std::to_string(slot.buffer.size()) +
                                         "-byte transfer");
        return;
    }
    progress_.read += size;
    if (size > 0) {
        errors_in_a_row_ = 0;
        if (!mismatch_ && !stream_lost_)
            consume(slot.buffer.data(), size, now);
    }
    if (check_status(slot) && submit(slot))
        submit_writes();
}

void LoopEngine::consume(const uint8_t* data, size_t size, Clock::time_point now) {
    size_t done = 0;
    while (done < size) {
        // Skip pieces that are wholly back, and those the device took nothing of.
        while (read_index_ < records_.size()) {
            const Record& record = records_[read_index_];
            if (read_position_ < (record.done ? record.accepted : record.length))
                break;
            ++read_index_;
            read_position_ = 0;
        }
        if (read_index_ >= records_.size()) {
            report_mismatch(data, size, done, nullptr, 0);
            return;
        }
        Record& record = records_[read_index_];
        const size_t limit = record.done ? record.accepted : record.length;
        const size_t chunk = std::min(size - done, limit - read_position_);
        if (settings_.verify) {
            const long long bad = settings_.pattern->first_mismatch(
                data + done, chunk, record.pattern_offset + read_position_);
            if (bad >= 0) {
                looped_ += static_cast<uint64_t>(bad);
                progress_.looped += static_cast<uint64_t>(bad);
                report_mismatch(data, size, done + static_cast<size_t>(bad), &record,
                                read_position_ + static_cast<size_t>(bad));
                return;
            }
            remember_tail(data + done, chunk);
        }
        if (record.done)
            latency_.add(std::chrono::duration<double>(now - record.done_at).count(), chunk);
        else
            record.read_early += chunk;
        read_position_ += chunk;
        looped_ += chunk;
        progress_.looped += chunk;
        done += chunk;
    }
    while (!records_.empty() && records_.front().done &&
           (read_index_ > 0 || read_position_ >= records_.front().accepted)) {
        if (read_index_ == 0)
            read_position_ = 0;
        else
            --read_index_;
        records_.pop_front();
        ++front_id_;
    }
}

void LoopEngine::remember_tail(const uint8_t* data, size_t size) {
    const size_t keep = std::min(size, kDumpContext);
    tail_.insert(tail_.end(), data + size - keep, data + size);
    if (tail_.size() > kDumpContext)
        tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(kDumpContext));
}

// `at` is the bad byte's index in `data`; `record` and `record_position` say
// where the stream expected it, or `record` is null when nothing was expected.
void LoopEngine::report_mismatch(const uint8_t* data, size_t size, size_t at, const Record* record,
                                 size_t record_position) {
    if (settings_.verify)
        remember_tail(data, at);
    // Before the bad byte both streams agree (or were not checked): the bytes
    // that came back stand for both.
    LoopMismatch mismatch;
    mismatch.offset = looped_;
    mismatch.unexpected = record == nullptr;
    mismatch.received = data[at];
    mismatch.dump_offset = looped_ - tail_.size();
    mismatch.received_bytes = tail_;
    mismatch.received_bytes.insert(mismatch.received_bytes.end(), data + at,
                                   data + std::min(size, at + kDumpContext + 1));
    mismatch.expected_bytes = tail_;
    if (record) {
        std::vector<uint8_t> expected(kDumpContext + 1);
        settings_.pattern->fill(expected.data(), expected.size(),
                                record->pattern_offset + record_position);
        mismatch.expected = expected.front();
        mismatch.expected_bytes.insert(mismatch.expected_bytes.end(), expected.begin(),
                                       expected.end());
    }
    char text[200];
    if (record)
        std::snprintf(text, sizeof text,
                      "loop mismatch at stream offset %llu: received 0x%02x, expected 0x%02x",
                      static_cast<unsigned long long>(mismatch.offset),
                      static_cast<unsigned>(mismatch.received),
                      static_cast<unsigned>(mismatch.expected));
    else
        std::snprintf(text, sizeof text,
                      "loop mismatch at stream offset %llu: received 0x%02x, but every byte "
                      "written had already come back",
                      static_cast<unsigned long long>(mismatch.offset),
                      static_cast<unsigned>(mismatch.received));
    mismatch_ = std::move(mismatch);
    fail(Outcome::VerifyFailed, text);
}

void LoopEngine::submit_writes() {
    for (Slot& slot : writes_) {
        if (stopping_ || !writing_ || failure_)
            return;
        if (slot.in_flight)
            continue;
        if (committed_ - looped_ + slot.buffer.size() > window_)
            return;
        settings_.pattern->fill(slot.buffer.data(), slot.buffer.size(), write_offset_);
        Record record;
        record.pattern_offset = write_offset_;
        record.length = slot.buffer.size();
        records_.push_back(record);
        slot.record = front_id_ + records_.size() - 1;
        if (!submit(slot)) {
            records_.pop_back();
            return;
        }
        write_offset_ = settings_.pattern->next_transfer_offset(write_offset_ + slot.buffer.size());
        committed_ += slot.buffer.size();
    }
}

bool LoopEngine::submit(Slot& slot) {
    const uint8_t endpoint = slot.in ? settings_.in_endpoint : settings_.out_endpoint;
    const int rc = libusb_submit_transfer(slot.transfer);
    if (rc == 0) {
        slot.in_flight = true;
        ++(slot.in ? reads_in_flight_ : writes_in_flight_);
        return true;
    }
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        fail(Outcome::Disconnected, "the device was disconnected during the run");
    else if (rc == LIBUSB_ERROR_NO_MEM)
        fail(Outcome::TransferError,
             "cannot submit a transfer to endpoint " + usb::endpoint_name(endpoint) + ": " +
                 libusb_strerror(rc) +
                 " (the transfers in flight need more memory than the system allows for USB; "
                 "use a smaller --size or --depth)");
    else
        fail(Outcome::TransferError, "cannot submit a transfer to endpoint " +
                                         usb::endpoint_name(endpoint) + ": " + libusb_strerror(rc));
    return false;
}

void LoopEngine::note_error(uint8_t endpoint, const std::string& text) {
    ++errors_;
    if (errors_ <= kNoticeLimit)
        notices_.push_back("endpoint " + usb::endpoint_name(endpoint) + ": " + text +
                           (errors_ == kNoticeLimit ? " (further errors are only counted)" : ""));
    if (++errors_in_a_row_ >= kErrorsInARowLimit)
        fail(Outcome::TransferError, "endpoint " + usb::endpoint_name(endpoint) + ": " +
                                         std::to_string(errors_in_a_row_) +
                                         " transfer errors in a row, the last: " + text);
}

void LoopEngine::fail(Outcome outcome, const std::string& message) {
    if (!failure_)
        failure_ = EngineFailure{outcome, message};
    writing_ = false;
    stopping_ = true;
}

uint64_t discard_stale_input(libusb_device_handle* handle, uint8_t endpoint, uint8_t type,
                             unsigned read_size, uint64_t max_bytes, unsigned max_ms) {
    std::vector<uint8_t> buffer(read_size);
    uint64_t discarded = 0;
    const auto deadline = LoopEngine::Clock::now() + std::chrono::milliseconds(max_ms);
    while (discarded < max_bytes && LoopEngine::Clock::now() < deadline &&
           !StopSignal::requested()) {
        int got = 0;
        const int rc =
            type == LIBUSB_TRANSFER_TYPE_INTERRUPT
                ? libusb_interrupt_transfer(handle, endpoint, buffer.data(),
                                            static_cast<int>(buffer.size()), &got,
                                            kDrainReadTimeoutMs)
                : libusb_bulk_transfer(handle, endpoint, buffer.data(),
                                       static_cast<int>(buffer.size()), &got, kDrainReadTimeoutMs);
        discarded += static_cast<uint64_t>(std::max(got, 0));
        // A time-out with nothing is the empty endpoint; any other failure is
        // left for the run itself to meet and report.
        if ((rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) || got <= 0)
            break;
    }
    return discarded;
}

} // namespace pipegauge
