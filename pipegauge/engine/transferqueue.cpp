// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/engine/transferqueue.h"

#include "pipegauge/results/outcomewords.h"
#include "usb/claimedinterface.h"
#include "usb/descriptors.h"
#include "usb/usberror.h"

#include <algorithm>
#include <new>

#ifdef __linux__
#include <unistd.h>
#endif

namespace pipegauge {

namespace {

// Transfer errors are retried; this many in a row with nothing moved in between
// means the endpoint is not going to recover.
constexpr unsigned kErrorsInARowLimit = 16;
constexpr unsigned kNoticeLimit = 5;

std::string endpoint_text(uint8_t endpoint) {
    return "endpoint " + usb::endpoint_name(endpoint);
}

// Whether the first and the last byte of a mapped buffer can be read. A
// device node that only looks like usbfs (an emulator's plain file) can be
// mapped but has no memory behind it, and touching it would kill the process;
// the kernel, reading it for a pipe, says EFAULT instead.
bool mapping_is_backed(const uint8_t* data, size_t size) {
#ifdef __linux__
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    const bool backed = write(ends[1], data, 1) == 1 && write(ends[1], data + size - 1, 1) == 1;
    close(ends[0]);
    close(ends[1]);
    return backed;
#else
    (void)data;
    (void)size;
    return true;
#endif
}

// Every transfer buffer is made and released here, and nowhere else. Where
// the platform can (Linux's usbfs), the buffer is memory the kernel maps into
// the process, so that no byte is copied between the two on the way to the
// device; elsewhere, or when the kernel has none left, it is plain memory.
// `backed` carries what the first mapping showed to the next buffers of the
// queue: they map the same node.
void allocate_buffer(libusb_device_handle* handle, TransferQueue::Slot& slot,
                     std::optional<bool>& backed) {
    slot.data = handle && slot.size > 0 && backed.value_or(true)
                    ? libusb_dev_mem_alloc(handle, slot.size)
                    : nullptr;
    if (slot.data && !backed)
        backed = mapping_is_backed(slot.data, slot.size);
    if (slot.data && !*backed) {
        libusb_dev_mem_free(handle, slot.data, slot.size);
        slot.data = nullptr;
    }
    slot.device_memory = slot.data != nullptr;
    if (!slot.data)
        slot.data = new uint8_t[slot.size]();
}

void free_buffer(libusb_device_handle* handle, TransferQueue::Slot& slot) {
    if (slot.device_memory)
        libusb_dev_mem_free(handle, slot.data, slot.size);
    else
        delete[] slot.data;
    slot.data = nullptr;
}

} // namespace

void wait_for_events(libusb_context* context, int timeout_ms) {
    timeval timeout{};
    timeout.tv_sec = timeout_ms / 1000;
    // tv_usec is long on Windows and suseconds_t elsewhere.
    timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(timeout_ms % 1000) * 1000;
    // An interrupted wait (a signal) just returns early; the caller looks at the
    // stop flag next.
    libusb_handle_events_timeout_completed(context, &timeout, nullptr);
}

void TransferFaults::note_error(uint8_t endpoint, const std::string& text, uint64_t submitted) {
    ++errors_;
    ++unanswered_[endpoint];
    submitted_at_last_error_[endpoint] = submitted;
    if (errors_ <= kNoticeLimit)
        held_.push_back(
            {endpoint, endpoint_text(endpoint) + ": " + text +
                           (errors_ == kNoticeLimit ? " (further errors are only counted)" : "")});
    if (++errors_in_a_row_ >= kErrorsInARowLimit)
        fail(Outcome::TransferError, endpoint_text(endpoint) + ": " +
                                         std::to_string(errors_in_a_row_) +
                                         " transfer errors in a row, the last: " + text);
}

void TransferFaults::data_moved(uint8_t endpoint, uint64_t submitted) {
    errors_in_a_row_ = 0;
    if (unanswered_.empty() && held_.empty())
        return; // the way of every completion but those after an error
    if (const auto last = submitted_at_last_error_.find(endpoint);
        last != submitted_at_last_error_.end() && submitted <= last->second)
        return;
    unanswered_.erase(endpoint);
    const auto released =
        std::stable_partition(held_.begin(), held_.end(),
                              [endpoint](const HeldNotice& n) { return n.endpoint != endpoint; });
    for (auto it = released; it != held_.end(); ++it)
        notices_.push_back(std::move(it->text));
    held_.erase(released, held_.end());
}

void TransferFaults::note_no_device(uint8_t endpoint) {
    ++errors_;
    ++unanswered_[endpoint];
    submitted_at_last_error_[endpoint] = UINT64_MAX;
    fail(Outcome::Disconnected, kDisconnectedDuringRun);
}

uint64_t TransferFaults::errors_unanswered() const {
    uint64_t errors = 0;
    for (const auto& [endpoint, count] : unanswered_)
        errors += count;
    return errors;
}

void TransferFaults::fail(Outcome outcome, const std::string& message, bool counted) {
    if (counted)
        ++errors_;
    // The first failure is the cause; what follows from it (cancelled
    // transfers, a second stall) is not news.
    if (!failure_)
        failure_ = EngineFailure{outcome, message};
}

void TransferFaults::stalled(uint8_t endpoint, usb::UsbStack stack) {
    if (!stalled_)
        stalled_ = endpoint;
    fail(Outcome::Stall, endpoint_text(endpoint) + " " + usb::stall_words(stack));
}

std::vector<std::string> TransferFaults::take_notices() {
    std::vector<std::string> notices;
    notices.swap(notices_);
    return notices;
}

std::vector<std::string> TransferFaults::take_held_notices() {
    std::vector<std::string> notices;
    for (HeldNotice& held : held_)
        notices.push_back(std::move(held.text));
    held_.clear();
    return notices;
}

std::optional<StallRecovery> recover_stalled(const TransferFaults& faults,
                                             const TransferQueue& writes,
                                             const TransferQueue& reads) {
    const std::optional<uint8_t> endpoint = faults.stalled_endpoint();
    if (!endpoint)
        return std::nullopt;
    return (*endpoint == writes.endpoint() ? writes : reads).recover_from_stall();
}

QueueSettings QueueSettings::for_endpoint(libusb_device_handle* handle,
                                          const usb::EndpointInfo& endpoint) {
    QueueSettings queue;
    queue.handle = handle;
    queue.endpoint = endpoint.address;
    queue.interface_number = endpoint.location.interface_number;
    queue.alt_setting = endpoint.location.alt_setting;
    queue.transfer_type = endpoint.type;
    queue.max_packet_size = std::max(1u, endpoint.payload_per_interval);
    queue.transfer_size = queue.max_packet_size;
    return queue;
}

TransferQueue::TransferQueue(const QueueSettings& settings, TransferFaults& faults,
                             Completion completion)
    : settings_(settings), faults_(faults), completion_(std::move(completion)),
      slots_(settings.depth), lengths_(settings.vary_seed) {
    const bool iso = settings_.transfer_type == usb::TransferType::Isochronous;
    const int length = static_cast<int>(settings_.transfer_size);
    std::optional<bool> device_memory_backed;
    const bool one_buffer = settings_.one_buffer && !(settings_.endpoint & LIBUSB_ENDPOINT_IN);
    for (Slot& slot : slots_) {
        slot.queue = this;
        slot.size = settings_.transfer_size;
        slot.length = slot.size;
        if (one_buffer && &slot != &slots_.front()) {
            slot.data = slots_.front().data;
            slot.device_memory = slots_.front().device_memory;
            slot.borrowed = true;
        } else {
            allocate_buffer(settings_.handle, slot, device_memory_backed);
        }
        slot.transfer = libusb_alloc_transfer(iso ? static_cast<int>(settings_.iso_packets) : 0);
        if (!slot.transfer)
            continue; // allocated() reports it
        // No libusb time-out: a transfer that never ends is caught by the run's
        // two-second watch, which can say what it means for this direction.
        if (iso) {
            libusb_fill_iso_transfer(slot.transfer, settings_.handle, settings_.endpoint, slot.data,
                                     length, static_cast<int>(settings_.iso_packets), &on_complete,
                                     &slot, 0);
            libusb_set_iso_packet_lengths(slot.transfer, settings_.iso_packet_size);
        } else if (settings_.transfer_type == usb::TransferType::Interrupt) {
            libusb_fill_interrupt_transfer(slot.transfer, settings_.handle, settings_.endpoint,
                                           slot.data, length, &on_complete, &slot, 0);
        } else {
            libusb_fill_bulk_transfer(slot.transfer, settings_.handle, settings_.endpoint,
                                      slot.data, length, &on_complete, &slot, 0);
        }
        // libusb sends the zero-length packet only after a write of whole packets.
        if (settings_.zero_packet && !(settings_.endpoint & LIBUSB_ENDPOINT_IN))
            slot.transfer->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
    }
}

TransferQueue::~TransferQueue() {
    // A transfer that never came back after being cancelled stays allocated,
    // and so does its buffer: libusb may still use them.
    const bool shared_in_flight = std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) {
        return slot.borrowed && slot.in_flight;
    });
    for (Slot& slot : slots_) {
        if (slot.in_flight)
            continue;
        if (slot.transfer)
            libusb_free_transfer(slot.transfer);
        if (!slot.borrowed && !(shared_in_flight && &slot == &slots_.front()))
            free_buffer(settings_.handle, slot);
    }
}

bool TransferQueue::allocated() {
    for (const Slot& slot : slots_) {
        if (!slot.transfer) {
            faults_.fail(Outcome::TransferError, "cannot allocate a transfer");
            return false;
        }
    }
    return true;
}

size_t TransferQueue::next_length() {
    const size_t size = settings_.transfer_size;
    if (!settings_.vary || size == 0)
        return size;
    const size_t packet = std::max(1u, settings_.max_packet_size);
    const size_t whole = std::max<size_t>(1, size / packet);
    const auto draw = [this](size_t low, size_t high) {
        return std::uniform_int_distribution<size_t>(low, high)(lengths_);
    };
    // A read of part of a packet would overflow when the device sends a full one.
    if (settings_.endpoint & LIBUSB_ENDPOINT_IN)
        return std::min(size, draw(1, whole) * packet);
    // A quarter whole packets (where a zero-length packet may be needed), a
    // quarter shorter than one packet, the rest anything up to the size.
    switch (draw(0, 3)) {
    case 0:
        return std::min(size, draw(1, whole) * packet);
    case 1:
        return draw(1, std::max<size_t>(1, std::min(size, packet - 1)));
    default:
        return draw(1, size);
    }
}

bool TransferQueue::submit(Slot& slot) {
    if (settings_.endpoint & LIBUSB_ENDPOINT_IN)
        slot.length = next_length();
    if (settings_.transfer_type != usb::TransferType::Isochronous)
        slot.transfer->length = static_cast<int>(slot.length);
    const int rc = libusb_submit_transfer(slot.transfer);
    if (rc == 0) {
        slot.submitted = ++submissions_;
        slot.in_flight = true;
        ++in_flight_;
        return true;
    }
    const std::string refused = "cannot submit a transfer to " + endpoint_text(settings_.endpoint) +
                                ": " + libusb_strerror(rc);
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        faults_.note_no_device(settings_.endpoint);
    else if (rc == LIBUSB_ERROR_NO_MEM)
        faults_.fail(Outcome::TransferError,
                     refused + " (the transfers in flight need more memory than the system "
                               "allows for USB; use a smaller --size or --depth)");
    else
        faults_.fail(Outcome::TransferError, refused);
    return false;
}

// Newest first: a transfer cancelled while a newer one is still queued
// behind it would let the newer one start, so a write stream would go on
// past a gap and a read stream could complete out of order. This way the
// stream stops at one place, the oldest transfer that was still moving.
void TransferQueue::cancel() {
    std::vector<Slot*> moving;
    for (Slot& slot : slots_) {
        if (slot.in_flight)
            moving.push_back(&slot);
    }
    std::sort(moving.begin(), moving.end(),
              [](const Slot* a, const Slot* b) { return a->submitted > b->submitted; });
    for (Slot* slot : moving)
        libusb_cancel_transfer(slot->transfer);
}

StallRecovery TransferQueue::recover_from_stall() const {
    StallRecovery recovery;
    recovery.interface_number = settings_.interface_number;
    // A device that refuses a packet has often taken the packets after it into
    // its buffers before its halt took effect; cleared, it would meet the next
    // run with them. Selecting the setting again makes the firmware start the
    // interface afresh (and resets halts and toggles on both sides). A device
    // may stall it when the interface has one setting: the kernel then resets
    // its own side, and the clear below still reaches the device.
    if ((settings_.endpoint & LIBUSB_ENDPOINT_IN) == 0)
        recovery.reselected = libusb_set_interface_alt_setting(
            settings_.handle, settings_.interface_number, settings_.alt_setting);
    recovery.cleared = usb::clear_halt(settings_.handle, settings_.endpoint);
    return recovery;
}

bool TransferQueue::may_go_on(const Slot& slot) {
    switch (slot.transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return !faults_.failure();
    case LIBUSB_TRANSFER_STALL:
        faults_.stalled(settings_.endpoint, settings_.stack);
        return false;
    case LIBUSB_TRANSFER_NO_DEVICE:
        faults_.note_no_device(settings_.endpoint);
        return false;
    default:
        // An isochronous transfer that failed lost its packets, which its
        // owner counts as such: the stream goes on, as it does on the bus.
        if (settings_.transfer_type != usb::TransferType::Isochronous)
            faults_.note_error(settings_.endpoint, usb::transfer_status_text(slot.transfer->status),
                               submissions_);
        return !faults_.failure();
    }
}

TransferQueue::Received TransferQueue::received(const Slot& slot) const {
    Received received;
    if (slot.transfer->actual_length <= 0 || slot.transfer->status == LIBUSB_TRANSFER_NO_DEVICE)
        return received;
    const auto reported = static_cast<size_t>(slot.transfer->actual_length);
    if (reported > slot.length) {
        received.overcount = "the device reported " + std::to_string(reported) + " bytes for a " +
                             std::to_string(slot.length) +
                             "-byte transfer, more than it could have moved (a fault of the "
                             "device or the host controller); none of that transfer is counted";
        return received;
    }
    received.size = reported;
    return received;
}

void TransferQueue::fail_on_overcount(const std::string& overcount) {
    faults_.fail(Outcome::TransferError, endpoint_text(settings_.endpoint) + ": " + overcount,
                 true);
}

std::optional<size_t> TransferQueue::take_read(const Slot& slot, uint64_t& counted) {
    const Received read = received(slot);
    if (read.overcount) {
        fail_on_overcount(*read.overcount);
        return std::nullopt;
    }
    counted += read.size;
    if (read.size > 0)
        moved_data(slot);
    return read.size;
}

void LIBUSB_CALL TransferQueue::on_complete(libusb_transfer* transfer) {
    Slot& slot = *static_cast<Slot*>(transfer->user_data);
    slot.in_flight = false;
    --slot.queue->in_flight_;
    slot.queue->completion_(slot);
}

} // namespace pipegauge
