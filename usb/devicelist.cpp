// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/devicelist.h"

#include "usb/usberror.h"

#include <algorithm>
#include <utility>

namespace usb {

// Wraps libusb's reference counting in a value type and builds the device searches on it.
// list_devices turns libusb's raw list into counted references; find_devices and find_device
// filter that result and move out what matches, so the rest are released with the temporary
// vector. A null pointer is a valid empty reference and is never counted.
DeviceRef::DeviceRef(libusb_device* device)
    : device_(device ? libusb_ref_device(device) : nullptr) {}

DeviceRef::~DeviceRef() {
    if (device_)
        libusb_unref_device(device_);
}

DeviceRef::DeviceRef(const DeviceRef& other) : DeviceRef(other.device_) {}

DeviceRef& DeviceRef::operator=(const DeviceRef& other) {
    // The copy takes its reference before the old one is dropped, which keeps self-assignment
    // sound; its destructor then releases the old device.
    DeviceRef copy(other);
    std::swap(device_, copy.device_);
    return *this;
}

DeviceRef::DeviceRef(DeviceRef&& other) noexcept : device_(std::exchange(other.device_, nullptr)) {}

DeviceRef& DeviceRef::operator=(DeviceRef&& other) noexcept {
    // The old device passes to `other` and is released when that object goes.
    std::swap(device_, other.device_);
    return *this;
}

std::vector<DeviceRef> list_devices(libusb_context* context) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0)
        throw UsbError::from_libusb(static_cast<int>(count));
    std::vector<DeviceRef> devices(list, list + count);
    // Drops the list's own references as well, so the vector must have taken its references first.
    libusb_free_device_list(list, 1);
    return devices;
}

libusb_device_descriptor device_descriptor(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    check(libusb_get_device_descriptor(device, &descriptor));
    return descriptor;
}

std::vector<DeviceRef> find_devices(libusb_context* context, uint16_t vendor_id,
                                    uint16_t product_id) {
    std::vector<DeviceRef> matches;
    for (DeviceRef& device : list_devices(context)) {
        libusb_device_descriptor descriptor{};
        // Reads the descriptor directly because device_descriptor would throw and end the search
        // at one unreadable device.
        if (libusb_get_device_descriptor(device.get(), &descriptor) == 0 &&
            descriptor.idVendor == vendor_id && descriptor.idProduct == product_id)
            matches.push_back(std::move(device));
    }
    std::sort(matches.begin(), matches.end(), [](const DeviceRef& a, const DeviceRef& b) {
        return std::make_pair(a.bus(), a.address()) < std::make_pair(b.bus(), b.address());
    });
    return matches;
}

DeviceRef find_device(libusb_context* context, uint8_t bus, uint8_t address) {
    for (DeviceRef& device : list_devices(context)) {
        if (device.bus() == bus && device.address() == address)
            return std::move(device);
    }
    return {};
}

} // namespace usb
