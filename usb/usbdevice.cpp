#include "usbdevice.h"

#include "descriptors.h"
#include "usbcontext.h"
#include "usbendpoint.h"

namespace usb {

UsbDevice::UsbDevice(DeviceRef device) : device_(std::move(device)) {}

std::vector<std::shared_ptr<UsbDevice>> UsbDevice::enumerate() {
    std::vector<std::shared_ptr<UsbDevice>> devices;
    for (DeviceRef& device : listDevices(UsbContext::instance().get()))
        devices.push_back(std::make_shared<UsbDevice>(std::move(device)));
    return devices;
}

uint16_t UsbDevice::idVendor() const {
    return deviceDescriptor(device_.get()).idVendor;
}

uint16_t UsbDevice::idProduct() const {
    return deviceDescriptor(device_.get()).idProduct;
}

uint8_t UsbDevice::busNumber() const {
    return device_.bus();
}

uint8_t UsbDevice::address() const {
    return device_.address();
}

void UsbDevice::walkEndpoints(const std::function<void(std::shared_ptr<UsbEndpoint>)>& visit) {
    forEachEndpoint(device_.get(), [&](const EndpointInfo& endpoint) {
        visit(std::make_shared<UsbEndpoint>(shared_from_this(), endpoint));
    });
}

std::shared_ptr<DeviceHandle> UsbDevice::openHandle() {
    return UsbContext::instance().open(device_.get());
}

} // namespace usb
