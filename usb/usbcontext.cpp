// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/usbcontext.h"

#include "usb/devicehandle.h"
#include "usb/usberror.h"

#include <libusb.h>

namespace usb {

UsbContext& UsbContext::instance() {
    // Deliberately never destroyed: device objects held by queued signals or by a
    // worker that outlives main() must never meet a freed context.
    static UsbContext* context = new UsbContext;
    return *context;
}

UsbContext::~UsbContext() {
    if (context_)
        libusb_exit(context_);
}

libusb_context* UsbContext::get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!context_) {
        libusb_context* made = nullptr;
        check(libusb_init(&made));
        context_ = made;
    }
    return context_;
}

std::shared_ptr<DeviceHandle> UsbContext::open(libusb_device* device) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A handle keeps its libusb_device referenced, so while an entry is alive its
    // key cannot be reused for another device.
    if (auto existing = handles_[device].lock())
        return existing;
    for (auto it = handles_.begin(); it != handles_.end();)
        it = it->second.expired() ? handles_.erase(it) : std::next(it);
    auto handle = std::make_shared<DeviceHandle>(device);
    handles_[device] = handle;
    return handle;
}

} // namespace usb
