// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/usbdevice.h"

#include "usb/descriptors.h"
#include "usb/usbcontext.h"
#include "usb/usbendpoint.h"

#include <algorithm>

namespace usb {

// Presents an attached device as a shared object over one DeviceRef. enumerate wraps each listed
// device, the getters read through the reference, and walk_endpoints hands out endpoints that
// share ownership of their device. Opening goes through the process-wide UsbContext, so objects
// from separate enumerations can share a handle.
UsbDevice::UsbDevice(DeviceRef device) : device_(std::move(device)) {}

std::vector<std::shared_ptr<UsbDevice>> UsbDevice::enumerate() {
    std::vector<std::shared_ptr<UsbDevice>> devices;
    for (DeviceRef& device : list_devices(UsbContext::instance().get()))
        devices.push_back(std::make_shared<UsbDevice>(std::move(device)));
    return devices;
}

uint16_t UsbDevice::idVendor() const {
    return device_descriptor(device_.get()).idVendor;
}

uint16_t UsbDevice::idProduct() const {
    return device_descriptor(device_.get()).idProduct;
}

uint8_t UsbDevice::bus_number() const {
    return device_.bus();
}

uint8_t UsbDevice::address() const {
    return device_.address();
}

bool UsbDevice::is_attached() const {
    std::vector<DeviceRef> listed;
    try {
        listed = list_devices(UsbContext::instance().get());
    } catch (const std::exception&) {
        return true;
    }
    // Comparing pointers is enough: the reference held here keeps libusb from freeing the device
    // and reusing its address for another.
    return std::any_of(listed.begin(), listed.end(),
                       [this](const DeviceRef& device) { return device.get() == device_.get(); });
}

void UsbDevice::walk_endpoints(const std::function<void(std::shared_ptr<UsbEndpoint>)>& visit) {
    for_each_endpoint(device_.get(), [&](const EndpointInfo& endpoint) {
        // shared_from_this needs this object to be owned by a shared_ptr already, as those from
        // enumerate are.
        visit(std::make_shared<UsbEndpoint>(shared_from_this(), endpoint));
    });
}

std::shared_ptr<DeviceHandle> UsbDevice::open_handle() {
    return UsbContext::instance().open(device_.get());
}

} // namespace usb
