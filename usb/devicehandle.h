// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/claimedinterface.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace usb {

// One open device, shared by every endpoint object of that device. It claims
// interfaces on demand and releases them when the last endpoint lets go.
class DeviceHandle {
public:
    explicit DeviceHandle(libusb_device* device); // throws UsbError

    libusb_device_handle* get() const { return device_.get(); }

    // Claims the interface an endpoint lives on, in the endpoint's setting, unless
    // it is claimed in that setting already. Throws UsbError.
    void prepare(const EndpointLocation& location);

private:
    std::mutex mutex_;
    OpenDevice device_;
    // Declared after the device: released before it is closed.
    std::map<uint8_t, std::unique_ptr<ClaimedInterface>> claimed_; // by interface number
};

} // namespace usb
