// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/devicelist.h"

#include <cstdint>
#include <string>
#include <vector>

#include <libusb.h>

namespace usb {

// What tells one board from another of the same IDs across a reset, when its
// bus address changes: where it is plugged in (the bus and the ports from the
// root hub down), and its serial number where it has one.
struct DeviceIdentity {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t bus = 0;
    std::vector<uint8_t> ports; // empty where the platform cannot say
    std::string serial;         // empty when the device has none, or it cannot be read

    // "1-2.4", as Linux names the place in sysfs.
    std::string port_path() const;
};

// The identity of an attached device; `handle`, when open, lets the serial
// number be read.
DeviceIdentity identity_of(libusb_device* device, libusb_device_handle* handle);

// Tells its owner that a device with these IDs arrived, where libusb can
// (LIBUSB_CAP_HAS_HOTPLUG). libusb calls back while the owner handles events on
// its own thread, so nothing here needs a lock.
class ArrivalWatch {
public:
    ArrivalWatch(libusb_context* context, uint16_t vendor_id, uint16_t product_id);
    ~ArrivalWatch();
    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;

    // False where the platform cannot report arrivals: the owner polls.
    bool active() const { return active_; }
    // True once for the arrivals since the last call.
    bool take_arrival();

private:
    static int LIBUSB_CALL on_arrival(libusb_context* context, libusb_device* device,
                                      libusb_hotplug_event event, void* user_data);

    libusb_context* context_;
    libusb_hotplug_callback_handle callback_ = 0;
    bool active_ = false;
    bool arrived_ = false;
};

} // namespace usb
