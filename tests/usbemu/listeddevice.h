#pragma once

// Finding an emulated device in libusb's list, for the emulator's own tests.
#include <libusb.h>

#include <cstdint>

// The listed device with `productId` as a new reference (unref it), or null.
inline libusb_device* findListedDevice(libusb_context* context, uint16_t productId) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idProduct == productId)
            found = libusb_ref_device(list[i]);
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return found;
}
