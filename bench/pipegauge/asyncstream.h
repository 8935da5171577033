// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The plain asynchronous stream a libusb user writes first: `depth` transfers
// of `size` bytes on one endpoint, each resubmitted from its own callback,
// nothing counted but the bytes. Beside pipegauge it shows what pipegauge
// itself costs: on the emulator it is the ceiling of a direction, on the
// kernel bench the best user space does through usbfs.
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace benchsupport {

struct Moved {
    uint64_t bytes = 0;
    double seconds = 0;
};

struct AsyncStream {
    uint64_t bytes = 0;
    int in_flight = 0;
    bool stopping = false;

    static void LIBUSB_CALL done(libusb_transfer* transfer) {
        auto* stream = static_cast<AsyncStream*>(transfer->user_data);
        stream->bytes += uint64_t(transfer->actual_length);
        if (stream->stopping || transfer->status != LIBUSB_TRANSFER_COMPLETED ||
            libusb_submit_transfer(transfer) != 0)
            --stream->in_flight;
    }
};

// Moves data for `seconds` and says how much, and in how long from the first
// submission. With `device_memory` the buffers are usbfs's own mapped memory
// where the kernel gives it, as pipegauge's are.
inline Moved plain_async_stream(libusb_context* context, libusb_device_handle* handle,
                                uint8_t endpoint, int size, unsigned depth, double seconds,
                                bool device_memory) {
    using Clock = std::chrono::steady_clock;
    AsyncStream stream;
    std::vector<libusb_transfer*> transfers;
    std::vector<std::vector<uint8_t>> plain;
    std::vector<uint8_t*> mapped;
    for (unsigned i = 0; i < depth; ++i) {
        uint8_t* buffer = device_memory ? libusb_dev_mem_alloc(handle, size_t(size)) : nullptr;
        if (buffer)
            mapped.push_back(buffer);
        else
            buffer = plain.emplace_back(size_t(size), uint8_t(0x5a)).data();
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer, size, &AsyncStream::done,
                                  &stream, 0);
        transfers.push_back(transfer);
    }
    const auto start = Clock::now();
    for (libusb_transfer* transfer : transfers) {
        if (libusb_submit_transfer(transfer) == 0)
            ++stream.in_flight;
    }
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && stream.in_flight > 0) {
        timeval timeout{0, 50'000};
        libusb_handle_events_timeout_completed(context, &timeout, nullptr);
    }
    const Moved moved{stream.bytes, std::chrono::duration<double>(Clock::now() - start).count()};
    stream.stopping = true;
    for (libusb_transfer* transfer : transfers)
        libusb_cancel_transfer(transfer);
    while (stream.in_flight > 0) {
        timeval timeout{0, 50'000};
        libusb_handle_events_timeout_completed(context, &timeout, nullptr);
    }
    for (libusb_transfer* transfer : transfers)
        libusb_free_transfer(transfer);
    for (uint8_t* buffer : mapped)
        libusb_dev_mem_free(handle, buffer, size_t(size));
    return moved;
}

} // namespace benchsupport
