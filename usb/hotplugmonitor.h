#pragma once

#include "devicelist.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include <libusb.h>

namespace usb {

// Reports devices that arrive and leave, where libusb can tell
// (LIBUSB_CAP_HAS_HOTPLUG). libusb calls back only while someone handles its
// events, so the monitor runs a thread of its own that does; the handler runs
// on that thread and must only hand the event on.
class HotplugMonitor {
public:
    struct Event {
        bool arrived = false; // else: left
        uint16_t vendor_id = 0;
        uint16_t product_id = 0;
        DeviceRef device; // the very device, so a receiver can tell it from others
    };
    using Handler = std::function<void(const Event&)>;

    // Null where the platform cannot report hotplug events. Throws UsbError
    // when libusb refuses the registration.
    static std::unique_ptr<HotplugMonitor> start(libusb_context* context, Handler handler);

    // Stops the thread: no handler call begins after this returns.
    ~HotplugMonitor();

    HotplugMonitor(const HotplugMonitor&) = delete;
    HotplugMonitor& operator=(const HotplugMonitor&) = delete;

private:
    HotplugMonitor(libusb_context* context, Handler handler);

    static int LIBUSB_CALL on_event(libusb_context* context, libusb_device* device,
                                    libusb_hotplug_event event, void* user_data);
    void handle_events();

    libusb_context* context_;
    Handler handler_;
    libusb_hotplug_callback_handle callback_ = 0;
    std::atomic_bool stopping_{false};
    std::thread thread_;
};

} // namespace usb
