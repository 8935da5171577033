#include "descriptors.h"

#include "devicelist.h"
#include "usberror.h"

namespace usb {

namespace {

EndpointInfo endpointInfo(const libusb_config_descriptor& config, int altSettingCount,
                          const libusb_interface_descriptor& setting,
                          const libusb_endpoint_descriptor& endpoint) {
    EndpointInfo info;
    info.location.configuration = config.bConfigurationValue;
    info.location.interfaceNumber = setting.bInterfaceNumber;
    info.location.altSetting = setting.bAlternateSetting;
    info.location.altSettingCount = altSettingCount;
    info.address = endpoint.bEndpointAddress;
    info.type = static_cast<TransferType>(endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK);
    info.payloadPerInterval = payloadPerInterval(endpoint);
    return info;
}

void forEachEndpoint(const libusb_config_descriptor& config, const libusb_interface& interface,
                     const EndpointVisitor& visit) {
    for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& setting = interface.altsetting[a];
        for (int e = 0; e < setting.bNumEndpoints; ++e)
            visit(endpointInfo(config, interface.num_altsetting, setting, setting.endpoint[e]));
    }
}

// The best setting for `address` in one configuration: the first interface that
// has it, and there the setting with the largest payload.
std::optional<EndpointInfo> searchConfiguration(const libusb_config_descriptor& config,
                                                uint8_t address) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        std::optional<EndpointInfo> best;
        forEachEndpoint(config, config.interface[i], [&](const EndpointInfo& info) {
            if (info.address == address &&
                (!best || info.payloadPerInterval > best->payloadPerInterval))
                best = info;
        });
        if (best)
            return best;
    }
    return std::nullopt;
}

} // namespace

std::string transferTypeName(TransferType type) {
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
    return "unknown";
}

std::string speedName(int speed) {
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

unsigned payloadPerInterval(const libusb_endpoint_descriptor& endpoint) {
    const unsigned size = endpoint.wMaxPacketSize & 0x7ffu;
    const unsigned type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
    if (type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
        return size * (((endpoint.wMaxPacketSize >> 11) & 3u) + 1u);
    return size;
}

ConfigDescriptor configDescriptor(libusb_device* device, uint8_t index) {
    libusb_config_descriptor* config = nullptr;
    check(libusb_get_config_descriptor(device, index, &config));
    return ConfigDescriptor(config);
}

ConfigDescriptor activeConfigDescriptor(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    check(libusb_get_active_config_descriptor(device, &config));
    return ConfigDescriptor(config);
}

void forEachEndpoint(const libusb_config_descriptor& config, const EndpointVisitor& visit) {
    for (int i = 0; i < config.bNumInterfaces; ++i)
        forEachEndpoint(config, config.interface[i], visit);
}

void forEachEndpoint(libusb_device* device, const EndpointVisitor& visit) {
    const libusb_device_descriptor descriptor = deviceDescriptor(device);
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index)
        forEachEndpoint(*configDescriptor(device, index), visit);
}

EndpointSearch findEndpoint(libusb_device* device, uint8_t address) {
    EndpointSearch search;
    int activeValue = -1;
    try {
        const ConfigDescriptor active = activeConfigDescriptor(device);
        activeValue = active->bConfigurationValue;
        if ((search.found = searchConfiguration(*active, address)))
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
            ++search.unreadableConfigurations;
            continue;
        }
        const ConfigDescriptor config(raw);
        if (config->bConfigurationValue != activeValue &&
            (search.found = searchConfiguration(*config, address)))
            return search;
    }
    return search;
}

} // namespace usb
