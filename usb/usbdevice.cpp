#include "usbdevice.h"

#include "usbcontext.h"
#include "usbendpoint.h"
#include "usberror.h"

#include <libusb.h>

namespace usb {

namespace {

libusb_device_descriptor deviceDescriptor(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    check(libusb_get_device_descriptor(device, &descriptor));
    return descriptor;
}

struct ConfigDeleter {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};

} // namespace

UsbDevice::UsbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}

UsbDevice::~UsbDevice() {
    libusb_unref_device(device_);
}

std::vector<std::shared_ptr<UsbDevice>> UsbDevice::enumerate() {
    libusb_context* context = UsbContext::instance().get();
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0)
        throw UsbError::fromLibusb(static_cast<int>(count));
    std::vector<std::shared_ptr<UsbDevice>> devices;
    devices.reserve(static_cast<size_t>(count));
    for (ssize_t i = 0; i < count; ++i)
        devices.push_back(std::make_shared<UsbDevice>(list[i]));
    libusb_free_device_list(list, 1);
    return devices;
}

uint16_t UsbDevice::idVendor() const {
    return deviceDescriptor(device_).idVendor;
}

uint16_t UsbDevice::idProduct() const {
    return deviceDescriptor(device_).idProduct;
}

uint8_t UsbDevice::busNumber() const {
    return libusb_get_bus_number(device_);
}

uint8_t UsbDevice::address() const {
    return libusb_get_device_address(device_);
}

void UsbDevice::walkEndpoints(const std::function<void(std::shared_ptr<UsbEndpoint>)>& visit) {
    const libusb_device_descriptor descriptor = deviceDescriptor(device_);
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
        libusb_config_descriptor* raw = nullptr;
        check(libusb_get_config_descriptor(device_, index, &raw));
        std::unique_ptr<libusb_config_descriptor, ConfigDeleter> config(raw);
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                for (int e = 0; e < setting.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                    UsbEndpoint::Location where{config->bConfigurationValue,
                                                setting.bInterfaceNumber,
                                                setting.bAlternateSetting};
                    visit(std::make_shared<UsbEndpoint>(
                        shared_from_this(), where, endpoint.bEndpointAddress,
                        static_cast<TransferType>(endpoint.bmAttributes & 0x03),
                        endpoint.wMaxPacketSize));
                }
            }
        }
    }
}

std::shared_ptr<DeviceHandle> UsbDevice::openHandle() {
    return UsbContext::instance().open(device_);
}

} // namespace usb
