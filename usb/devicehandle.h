#pragma once

#include <cstdint>
#include <map>
#include <mutex>

struct libusb_device_handle;

namespace usb {

// One open device, shared by every endpoint object of that device. It claims
// interfaces on demand and releases them when the last endpoint lets go.
class DeviceHandle {
public:
    explicit DeviceHandle(libusb_device_handle* handle);
    ~DeviceHandle();

    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    libusb_device_handle* get() const { return handle_; }

    // Makes `configuration` active if it is not, detaches a kernel driver if one is
    // bound, claims `interface_number` and selects `alt_setting`. Each step runs only
    // when the handle is not already in that state. Throws UsbError.
    void prepare(uint8_t configuration, uint8_t interface_number, uint8_t alt_setting);

private:
    std::mutex mutex_;
    libusb_device_handle* handle_;
    std::map<uint8_t, uint8_t> claimed_; // interface number -> selected alternate setting
};

} // namespace usb
