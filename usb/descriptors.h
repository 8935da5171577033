// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/hextext.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <libusb.h>

namespace usb {

enum class TransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

std::string transfer_type_name(TransferType type);
// A libusb_speed in words: "low", "full", "high", "super", ...
std::string speed_name(int speed);

// Where an endpoint lives: what has to be selected and claimed to use it.
struct EndpointLocation {
    uint8_t configuration = 0; // bConfigurationValue
    uint8_t interface_number = 0;
    uint8_t alt_setting = 0;
    int alt_setting_count = 1; // settings of that interface; one means no choice
};

// One endpoint descriptor, in the terms a transfer needs.
struct EndpointInfo {
    EndpointLocation location;
    uint8_t address = 0; // bEndpointAddress
    TransferType type = TransferType::Control;
    // Bytes per service interval: wMaxPacketSize with the high-bandwidth
    // multiplier of periodic endpoints applied.
    unsigned payload_per_interval = 0;
    // wMaxPacketSize's packet alone, without the multiplier.
    unsigned packet_size = 0;
    uint8_t bInterval = 0; // the service interval, as the descriptor gives it

    bool is_in() const { return (address & LIBUSB_ENDPOINT_IN) != 0; }
};

unsigned payload_per_interval(const libusb_endpoint_descriptor& endpoint);

struct ConfigDescriptorDeleter {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorDeleter>;

// The configuration at `index` (not its value). Throws UsbError.
ConfigDescriptor config_descriptor(libusb_device* device, uint8_t index);
// The active configuration. Throws UsbError.
ConfigDescriptor active_config_descriptor(libusb_device* device);

using EndpointVisitor = std::function<void(const EndpointInfo&)>;

// Visits every endpoint of every alternate setting of every interface of the
// configuration, in descriptor order.
void for_each_endpoint(const libusb_config_descriptor& config, const EndpointVisitor& visit);

// Visits the endpoints of every configuration of the device, in descriptor
// order. On an unreadable configuration the endpoints already visited stand and
// UsbError is thrown.
void for_each_endpoint(libusb_device* device, const EndpointVisitor& visit);

struct EndpointSearch {
    std::optional<EndpointInfo> found;
    int unreadable_configurations = 0; // configurations skipped on the way
};

// Finds the endpoint with `address`, looking in the active configuration first
// (no SET_CONFIGURATION needed), then in every other one. Within an interface the
// alternate setting that gives the endpoint the largest payload wins: for
// isochronous endpoints setting 0 usually has no bandwidth at all.
EndpointSearch find_endpoint(libusb_device* device, uint8_t address);

} // namespace usb
