// SPDX-License-Identifier: GPL-3.0-or-later
// The plain asynchronous libusb stream on a real device: what user space gets
// through usbfs with nothing of pipegauge's around it.
//
//   libusb_async VENDOR PRODUCT ENDPOINT INTERFACE SIZE DEPTH SECONDS
//
// Reads (an IN endpoint) or writes (OUT) DEPTH transfers of SIZE bytes in
// usbfs's mapped memory, each resubmitted from its callback, for SECONDS.
// Prints "BYTES SECONDS".
#include "bench/pipegauge/asyncstream.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: libusb_async VENDOR PRODUCT ENDPOINT INTERFACE SIZE DEPTH SECONDS\n");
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
    const benchsupport::Moved moved = benchsupport::plain_async_stream(
        context, handle, static_cast<uint8_t>(number(argv[3])), static_cast<int>(number(argv[5])),
        static_cast<unsigned>(number(argv[6])), std::atof(argv[7]), true);
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(moved.bytes), moved.seconds);
    libusb_release_interface(handle, interface);
    libusb_close(handle);
    libusb_exit(context);
    return moved.bytes > 0 ? 0 : 1;
}
