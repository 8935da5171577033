// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <map>
#include <memory>
#include <mutex>

struct libusb_context;
struct libusb_device;

namespace usb {

class DeviceHandle;

// The process's one libusb context, made on first use. If libusb_init fails the
// failure is reported to that caller and the next call tries again.
//
// It also remembers the open handle of each physical device, so that every
// endpoint of one device (from any enumeration) shares one handle and one set of
// claimed interfaces instead of fighting over them.
class UsbContext {
public:
    static UsbContext& instance();

    // The libusb context; throws UsbError when libusb cannot be initialised.
    libusb_context* get();

    // The shared open handle of `device`, opened now if nobody holds one.
    std::shared_ptr<DeviceHandle> open(libusb_device* device);

    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;

private:
    UsbContext() = default;
    ~UsbContext();

    std::mutex mutex_;
    libusb_context* context_ = nullptr;
    std::map<libusb_device*, std::weak_ptr<DeviceHandle>> handles_;
};

} // namespace usb
