// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

#include <libusb.h>

namespace usb {

// One counted libusb reference to a device. Copies share the device; the last
// one lets it go.
class DeviceRef {
public:
    DeviceRef() = default;
    explicit DeviceRef(libusb_device* device); // takes a reference of its own
    ~DeviceRef();
    DeviceRef(const DeviceRef& other);
    DeviceRef& operator=(const DeviceRef& other);
    DeviceRef(DeviceRef&& other) noexcept;
    DeviceRef& operator=(DeviceRef&& other) noexcept;

    libusb_device* get() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }
    uint8_t bus() const { return libusb_get_bus_number(device_); }
    uint8_t address() const { return libusb_get_device_address(device_); }

private:
    libusb_device* device_ = nullptr;
};

// Every attached device, in libusb's order. Throws UsbError.
std::vector<DeviceRef> list_devices(libusb_context* context);

// The device descriptor (libusb keeps it cached). Throws UsbError.
libusb_device_descriptor device_descriptor(libusb_device* device);

// The attached devices with these IDs, ordered by bus and address so that
// repeated runs find them in the same order. A device whose descriptor cannot
// be read does not match. Throws UsbError when the list cannot be read.
std::vector<DeviceRef> find_devices(libusb_context* context, uint16_t vendor_id,
                                    uint16_t product_id);

// The attached device at this bus and address, or an empty reference.
DeviceRef find_device(libusb_context* context, uint8_t bus, uint8_t address);

} // namespace usb
