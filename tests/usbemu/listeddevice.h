// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Finding an emulated device in libusb's list, for the emulator's own tests,
// through the USB core's lookup.
#include "usb/devicelist.h"

#include <cstdint>

// The listed device with `product_id` as a new reference (unref it), or null.
inline libusb_device* find_listed_device(libusb_context* context, uint16_t product_id) {
    for (const usb::DeviceRef& device : usb::list_devices(context)) {
        if (usb::device_descriptor(device.get()).idProduct == product_id)
            return libusb_ref_device(device.get());
    }
    return nullptr;
}
