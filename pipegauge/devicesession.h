#pragma once

#include "devicefinder.h"

struct libusb_device_handle;

namespace pipegauge {

// The open device with the endpoint's interface claimed and its alternate setting
// selected. The destructor releases the interface (libusb then gives a detached
// kernel driver its interface back) and closes the device.
class DeviceSession {
public:
    // Throws SetupError with the line for the user.
    DeviceSession(libusb_device* device, const EndpointLocation& location, const std::string& name);
    ~DeviceSession();

    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    libusb_device_handle* handle() const { return handle_; }

    // Releases and closes now; the destructor then has nothing left to do.
    void close();

private:
    void prepare(const EndpointLocation& location, const std::string& name);

    libusb_device_handle* handle_ = nullptr;
    int claimed_interface_ = -1;
};

} // namespace pipegauge
