// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/deviceidentity.h"

#include <array>

namespace usb {

namespace {

// USB allows seven tiers of hubs below the root.
constexpr int kMaxPortDepth = 7;

// Gives an empty string for a null handle, an unreadable device descriptor, a device without a
// serial string (index 0) or a failed read, so a caller cannot tell these cases apart.
std::string serial_of(libusb_device* device, libusb_device_handle* handle) {
    libusb_device_descriptor descriptor{};
    if (!handle || libusb_get_device_descriptor(device, &descriptor) != 0 ||
        descriptor.iSerialNumber == 0)
        return {};
    std::array<unsigned char, 256> text{};
    const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                                          text.data(), int(text.size()));
    return length > 0 ? std::string(reinterpret_cast<const char*>(text.data()), size_t(length))
                      : std::string();
}

} // namespace

std::string DeviceIdentity::port_path() const {
    std::string path = std::to_string(bus);
    // The first port follows a dash and later ones a dot: bus 3 with ports 1, 4, 2 gives
    // "3-1.4.2". Without ports the bus number stands alone.
    for (size_t i = 0; i < ports.size(); ++i)
        path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return path;
}

DeviceIdentity identity_of(libusb_device* device, libusb_device_handle* handle) {
    DeviceIdentity identity;
    libusb_device_descriptor descriptor{};
    // On failure both IDs stay 0, and the remaining fields are still filled in.
    if (libusb_get_device_descriptor(device, &descriptor) == 0) {
        identity.vendor_id = descriptor.idVendor;
        identity.product_id = descriptor.idProduct;
    }
    identity.bus = libusb_get_bus_number(device);
    std::array<uint8_t, kMaxPortDepth> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), int(ports.size()));
    // Zero (a root hub) or a negative libusb error leaves the list empty. Otherwise only the first
    // `depth` entries were written, so the unused tail is dropped.
    if (depth > 0)
        identity.ports.assign(ports.begin(), ports.begin() + depth);
    identity.serial = serial_of(device, handle);
    return identity;
}

ArrivalWatch::ArrivalWatch(libusb_context* context, uint16_t vendor_id, uint16_t product_id)
    : context_(context) {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        return;
    // libusb keeps `this` as user data, so the object must stay at its address while registered.
    // Without the enumerate flag, devices already attached do not count as arrivals. A refused
    // registration leaves active_ false, just like a platform without hotplug.
    active_ = libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                               LIBUSB_HOTPLUG_NO_FLAGS, vendor_id, product_id,
                                               LIBUSB_HOTPLUG_MATCH_ANY, &on_arrival, this,
                                               &callback_) == LIBUSB_SUCCESS;
}

ArrivalWatch::~ArrivalWatch() {
    // callback_ holds a real registration only when active_ is set.
    if (active_)
        libusb_hotplug_deregister_callback(context_, callback_);
}

// Reads the flag and clears it, so several arrivals between two calls yield a single true.
bool ArrivalWatch::take_arrival() {
    const bool arrived = arrived_;
    arrived_ = false;
    return arrived;
}

int LIBUSB_CALL ArrivalWatch::on_arrival(libusb_context*, libusb_device*, libusb_hotplug_event,
                                         void* user_data) {
    static_cast<ArrivalWatch*>(user_data)->arrived_ = true;
    return 0; // stay registered
}

} // namespace usb
