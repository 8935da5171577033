// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/devicelist.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace usb {

class DeviceHandle;
class UsbEndpoint;

// One attached device as an enumeration found it. Keeps a libusb reference to
// the device for as long as it lives, so descriptors stay readable (and
// transfers fail cleanly) even after the device is unplugged.
class UsbDevice : public std::enable_shared_from_this<UsbDevice> {
public:
    explicit UsbDevice(DeviceRef device);

    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // Every attached device, in libusb's order. Throws UsbError when libusb cannot
    // be initialised or refuses to list devices.
    static std::vector<std::shared_ptr<UsbDevice>> enumerate();

    uint16_t idVendor() const;  // throws UsbError
    uint16_t idProduct() const; // throws UsbError
    uint8_t bus_number() const;
    uint8_t address() const;

    // Whether libusb still lists this very device: false once it has been
    // unplugged (a board that comes back is another device). True when the
    // list cannot be read, so that what fails next says why.
    bool is_attached() const;

    // Visits every endpoint of every alternate setting of every interface of every
    // configuration, in descriptor order. On a failure the endpoints already
    // visited stand and UsbError is thrown.
    void walk_endpoints(const std::function<void(std::shared_ptr<UsbEndpoint>)>& visit);

    // The device's shared open handle (see UsbContext::open). Throws UsbError.
    std::shared_ptr<DeviceHandle> open_handle();

    libusb_device* raw() const { return device_.get(); }

private:
    DeviceRef device_;
};

} // namespace usb
