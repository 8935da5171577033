/*
 * Picks one libusb device by its IDs, then walks that device's descriptors to learn which
 * configuration, interface and alternate setting hold a given endpoint address. The chosen device
 * carries its own reference, so it outlives the device list and has to be given back through
 * release(). The endpoint search only reads descriptors and copies what it needs into the result;
 * selecting anything on the device is left to the caller. No state is kept between calls, and
 * failed searches end in a SetupError.
 */
#include "devicefinder.h"
#include "setuperror.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace pipegauge {

namespace {

std::string ids_text(uint16_t vendor_id, uint16_t product_id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor_id, product_id);
    return text;
}

std::string endpoint_text(uint8_t endpoint) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(endpoint));
    return text;
}

// The low 11 bits of wMaxPacketSize are the packet size; for periodic endpoints bits 11-12 hold
// the extra transactions per microframe. For example 0x1400 gives 1024 bytes and 2 extra, so 1024
// * 3 = 3072. Other transfer types ignore those bits.
unsigned payload_per_interval(const libusb_endpoint_descriptor& endpoint) {
    const unsigned size = endpoint.wMaxPacketSize & 0x7ffu;
    const unsigned type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
    if (type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
        return size * (((endpoint.wMaxPacketSize >> 11) & 3u) + 1u);
    return size;
}

// Searches one configuration; true when found.
bool search_configuration(const libusb_config_descriptor& config, uint8_t address,
                          EndpointLocation& found) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        // Reset for each interface, so sizes compete only between alternate settings of the same
        // interface, and the first interface that has the address wins.
        bool have = false;
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
                if (endpoint.bEndpointAddress != address)
                    continue;
                const unsigned size = payload_per_interval(endpoint);
                // The first match is taken even when its size is 0; later ones must be strictly
                // larger. With sizes 0, 512, 512 in settings 0, 1, 2 the result is setting 1.
                if (have && size <= found.max_packet_size)
                    continue;
                have = true;
                found.configuration_value = config.bConfigurationValue;
                found.interface_number = alt.bInterfaceNumber;
                found.alt_setting = alt.bAlternateSetting;
                found.alt_setting_count = interface.num_altsetting;
                found.address = address;
                found.transfer_type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                found.max_packet_size = size;
            }
        }
        if (have)
            return true;
    }
    // Without a match nothing was written to found, so the caller can pass the same object to the
    // next configuration.
    return false;
}

} // namespace

ChosenDevice DeviceFinder::find_device(libusb_context* context, uint16_t vendor_id,
                                       uint16_t product_id) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0)
        throw SetupError(ExitNotFound, std::string("cannot list USB devices: ") +
                                           libusb_strerror(static_cast<int>(count)));
    std::vector<libusb_device*> matches;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        // A device whose descriptor cannot be read is passed over, not treated as a failure of the
        // search.
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
            descriptor.idVendor == vendor_id && descriptor.idProduct == product_id)
            matches.push_back(list[i]);
    }
    std::sort(matches.begin(), matches.end(), [](libusb_device* a, libusb_device* b) {
        // The address fits in 8 bits, so it cannot spill into the bus part: bus 1 address 200
        // gives 456 and sorts before bus 2 address 1 with 513.
        const int key_a = libusb_get_bus_number(a) * 256 + libusb_get_device_address(a);
        const int key_b = libusb_get_bus_number(b) * 256 + libusb_get_device_address(b);
        return key_a < key_b;
    });
    ChosenDevice chosen;
    chosen.matches = static_cast<int>(matches.size());
    if (!matches.empty()) {
        // Take this reference before the list is freed: the 1 passed to libusb_free_device_list()
        // drops the list's reference on each device.
        chosen.device = libusb_ref_device(matches.front());
        chosen.bus = libusb_get_bus_number(chosen.device);
        chosen.address = libusb_get_device_address(chosen.device);
    }
    libusb_free_device_list(list, 1);
    // Checked only after the list is freed, so that the throw does not leak it.
    if (!chosen.device)
        throw SetupError(ExitNotFound, "device " + ids_text(vendor_id, product_id) +
                                           " not found (is it "
                                           "plugged in?)");
    return chosen;
}

// Clearing the pointer makes a second call, or a call on an empty choice, do nothing.
void DeviceFinder::release(ChosenDevice& chosen) {
    if (chosen.device)
        libusb_unref_device(chosen.device);
    chosen.device = nullptr;
}

EndpointLocation DeviceFinder::find_endpoint(libusb_device* device, uint8_t endpoint) {
    EndpointLocation found;
    libusb_config_descriptor* config = nullptr;
    // No bConfigurationValue can equal -1, so when the active configuration cannot be read the
    // loop below skips none.
    int active_value = -1;
    if (libusb_get_active_config_descriptor(device, &config) == 0) {
        active_value = config->bConfigurationValue;
        const bool hit = search_configuration(*config, endpoint, found);
        libusb_free_config_descriptor(config);
        if (hit)
            return found;
    }
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    int unreadable = 0;
    for (uint8_t i = 0; i < descriptor.bNumConfigurations; ++i) {
        // Here i is an index from 0, which is not the same number as the bConfigurationValue
        // inside the descriptor.
        if (libusb_get_config_descriptor(device, i, &config) != 0) {
            ++unreadable;
            continue;
        }
        const bool hit = config->bConfigurationValue != active_value &&
                         search_configuration(*config, endpoint, found);
        libusb_free_config_descriptor(config);
        if (hit)
            return found;
    }
    std::string message = "endpoint " + endpoint_text(endpoint) +
                          " not found in any "
                          "configuration of " +
                          ids_text(descriptor.idVendor, descriptor.idProduct);
    // Tells the user that the search was incomplete, so the endpoint may still exist in a
    // configuration that was not read.
    if (unreadable > 0)
        message += " (" + std::to_string(unreadable) +
                   " configuration descriptor(s) could "
                   "not be read)";
    throw SetupError(ExitNotFound, message);
}

std::string DeviceFinder::type_name(uint8_t transfer_type) {
    switch (transfer_type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL:
        return "control";
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
        return "isochronous";
    case LIBUSB_TRANSFER_TYPE_BULK:
        return "bulk";
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
        return "interrupt";
    default:
        return "unknown";
    }
}

} // namespace pipegauge
