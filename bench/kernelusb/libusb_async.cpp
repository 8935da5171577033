// SPDX-License-Identifier: GPL-3.0-or-later
// The plain asynchronous libusb program on a real device: what user space gets
// through usbfs with nothing of pipegauge's around it.
//
//   libusb_async VENDOR PRODUCT ENDPOINT INTERFACE SIZE DEPTH SECONDS
//   libusb_async VENDOR PRODUCT OUT_ENDPOINT INTERFACE SIZE 1 SECONDS IN_ENDPOINT
//
// The first form reads (an IN endpoint) or writes (OUT) DEPTH transfers of
// SIZE bytes in usbfs's mapped memory, each resubmitted from its callback, for
// SECONDS, and prints "BYTES SECONDS". The second times round trips through a
// loopback one at a time as pipegauge's latency mode does: the read of the
// echo is queued first, then the write of SIZE bytes goes, and the round trip
// runs from the write's submission to the completion of the read that brought
// the last byte back. It prints "ROUND_TRIPS SECONDS", then each round trip's
// time in nanoseconds on a line of its own, after the run.
#include "bench/pipegauge/asyncstream.h"

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct RoundTrips {
    libusb_transfer* write = nullptr;
    libusb_transfer* read = nullptr;
    int size = 0;
    int echoed = 0;
    bool write_done = false;
    bool failed = false;
    int in_flight = 0;
    Clock::time_point sent_at;
    Clock::time_point echoed_at;
    std::vector<int64_t> nanoseconds;

    bool submit(libusb_transfer* transfer) {
        if (libusb_submit_transfer(transfer) != 0) {
            failed = true;
            return false;
        }
        ++in_flight;
        return true;
    }

    void start() {
        echoed = 0;
        write_done = false;
        if (!submit(read))
            return;
        sent_at = Clock::now();
        submit(write);
    }

    // Both halves are back: the round trip is timed and the next one goes.
    void end_if_done(bool go_on) {
        if (!write_done || echoed < size)
            return;
        nanoseconds.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(echoed_at - sent_at).count());
        if (go_on)
            start();
    }

    static void LIBUSB_CALL written(libusb_transfer* transfer) {
        auto* trips = static_cast<RoundTrips*>(transfer->user_data);
        --trips->in_flight;
        if (transfer->status != LIBUSB_TRANSFER_COMPLETED ||
            transfer->actual_length != trips->size) {
            trips->failed = true;
            return;
        }
        trips->write_done = true;
        trips->end_if_done(!trips->stopping);
    }

    static void LIBUSB_CALL echoed_back(libusb_transfer* transfer) {
        const auto now = Clock::now();
        auto* trips = static_cast<RoundTrips*>(transfer->user_data);
        --trips->in_flight;
        if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
            trips->failed = true;
            return;
        }
        trips->echoed += transfer->actual_length;
        trips->echoed_at = now;
        if (trips->echoed < trips->size) {
            trips->submit(transfer);
            return;
        }
        trips->end_if_done(!trips->stopping);
    }

    bool stopping = false;
};

int round_trips(libusb_context* context, libusb_device_handle* handle, uint8_t out_endpoint,
                uint8_t in_endpoint, int size, double seconds) {
    RoundTrips trips;
    trips.size = size;
    trips.nanoseconds.reserve(1u << 20);
    std::vector<uint8_t> out(static_cast<size_t>(size), uint8_t{0x5a});
    std::vector<uint8_t> in(static_cast<size_t>(size));
    trips.write = libusb_alloc_transfer(0);
    trips.read = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(trips.write, handle, out_endpoint, out.data(), size,
                              &RoundTrips::written, &trips, 0);
    libusb_fill_bulk_transfer(trips.read, handle, in_endpoint, in.data(), size,
                              &RoundTrips::echoed_back, &trips, 0);
    const auto start = Clock::now();
    trips.start();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && !trips.failed) {
        timeval timeout{0, 50'000};
        libusb_handle_events_timeout_completed(context, &timeout, nullptr);
    }
    trips.stopping = true;
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    libusb_cancel_transfer(trips.write);
    libusb_cancel_transfer(trips.read);
    while (trips.in_flight > 0) {
        timeval timeout{0, 50'000};
        libusb_handle_events_timeout_completed(context, &timeout, nullptr);
    }
    libusb_free_transfer(trips.write);
    libusb_free_transfer(trips.read);
    std::printf("%zu %.6f\n", trips.nanoseconds.size(), took);
    for (const int64_t ns : trips.nanoseconds)
        std::printf("%lld\n", static_cast<long long>(ns));
    if (trips.failed && trips.nanoseconds.empty())
        std::fprintf(stderr, "libusb_async: the round trips failed\n");
    return trips.nanoseconds.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 9) {
        std::fprintf(stderr, "usage: libusb_async VENDOR PRODUCT ENDPOINT INTERFACE SIZE DEPTH "
                             "SECONDS [IN_ENDPOINT]\n");
        return 2;
    }
    const auto number = [](const char* text) { return std::strtol(text, nullptr, 0); };
    libusb_context* context = nullptr;
    if (const int rc = libusb_init(&context); rc != 0) {
        std::fprintf(stderr, "libusb_async: %s\n", libusb_strerror(rc));
        return 1;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(
        context, static_cast<uint16_t>(number(argv[1])), static_cast<uint16_t>(number(argv[2])));
    const int interface = static_cast<int>(number(argv[4]));
    if (!handle) {
        std::fprintf(stderr, "libusb_async: cannot open %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    if (const int rc = libusb_claim_interface(handle, interface); rc != 0) {
        std::fprintf(stderr, "libusb_async: claiming interface %d: %s\n", interface,
                     libusb_strerror(rc));
        return 1;
    }
    const auto endpoint = static_cast<uint8_t>(number(argv[3]));
    const auto size = static_cast<int>(number(argv[5]));
    int status = 0;
    if (argc == 9) {
        status = round_trips(context, handle, endpoint, static_cast<uint8_t>(number(argv[8])), size,
                             std::atof(argv[7]));
    } else {
        const benchsupport::Moved moved = benchsupport::plain_async_stream(
            context, handle, endpoint, size, static_cast<unsigned>(number(argv[6])),
            std::atof(argv[7]), true);
        std::printf("%llu %.6f\n", static_cast<unsigned long long>(moved.bytes), moved.seconds);
        status = moved.bytes > 0 ? 0 : 1;
    }
    libusb_release_interface(handle, interface);
    libusb_close(handle);
    libusb_exit(context);
    return status;
}
