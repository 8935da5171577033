// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/devicelist.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libusb.h>

namespace usb {

// Gathers the devices that arrive and leave, where libusb can tell
// (LIBUSB_CAP_HAS_HOTPLUG). libusb calls back only while someone handles its
// events, so the monitor runs a thread of its own that does. Each event is
// queued here and `notify` is called on that thread: it must only wake the
// receiver, which then takes the queued events on its own thread.
class HotplugMonitor {
public:
    struct Event {
        bool arrived = false; // else: left
        uint16_t vendor_id = 0;
        uint16_t product_id = 0;
        DeviceRef device; // the very device, so a receiver can tell it from others
    };
    using Notify = std::function<void()>;

    // Null where the platform cannot report hotplug events. Throws UsbError
    // when libusb refuses the registration.
    static std::unique_ptr<HotplugMonitor> start(libusb_context* context, Notify notify);

    // The events since the last call, oldest first.
    std::vector<Event> take_events();

    // Stops the thread: no notify call begins after this returns.
    ~HotplugMonitor();

    HotplugMonitor(const HotplugMonitor&) = delete;
    HotplugMonitor& operator=(const HotplugMonitor&) = delete;

private:
    HotplugMonitor(libusb_context* context, Notify notify);

    static int LIBUSB_CALL on_event(libusb_context* context, libusb_device* device,
                                    libusb_hotplug_event event, void* user_data);
    void handle_events();

    libusb_context* context_;
    Notify notify_;
    std::mutex mutex_;
    std::vector<Event> events_;
    libusb_hotplug_callback_handle callback_ = 0;
    std::atomic_bool stopping_{false};
    std::thread thread_;
};

} // namespace usb
