// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/descriptors.h"
#include "usb/transfer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace usb {

class DeviceHandle;
class UsbDevice;

// One endpoint of one alternate setting of one interface. Holds its device, and
// so everything a transfer needs, for as long as it lives.
class UsbEndpoint {
public:
    static constexpr unsigned kDefaultWriteTimeoutMs = 1000;

    UsbEndpoint(std::shared_ptr<UsbDevice> device, const EndpointInfo& info);

    const std::shared_ptr<UsbDevice>& device() const { return device_; }
    const EndpointLocation& location() const { return info_.location; }
    uint8_t bEndpointAddress() const { return info_.address; }
    bool is_in() const { return info_.is_in(); }

    // Sends the whole block. Anything less than the whole block is an error.
    // Throws UsbError.
    void write(const std::vector<uint8_t>& block, unsigned timeout_ms = kDefaultWriteTimeoutMs);

    // Receives at most `max_length` bytes. A time-out after some data arrived
    // returns that data; a time-out with none is an error. Throws UsbError.
    std::vector<uint8_t> read(size_t max_length, unsigned timeout_ms);

    // Empties this IN endpoint of what an earlier run left in it, in reads of
    // `read_size` (see usb::discard_stale_input); a halt it meets is cleared
    // once and the emptying goes on. Throws UsbError when the endpoint cannot
    // be opened and claimed.
    StaleInput discard_stale_input(unsigned read_size, const std::function<bool()>& stop_requested);

    // Lets go of this endpoint's share of the open device. When no endpoint of the
    // device holds one any more, its interfaces are released and it is closed, so
    // another program (the bandwidth tester) can claim them. The next transfer
    // opens and claims again.
    void release();

private:
    // Opens the device (shared) and claims the interface on first use.
    void prepare();
    // One synchronous transfer. A stall clears the endpoint's halt before the
    // error goes up, so that the next transfer finds the endpoint usable again;
    // an error the device's going away caused is LIBUSB_ERROR_NO_DEVICE.
    int transfer(unsigned char* data, int length, int* transferred, unsigned timeout_ms);

    std::shared_ptr<UsbDevice> device_;
    EndpointInfo info_;
    std::mutex handle_mutex_;
    std::shared_ptr<DeviceHandle> handle_;
};

} // namespace usb
