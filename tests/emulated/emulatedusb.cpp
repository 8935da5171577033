// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/emulated/emulatedusb.h"

#include "usb/usbdevice.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <fstream>

namespace {
// Keeps a process-wide list of plugged device ids in step with a single emulator. Each change to
// the devices updates both, then polls libusb until the number it lists equals the list's size. A
// time-out there ends the process through qFatal. A device added directly through emulator() is
// missing from the list, so later waits would expect too few.
std::vector<usbemu::DeviceId>& plugged() {
    static std::vector<usbemu::DeviceId> ids;
    return ids;
}
} // namespace

usbemu::Emulator& EmulatedUsb::emulator() {
    // Destroyed at exit, which unplugs the devices and removes the testbed folder.
    static usbemu::Emulator instance;
    return instance;
}

bool EmulatedUsb::wait_for_device_count(size_t count, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (true) {
        // Checked before the clock, so even a zero time-out gets one look.
        if (usb::UsbDevice::enumerate().size() == count)
            return true;
        if (timer.elapsed() > timeout_ms)
            return false;
        // Keeps Qt events running between polls, so slots of a live window can fire here.
        QTest::qWait(10);
    }
}

std::vector<usbemu::DeviceId>
EmulatedUsb::replace_devices(const std::vector<usbemu::DeviceSpec>& devices) {
    usbemu::Emulator& emu = emulator();
    for (usbemu::DeviceId id : plugged())
        emu.disconnect(id);
    plugged().clear();
    // The wait compares counts only: swapping two devices for two others would match at once, with
    // the old pair still listed.
    if (!wait_for_device_count(0))
        qFatal("libusb still lists unplugged devices");
    for (const auto& described : devices)
        plugged().push_back(emu.add_device(described));
    if (!wait_for_device_count(devices.size()))
        qFatal("libusb does not list the %zu emulated devices", devices.size());
    return plugged();
}

usbemu::DeviceId EmulatedUsb::plug(const usbemu::DeviceSpec& described) {
    plugged().push_back(emulator().add_device(described));
    if (!wait_for_device_count(plugged().size()))
        qFatal("libusb does not list the plugged device");
    return plugged().back();
}

void EmulatedUsb::unplug(usbemu::DeviceId device) {
    auto& ids = plugged();
    auto it = std::find(ids.begin(), ids.end(), device);
    // An unknown or already unplugged id changes nothing and skips the wait.
    if (it == ids.end())
        return;
    // Erased first so that ids.size() is the count to wait for: with three plugged, it waits for
    // two.
    ids.erase(it);
    emulator().disconnect(device);
    if (!wait_for_device_count(ids.size()))
        qFatal("libusb still lists the unplugged device");
}

std::pair<uint8_t, uint8_t> EmulatedUsb::bus_and_address(usbemu::DeviceId device) {
    // The testbed's sysfs attributes are what libusb reads.
    const std::string sysfs = emulator().testbed_directory() + emulator().sysfs_path(device);
    const auto attribute = [&](const char* name) {
        std::ifstream file(sysfs + "/" + name);
        // Read as an int because extracting into a uint8_t takes one character: "12" would give
        // 49, the code of '1'. An unreadable attribute yields 0.
        int value = 0;
        file >> value;
        return static_cast<uint8_t>(value);
    };
    return {attribute("busnum"), attribute("devnum")};
}

usbemu::DeviceSpec EmulatedUsb::loopback(uint16_t vid, uint16_t pid) {
    usbemu::DeviceSpec described = usbemu::DeviceSpec::default_loopback();
    described.vendor_id = vid;
    described.product_id = pid;
    described.record_writes = true; // the consistency tests read back what was written
    return described;
}

usbemu::DeviceSpec EmulatedUsb::with_endpoints(uint16_t vid, uint16_t pid,
                                               std::vector<usbemu::EndpointSpec> endpoints) {
    usbemu::DeviceSpec described;
    described.vendor_id = vid;
    described.product_id = pid;
    usbemu::AltSettingSpec alt;
    alt.endpoints = std::move(endpoints);
    usbemu::InterfaceSpec interface;
    // push_back copies, so each level is filled before it goes into the next.
    interface.alt_settings.push_back(alt);
    usbemu::ConfigSpec config;
    config.interfaces.push_back(interface);
    described.configs.push_back(config);
    return described;
}
