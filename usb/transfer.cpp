// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/transfer.h"

#include "usb/claimedinterface.h"

#include <chrono>
#include <vector>

namespace usb {

int bulk_or_interrupt_transfer(libusb_device_handle* handle, uint8_t endpoint, TransferType type,
                               unsigned char* data, int length, int* transferred,
                               unsigned timeout_ms) {
    if (type == TransferType::Interrupt)
        return libusb_interrupt_transfer(handle, endpoint, data, length, transferred, timeout_ms);
    return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout_ms);
}

StaleInput discard_stale_input(libusb_device_handle* handle, uint8_t endpoint, TransferType type,
                               unsigned read_size, OnStaleHalt on_halt,
                               const std::function<bool()>& stop_requested,
                               const StaleInputLimits& limits) {
    using Clock = std::chrono::steady_clock;
    std::vector<unsigned char> buffer(read_size);
    const int length = static_cast<int>(buffer.size());
    StaleInput found;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.max_ms);
    while (found.discarded < limits.max_bytes && Clock::now() < deadline && !stop_requested()) {
        int got = 0;
        const int rc = bulk_or_interrupt_transfer(handle, endpoint, type, buffer.data(), length,
                                                  &got, limits.read_timeout_ms);
        if (rc == LIBUSB_ERROR_PIPE) {
            const bool first = !found.halted;
            found.halted = true;
            if (on_halt == OnStaleHalt::Stop)
                break;
            clear_halt(handle, endpoint);
            if (first)
                continue;
            break;
        }
        // libusb passes on the device's count unchecked: a larger one than the
        // buffer is made up, and nothing it says can be counted.
        if (got < 0 || got > length)
            break;
        // A time-out with data is a read that ended early; with none, the
        // empty endpoint. Any other failure is the run's to meet.
        if ((rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) || got == 0)
            break;
        found.discarded += static_cast<uint64_t>(got);
    }
    return found;
}

} // namespace usb
