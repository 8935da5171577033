#pragma once

#include <cstdint>
#include <string>

struct libusb_context;
struct libusb_device;

namespace pipegauge {

// Where an endpoint lives on a device, and what it is.
struct EndpointLocation {
    uint8_t configuration_value = 0;
    uint8_t interface_number = 0;
    uint8_t alt_setting = 0;
    int alt_setting_count = 1;
    uint8_t address = 0;
    uint8_t transfer_type = 0; // LIBUSB_TRANSFER_TYPE_*
    // Bytes per service interval: wMaxPacketSize times the high-bandwidth
    // multiplier for periodic endpoints.
    unsigned max_packet_size = 0;
};

// The device that a run uses, chosen among those with the wanted IDs.
struct ChosenDevice {
    libusb_device* device = nullptr; // holds a reference; see DeviceFinder::release
    uint8_t bus = 0;
    uint8_t address = 0;
    int matches = 0;
};

// Finds the device by vendor and product ID, and the endpoint in its descriptors.
// Failures throw SetupError with the line for the user.
class DeviceFinder {
public:
    // When several devices match, the one with the lowest bus and address is
    // chosen, so that repeated runs pick the same one.
    static ChosenDevice find_device(libusb_context* context, uint16_t vendor_id,
                                    uint16_t product_id);
    static void release(ChosenDevice& chosen);

    // Looks in the active configuration first (no SET_CONFIGURATION needed), then
    // in every other one. Within an interface the alternate setting that gives the
    // endpoint the largest max packet size wins: for isochronous endpoints setting
    // 0 usually has no bandwidth at all.
    static EndpointLocation find_endpoint(libusb_device* device, uint8_t endpoint);

    static std::string type_name(uint8_t transfer_type);
};

} // namespace pipegauge
