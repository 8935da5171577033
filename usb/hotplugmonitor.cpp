// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/hotplugmonitor.h"

#include "usb/usberror.h"

#include <utility>

namespace usb {

namespace {

// How long one wait for events may last: bounds how late a stop is noticed
// should the wake-up on deregistration be missed.
constexpr long kEventWaitUs = 200L * 1000;

} // namespace

std::unique_ptr<HotplugMonitor> HotplugMonitor::start(libusb_context* context, Notify notify) {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        return nullptr;
    std::unique_ptr<HotplugMonitor> monitor(new HotplugMonitor(context, std::move(notify)));
    check(libusb_hotplug_register_callback(
        context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &HotplugMonitor::on_event, monitor.get(), &monitor->callback_));
    monitor->thread_ = std::thread(&HotplugMonitor::handle_events, monitor.get());
    return monitor;
}

HotplugMonitor::HotplugMonitor(libusb_context* context, Notify notify)
    : context_(context), notify_(std::move(notify)) {}

std::vector<HotplugMonitor::Event> HotplugMonitor::take_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
}

HotplugMonitor::~HotplugMonitor() {
    stopping_ = true;
    if (thread_.joinable()) {
        // Deregistering wakes a thread that waits for events; the interrupt
        // covers a wait that began before the flag was seen.
        libusb_hotplug_deregister_callback(context_, callback_);
        libusb_interrupt_event_handler(context_);
        thread_.join();
    }
}

void HotplugMonitor::handle_events() {
    while (!stopping_) {
        timeval timeout{0, kEventWaitUs};
        libusb_handle_events_timeout_completed(context_, &timeout, nullptr);
    }
}

int LIBUSB_CALL HotplugMonitor::on_event(libusb_context*, libusb_device* device,
                                         libusb_hotplug_event event, void* user_data) {
    auto* monitor = static_cast<HotplugMonitor*>(user_data);
    if (monitor->stopping_)
        return 0;
    Event reported;
    reported.arrived = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
    // The descriptor is cached, so it reads even for a device that has left.
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) == 0) {
        reported.vendor_id = descriptor.idVendor;
        reported.product_id = descriptor.idProduct;
    }
    reported.device = DeviceRef(device);
    {
        std::lock_guard<std::mutex> lock(monitor->mutex_);
        monitor->events_.push_back(std::move(reported));
    }
    monitor->notify_();
    return 0; // stay registered
}

} // namespace usb
