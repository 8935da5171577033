// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/descriptors.h"

#include "usb/devicelist.h"
#include "usb/usberror.h"

namespace usb {

namespace {

// Turns libusb's descriptors into EndpointInfo records and finds the interface setting that best
// serves an endpoint address. The for_each_endpoint overloads go from device to configuration to
// interface and pass each endpoint through endpoint_info to the visitor. find_endpoint uses the
// same walk through search_configuration, first on the active configuration and then on the
// others, with payload_per_interval ranking the settings.
EndpointInfo endpoint_info(const libusb_config_descriptor& config, int alt_setting_count,
                           const libusb_interface_descriptor& setting,
                           const libusb_endpoint_descriptor& endpoint) {
    EndpointInfo info;
    info.location.configuration = config.bConfigurationValue;
    info.location.interface_number = setting.bInterfaceNumber;
    info.location.alt_setting = setting.bAlternateSetting;
    info.location.alt_setting_count = alt_setting_count;
    info.address = endpoint.bEndpointAddress;
    info.type = static_cast<TransferType>(endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK);
    info.payload_per_interval = payload_per_interval(endpoint);
    // The size of a single packet; the extra transactions encoded above these 11 bits count only
    // in payload_per_interval.
    info.packet_size = endpoint.wMaxPacketSize & 0x7ffu;
    info.bInterval = endpoint.bInterval;
    return info;
}

void for_each_endpoint(const libusb_config_descriptor& config, const libusb_interface& interface,
                       const EndpointVisitor& visit) {
    for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& setting = interface.altsetting[a];
        // The visitor is handed a temporary, so it must copy what it wants to keep.
        for (int e = 0; e < setting.bNumEndpoints; ++e)
            visit(endpoint_info(config, interface.num_altsetting, setting, setting.endpoint[e]));
    }
}

// The best setting for `address` in one configuration: the first interface that
// has it, and there the setting with the largest payload.
std::optional<EndpointInfo> search_configuration(const libusb_config_descriptor& config,
                                                 uint8_t address) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        std::optional<EndpointInfo> best;
        // Only a strictly larger payload replaces the choice, so a tie keeps the earlier setting:
        // payloads of 0, 1024, 3072 and 3072 select the third. The first match is taken even with
        // a payload of 0.
        for_each_endpoint(config, config.interface[i], [&](const EndpointInfo& info) {
            if (info.address == address &&
                (!best || info.payload_per_interval > best->payload_per_interval))
                best = info;
        });
        if (best)
            return best;
    }
    return std::nullopt;
}

} // namespace

std::string transfer_type_name(TransferType type) {
    switch (type) {
    case TransferType::Control:
        return "control";
    case TransferType::Isochronous:
        return "isochronous";
    case TransferType::Bulk:
        return "bulk";
    case TransferType::Interrupt:
        return "interrupt";
    }
    // Reached only by a value outside the enumeration, which a cast can produce.
    return "unknown";
}

std::string speed_name(int speed) {
    switch (speed) {
    case LIBUSB_SPEED_LOW:
        return "low";
    case LIBUSB_SPEED_FULL:
        return "full";
    case LIBUSB_SPEED_HIGH:
        return "high";
    case LIBUSB_SPEED_SUPER:
        return "super";
    case LIBUSB_SPEED_SUPER_PLUS:
        return "super+";
    default:
        return "unknown";
    }
}

unsigned payload_per_interval(const libusb_endpoint_descriptor& endpoint) {
    const unsigned size = endpoint.wMaxPacketSize & 0x7ffu;
    const unsigned type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
    // For periodic endpoints bits 11 and 12 give the additional transactions per interval. 0x1400
    // holds a size of 1024 and the value 2, so the result is 1024 * 3 = 3072; for bulk and control
    // these bits are ignored.
    if (type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
        return size * (((endpoint.wMaxPacketSize >> 11) & 3u) + 1u);
    return size;
}

ConfigDescriptor config_descriptor(libusb_device* device, uint8_t index) {
    libusb_config_descriptor* config = nullptr;
    // A failure throws before there is a descriptor to own; after success the raw pointer goes
    // straight into its ConfigDescriptor.
    check(libusb_get_config_descriptor(device, index, &config));
    return ConfigDescriptor(config);
}

ConfigDescriptor active_config_descriptor(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    check(libusb_get_active_config_descriptor(device, &config));
    return ConfigDescriptor(config);
}

void for_each_endpoint(const libusb_config_descriptor& config, const EndpointVisitor& visit) {
    for (int i = 0; i < config.bNumInterfaces; ++i)
        for_each_endpoint(config, config.interface[i], visit);
}

void for_each_endpoint(libusb_device* device, const EndpointVisitor& visit) {
    const libusb_device_descriptor descriptor = device_descriptor(device);
    // The temporary descriptor lives until the visits of its configuration are done. One that
    // cannot be read ends the walk with an exception, after the visitor has already seen the
    // earlier ones.
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index)
        for_each_endpoint(*config_descriptor(device, index), visit);
}

EndpointSearch find_endpoint(libusb_device* device, uint8_t address) {
    EndpointSearch search;
    // No bConfigurationValue, a byte, can equal -1, so without an active configuration the loop
    // below skips none.
    int active_value = -1;
    try {
        const ConfigDescriptor active = active_config_descriptor(device);
        active_value = active->bConfigurationValue;
        // A match here is preferred because claiming it needs no change of configuration.
        if ((search.found = search_configuration(*active, address)))
            return search;
    } catch (const UsbError&) {
        // An unconfigured device has no active configuration; look in all.
    }
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return search;
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
        libusb_config_descriptor* raw = nullptr;
        if (libusb_get_config_descriptor(device, index, &raw) != 0) {
            // Counted instead of thrown, so that an endpoint in a later configuration is still
            // found and the caller can tell an incomplete search from a plain miss. After a match,
            // the count covers only the configurations tried before it.
            ++search.unreadable_configurations;
            continue;
        }
        // Wrapped before the test below, so a configuration that is skipped is released as well.
        const ConfigDescriptor config(raw);
        // The active configuration was already searched above, so it is passed over here.
        if (config->bConfigurationValue != active_value &&
            (search.found = search_configuration(*config, address)))
            return search;
    }
    return search;
}

} // namespace usb
