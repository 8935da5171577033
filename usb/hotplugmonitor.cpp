// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/hotplugmonitor.h"

#include "usb/usberror.h"

#include <algorithm>
#include <utility>

namespace usb {

namespace {

// How long one wait for events may last: bounds how late a stop is noticed
// should the wake-up on deregistration be missed.
constexpr long kEventWaitUs = 200L * 1000;

HotplugMonitor::Event event_for(const DeviceRef& device, bool arrived) {
    HotplugMonitor::Event event;
    event.arrived = arrived;
    // The descriptor is cached, so it reads even for a device that has left.
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device.get(), &descriptor) == 0) {
        event.vendor_id = descriptor.idVendor;
        event.product_id = descriptor.idProduct;
    }
    event.device = device;
    return event;
}

bool listed_in(const std::vector<DeviceRef>& list, const DeviceRef& device) {
    return std::any_of(list.begin(), list.end(),
                       [&](const DeviceRef& listed) { return listed.get() == device.get(); });
}

} // namespace

HotplugMonitor::Source HotplugMonitor::choose_source(bool libusb_has_hotplug, bool polling_asked) {
    return libusb_has_hotplug && !polling_asked ? Source::HotplugEvents : Source::ListPolling;
}

std::vector<HotplugMonitor::Event>
HotplugMonitor::list_changes(const std::vector<DeviceRef>& before,
                             const std::vector<DeviceRef>& after) {
    std::vector<Event> changes;
    for (const DeviceRef& device : before) {
        if (!listed_in(after, device))
            changes.push_back(event_for(device, false));
    }
    for (const DeviceRef& device : after) {
        if (!listed_in(before, device))
            changes.push_back(event_for(device, true));
    }
    return changes;
}

std::unique_ptr<HotplugMonitor> HotplugMonitor::start(libusb_context* context, Notify notify,
                                                      bool polling_asked) {
    Source source =
        choose_source(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0, polling_asked);
    std::unique_ptr<HotplugMonitor> monitor(new HotplugMonitor(context, std::move(notify), source));
    if (source == Source::HotplugEvents) {
        const int rc = libusb_hotplug_register_callback(
            context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &HotplugMonitor::on_event, monitor.get(),
            &monitor->callback_);
        if (rc == LIBUSB_ERROR_NOT_SUPPORTED)
            monitor->source_ = Source::ListPolling;
        else
            check(rc);
    }
    if (monitor->source_ == Source::HotplugEvents) {
        monitor->thread_ = std::thread(&HotplugMonitor::handle_events, monitor.get());
        return monitor;
    }
    // The first look is taken here, before the caller goes on, so that what
    // leaves after the caller's own enumeration is a departure. It reports
    // every device as arriving: the receiver already lists those it
    // enumerated itself, and learns of any that came in between.
    try {
        monitor->known_ = list_devices(context);
    } catch (const UsbError&) {
        // The thread's first look tries again.
    }
    monitor->report(list_changes({}, monitor->known_));
    monitor->thread_ = std::thread(&HotplugMonitor::poll_device_list, monitor.get());
    return monitor;
}

HotplugMonitor::HotplugMonitor(libusb_context* context, Notify notify, Source source)
    : context_(context), notify_(std::move(notify)), source_(source) {}

std::vector<HotplugMonitor::Event> HotplugMonitor::take_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
}

HotplugMonitor::~HotplugMonitor() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stopping_ = true;
    }
    stop_wanted_.notify_all();
    if (!thread_.joinable())
        return;
    if (source_ == Source::HotplugEvents) {
        // Deregistering wakes a thread that waits for events; the interrupt
        // covers a wait that began before the flag was seen.
        libusb_hotplug_deregister_callback(context_, callback_);
        libusb_interrupt_event_handler(context_);
    }
    thread_.join();
}

void HotplugMonitor::handle_events() {
    while (!stopping_) {
        timeval timeout{0, kEventWaitUs};
        libusb_handle_events_timeout_completed(context_, &timeout, nullptr);
    }
}

void HotplugMonitor::poll_device_list() {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    while (!stop_wanted_.wait_for(lock, kPollInterval, [this] { return stopping_.load(); })) {
        lock.unlock();
        try {
            std::vector<DeviceRef> listed = list_devices(context_);
            report(list_changes(known_, listed));
            known_ = std::move(listed);
        } catch (const UsbError&) {
            // A look that fails changes nothing; the next one tries again.
        }
        lock.lock();
    }
}

void HotplugMonitor::report(std::vector<Event> events) {
    if (events.empty() || stopping_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Event& event : events)
            events_.push_back(std::move(event));
    }
    notify_();
}

int LIBUSB_CALL HotplugMonitor::on_event(libusb_context*, libusb_device* device,
                                         libusb_hotplug_event event, void* user_data) {
    auto* monitor = static_cast<HotplugMonitor*>(user_data);
    if (monitor->stopping_)
        return 0;
    monitor->report({event_for(DeviceRef(device), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)});
    return 0; // stay registered
}

} // namespace usb
