// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/devicelist.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libusb.h>

namespace usb {

// Gathers the devices that arrive and leave. Where libusb can tell
// (LIBUSB_CAP_HAS_HOTPLUG, as on Linux), from its hotplug events: libusb calls
// back only while someone handles its events, so the monitor runs a thread of
// its own that does. Where it cannot (Windows), by looking at the device list
// every `kPollInterval` on that thread and reporting what changed. Each event
// is queued here and `notify` is called on that thread: it must only wake the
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

    enum class Source {
        HotplugEvents,
        ListPolling,
    };
    // A light look: listing is cheap on Linux, and on Windows it walks the
    // system's device tree, which takes milliseconds.
    static constexpr std::chrono::milliseconds kPollInterval{1000};

    // How plugging is followed: by libusb's events where it has them, unless
    // polling is asked for (to run as if it had none).
    static Source choose_source(bool libusb_has_hotplug, bool polling_asked);

    // What changed from one look at the device list to the next: departures
    // first, then arrivals, each in list order. A device is known by its very
    // libusb object, so a board back at the same address is a departure and
    // an arrival.
    static std::vector<Event> list_changes(const std::vector<DeviceRef>& before,
                                           const std::vector<DeviceRef>& after);

    // Starts following plugging by the source `choose_source` picks; a libusb
    // that refuses hotplug events as not supported is polled instead. Throws
    // UsbError when libusb refuses the registration otherwise.
    static std::unique_ptr<HotplugMonitor> start(libusb_context* context, Notify notify,
                                                 bool polling_asked = false);

    Source source() const { return source_; }

    // The events since the last call, oldest first.
    std::vector<Event> take_events();

    // Stops the thread: no notify call begins after this returns.
    ~HotplugMonitor();

    HotplugMonitor(const HotplugMonitor&) = delete;
    HotplugMonitor& operator=(const HotplugMonitor&) = delete;

private:
    HotplugMonitor(libusb_context* context, Notify notify, Source source);

    static int LIBUSB_CALL on_event(libusb_context* context, libusb_device* device,
                                    libusb_hotplug_event event, void* user_data);
    void handle_events();
    void poll_device_list();
    void report(std::vector<Event> events);

    libusb_context* context_;
    Notify notify_;
    Source source_;
    std::mutex mutex_;
    std::vector<Event> events_;
    libusb_hotplug_callback_handle callback_ = 0;
    std::vector<DeviceRef> known_; // the polling's last look
    std::atomic_bool stopping_{false};
    // Wakes a poll that waits for its next look, so that a stop is prompt.
    std::mutex stop_mutex_;
    std::condition_variable stop_wanted_;
    std::thread thread_;
};

} // namespace usb
