// SPDX-License-Identifier: GPL-3.0-or-later
// A plain libusb program for the program tests: it runs under `usbemu` as any user
// program would, and reports what libusb said on stdout.
//
//   usbemu_probe loop N          write N bytes to 0x01, read them back from 0x81
//   usbemu_probe read N          read N bytes from 0x81, print the result and count
//   usbemu_probe write N         write N bytes to 0x01, print the result and count
//   usbemu_probe hold            claim interface 0 and exit without releasing it
//   usbemu_probe wait-count N MS wait until N devices of vendor 0x04b4 are listed
// Several commands may follow each other; the first failure ends the run with 1.
#include <libusb.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

libusb_device_handle* open_claimed(libusb_context* ctx) {
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(ctx, 0x04b4, 0x00f0);
    if (!handle) {
        std::printf("cannot open 04b4:00f0\n");
        return nullptr;
    }
    const int claimed = libusb_claim_interface(handle, 0);
    if (claimed != 0) {
        std::printf("%s\n", libusb_error_name(claimed));
        libusb_close(handle);
        return nullptr;
    }
    return handle;
}

size_t count_devices(libusb_context* ctx) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    size_t count = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == 0x04b4)
            ++count;
    }
    libusb_free_device_list(list, 1);
    return count;
}

bool loop(libusb_context* ctx, int size) {
    libusb_device_handle* handle = open_claimed(ctx);
    if (!handle)
        return false;
    std::vector<unsigned char> out(static_cast<size_t>(size)), in(static_cast<size_t>(size));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(i * 31 + 1);
    int moved = 0;
    int result = libusb_bulk_transfer(handle, 0x01, out.data(), size, &moved, 1000);
    if (result == 0)
        result = libusb_bulk_transfer(handle, 0x81, in.data(), size, &moved, 1000);
    const bool same = result == 0 && moved == size && in == out;
    std::printf("%s\n", result != 0 ? libusb_error_name(result) : same ? "ok" : "mismatch");
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    return same;
}

// One bulk transfer of `size` bytes on `endpoint`; prints libusb's result and count.
bool transfer(libusb_context* ctx, unsigned char endpoint, int size) {
    libusb_device_handle* handle = open_claimed(ctx);
    if (!handle)
        return false;
    std::vector<unsigned char> data(static_cast<size_t>(size));
    int moved = 0;
    const int result = libusb_bulk_transfer(handle, endpoint, data.data(), size, &moved, 1000);
    std::printf("%s %d\n", libusb_error_name(result), moved);
    libusb_close(handle);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        std::printf("libusb_init failed\n");
        return 1;
    }
    bool ok = true;
    for (int i = 1; ok && i < argc; ++i) {
        const std::string command = argv[i];
        if (command == "loop" && i + 1 < argc) {
            ok = loop(ctx, std::atoi(argv[++i]));
        } else if (command == "read" && i + 1 < argc) {
            ok = transfer(ctx, 0x81, std::atoi(argv[++i]));
        } else if (command == "write" && i + 1 < argc) {
            ok = transfer(ctx, 0x01, std::atoi(argv[++i]));
        } else if (command == "hold") {
            if (!open_claimed(ctx))
                return 1;
            std::printf("holding\n");
            _exit(0); // as a crashing program would: no release, no close
        } else if (command == "wait-count" && i + 2 < argc) {
            const size_t wanted = std::strtoul(argv[i + 1], nullptr, 10);
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(std::atoi(argv[i + 2]));
            i += 2;
            size_t count = count_devices(ctx);
            while (count != wanted && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                count = count_devices(ctx);
            }
            std::printf("count %zu\n", count);
            ok = count == wanted;
        } else {
            std::fprintf(stderr, "usbemu_probe: bad command %s\n", argv[i]);
            return 2;
        }
    }
    libusb_exit(ctx);
    return ok ? 0 : 1;
}
