// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One emulator for the whole test process: the USB layer keeps one libusb
// context for the process, so scenarios swap devices in and out of a single
// testbed and wait until libusb's list has caught up.
#include "tests/usbemu/usbemu.h"

#include <utility>
#include <vector>

class EmulatedUsb {
public:
    static usbemu::Emulator& emulator();

    // Unplugs every device added so far, plugs in `devices`, and waits until
    // libusb lists exactly them. Returns their ids in the order given.
    static std::vector<usbemu::DeviceId>
    replace_devices(const std::vector<usbemu::DeviceSpec>& devices);

    // Plugs in one more device, keeping the others, and waits until libusb lists it.
    static usbemu::DeviceId plug(const usbemu::DeviceSpec& described);

    // Unplugs one device and waits until libusb no longer lists it.
    static void unplug(usbemu::DeviceId device);

    // Waits until libusb lists `count` devices; false on time-out.
    static bool wait_for_device_count(size_t count, int timeout_ms = 5000);

    // Where a device is plugged in, as libusb reports it: bus and address.
    static std::pair<uint8_t, uint8_t> bus_and_address(usbemu::DeviceId device);

    // Device descriptions for the common scenarios.
    static usbemu::DeviceSpec loopback(uint16_t vid = 0x04b4, uint16_t pid = 0x00f0);
    static usbemu::DeviceSpec with_endpoints(uint16_t vid, uint16_t pid,
                                             std::vector<usbemu::EndpointSpec> endpoints);
};
