#pragma once

// Finding an emulated device in libusb's list, for the emulator's own tests,
// through the USB core's lookup.
#include "devicelist.h"

#include <cstdint>

// The listed device with `productId` as a new reference (unref it), or null.
inline libusb_device* findListedDevice(libusb_context* context, uint16_t productId) {
    for (const usb::DeviceRef& device : usb::listDevices(context)) {
        if (usb::deviceDescriptor(device.get()).idProduct == productId)
            return libusb_ref_device(device.get());
    }
    return nullptr;
}
