// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/usbemu/descriptorset.h"

#include <algorithm>
#include <iterator>

namespace usbemu {

namespace {

// Builds the USB descriptors that an emulated device presents, as the raw little-endian bytes a
// host reads. The constructor assembles the device and configuration descriptors once from the
// DeviceSpec; strings, the qualifier, the Microsoft OS descriptors and the BOS are put together at
// each request from the saved fields. An empty vector means that the device has no such
// descriptor. Length fields have to agree with the bytes that follow, so they are either patched
// once the content is complete or computed from its size.
void put16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value & 0xff));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xff));
}

// The low half goes first, so 0x06030000 is written as 00 00 03 06.
void put32(std::vector<uint8_t>& out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// ASCII text, NUL-padded to `size` bytes.
void put_text(std::vector<uint8_t>& out, const std::string& text, size_t size) {
    const size_t at = out.size();
    out.insert(out.end(), text.begin(), text.end());
    // Resizing relative to the start gives the field its exact width whatever the text: "WINUSB"
    // in 8 bytes gets two NULs, and longer text is cut.
    out.resize(at + size, 0);
}

// ASCII text as UTF-16LE with its terminating NUL.
void put_utf16(std::vector<uint8_t>& out, const std::string& text) {
    // The cast stops a negative char from being sign-extended into the high byte.
    for (char c : text)
        put16(out, static_cast<uint8_t>(c));
    put16(out, 0);
}

// The string index at which Windows looks for the Microsoft OS 1.0 string descriptor.
constexpr uint8_t kMsOsString = 0xee;
constexpr uint32_t kWindows81 = 0x06030000;
// {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F}, as the BOS holds it.
constexpr uint8_t kMsOs20Uuid[16] = {0xdf, 0x60, 0xdd, 0xd8, 0x89, 0x45, 0xc7, 0x4c,
                                     0x9c, 0xd2, 0x65, 0x9d, 0x9e, 0x64, 0x8a, 0x9f};

uint8_t endpoint_zero_packet_size(Speed speed) {
    // Super speed encodes the size as a power of two: 2^9 = 512.
    return speed == Speed::Super ? 9 : 64;
}

} // namespace

DescriptorSet::DescriptorSet(const DeviceSpec& described)
    : speed_(described.speed), manufacturer_(described.manufacturer), product_(described.product),
      serial_(described.serial), ms_os_10_vendor_code_(described.ms_os_10_vendor_code),
      ms_os_20_vendor_code_(described.ms_os_20_vendor_code) {
    // The Microsoft descriptors cover the interfaces of the first configuration. The test is
    // needed because front() on an empty vector is undefined.
    if (!described.configs.empty()) {
        for (const InterfaceSpec& interface : described.configs.front().interfaces)
            interfaces_.push_back(interface.number);
    }
    device_ = {18, 0x01};
    // An explicit version wins; otherwise the speed decides, giving 3.00 for super speed and 2.00
    // for the rest.
    put16(device_, described.bcd_usb != 0            ? described.bcd_usb
                   : described.speed == Speed::Super ? 0x0300
                                                     : 0x0200);
    device_.insert(device_.end(), {0x00, 0x00, 0x00, endpoint_zero_packet_size(described.speed)});
    put16(device_, described.vendor_id);
    put16(device_, described.product_id);
    put16(device_, 0x0100); // bcdDevice
    device_.insert(device_.end(), {manufacturer_index(), product_index(), serial_index(),
                                   static_cast<uint8_t>(described.configs.size())});
    for (size_t i = 0; i < described.configs.size(); ++i) {
        const bool last = i + 1 == described.configs.size();
        // Just the last configuration can be malformed, so the ones before it still parse.
        configs_.push_back(
            build_config(described.configs[i], last && described.malformed_last_config, speed_));
        // A high-speed device also describes how it would look at full speed. These copies are
        // never malformed and differ in type byte and packet sizes.
        if (speed_ == Speed::High) {
            std::vector<uint8_t> other = build_config(described.configs[i], false, Speed::Full);
            other[1] = 0x07; // OTHER_SPEED_CONFIGURATION
            full_speed_configs_.push_back(std::move(other));
        }
    }
}

namespace {

// What an endpoint of `max_packet` bytes at high speed may have at full speed.
uint16_t full_speed_packet(TransferType type, uint16_t max_packet) {
    // The mask drops the high-speed bits for extra transactions per microframe. An isochronous
    // 0x1400 becomes 1024 and is then limited to 1023; a bulk 512 becomes 64.
    const unsigned limit = type == TransferType::Isochronous ? 1023u : 64u;
    return static_cast<uint16_t>(std::min<unsigned>(max_packet & 0x7ffu, limit));
}

} // namespace

std::vector<uint8_t> DescriptorSet::build_config(const ConfigSpec& config, bool malformed,
                                                 Speed speed) const {
    // The two zeros after the type are the total length, filled in at the end.
    std::vector<uint8_t> out = {
        9, 0x02, 0, 0, static_cast<uint8_t>(config.interfaces.size()), config.value, 0, 0x80, 50};
    if (malformed) {
        // A descriptor whose bLength is shorter than its own header: a parser that walks
        // the configuration must give up here.
        out.insert(out.end(), {0x01, 0x04});
    }
    for (const InterfaceSpec& interface : config.interfaces) {
        for (const AltSettingSpec& alt : interface.alt_settings) {
            out.insert(out.end(),
                       {9, 0x04, interface.number, alt.number,
                        static_cast<uint8_t>(alt.endpoints.size()), alt.interface_class, 0, 0, 0});
            for (const EndpointSpec& ep : alt.endpoints) {
                out.insert(out.end(), {7, 0x05, ep.address, static_cast<uint8_t>(ep.type)});
                // Sizes are reduced just for the full-speed view of a faster device. A device that
                // runs at full speed itself keeps the sizes it was described with.
                put16(out, speed == Speed::Full && speed_ != Speed::Full
                               ? full_speed_packet(ep.type, ep.max_packet_size)
                               : ep.max_packet_size);
                out.push_back(ep.interval);
                if (speed == Speed::Super) {
                    // SuperSpeed endpoint companion: no bursts, no streams.
                    out.insert(out.end(), {6, 0x30, 0, 0});
                    // Periodic endpoints reserve bandwidth, here one packet per service interval;
                    // for the others the field is zero.
                    const bool periodic =
                        ep.type == TransferType::Interrupt || ep.type == TransferType::Isochronous;
                    put16(out, periodic ? ep.max_packet_size : 0);
                }
            }
        }
    }
    // Counts everything appended, including the malformed bytes. One interface with two endpoints
    // below super speed gives 9 + 9 + 7 + 7 = 32.
    out[2] = static_cast<uint8_t>(out.size() & 0xff);
    out[3] = static_cast<uint8_t>(out.size() >> 8);
    return out;
}

// The device descriptor followed directly by each configuration, the layout of the "descriptors"
// file in Linux sysfs. The full-speed copies are not part of it.
std::vector<uint8_t> DescriptorSet::sysfs_blob() const {
    std::vector<uint8_t> blob = device_;
    for (const auto& config : configs_)
        blob.insert(blob.end(), config.begin(), config.end());
    return blob;
}

std::vector<uint8_t> DescriptorSet::string(uint8_t index) const {
    if (index == 0)
        return {4, 0x03, 0x09, 0x04}; // English (United States)
    // Answered just when a vendor code is set, because the string's purpose is to tell the host
    // that code. Its length is 2 + 7 * 2 + 2 = 18 bytes.
    if (index == kMsOsString && ms_os_10_vendor_code_ != 0) {
        std::vector<uint8_t> out = {18, 0x03};
        for (char c : std::string("MSFT100")) {
            out.push_back(static_cast<uint8_t>(c));
            out.push_back(0);
        }
        out.insert(out.end(), {ms_os_10_vendor_code_, 0});
        return out;
    }
    const std::string* text = nullptr;
    if (index == manufacturer_index())
        text = &manufacturer_;
    else if (index == product_index())
        text = &product_;
    else if (index == serial_index())
        text = &serial_;
    if (!text)
        return {};
    std::vector<uint8_t> out = {0, 0x03};
    for (char c : *text) { // ASCII is all the strings hold; UTF-16LE on the wire
        // The length must fit in one byte and is always even, so 254 is the limit: 2 header bytes
        // and 126 characters. Longer text is cut there.
        if (out.size() + 2 > 254)
            break;
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

// Just a high-speed device has a qualifier. The 64 is endpoint zero's packet size at the other
// speed.
std::vector<uint8_t> DescriptorSet::device_qualifier() const {
    if (speed_ != Speed::High)
        return {};
    std::vector<uint8_t> out = {10, 0x06};
    put16(out, 0x0200);
    out.insert(out.end(), {0, 0, 0, 64, static_cast<uint8_t>(configs_.size()), 0});
    return out;
}

// The list is filled for high-speed devices alone, so at other speeds every index gives an empty
// result.
std::vector<uint8_t> DescriptorSet::other_speed_config(size_t index) const {
    return index < full_speed_configs_.size() ? full_speed_configs_[index] : std::vector<uint8_t>{};
}

std::vector<uint8_t> DescriptorSet::ms_os_10_compat_id() const {
    if (ms_os_10_vendor_code_ == 0)
        return {};
    std::vector<uint8_t> out;
    // A 16-byte header plus 24 bytes per interface: 40 for one, 64 for two. The entries below must
    // keep to that size.
    put32(out, static_cast<uint32_t>(16 + 24 * interfaces_.size()));
    put16(out, 0x0100);
    put16(out, 4);
    out.push_back(static_cast<uint8_t>(interfaces_.size()));
    out.resize(16, 0);
    for (uint8_t number : interfaces_) {
        out.insert(out.end(), {number, 0x01});
        put_text(out, "WINUSB", 8);
        out.resize(out.size() + 8 + 6, 0); // no sub-compatible ID; reserved
    }
    return out;
}

std::vector<uint8_t> DescriptorSet::ms_os_20_set() const {
    if (ms_os_20_vendor_code_ == 0)
        return {};
    std::vector<uint8_t> features;
    for (uint8_t number : interfaces_) {
        std::vector<uint8_t> feature = {20, 0, 0x03, 0}; // compatible ID
        // Fills the 20 bytes announced above: a 4-byte header, 8 bytes of compatible ID and 8 of
        // sub-compatible ID, which stays zero.
        put_text(feature, "WINUSB", 16);
        const std::string name = "DeviceInterfaceGUID";
        // The interface number is appended with its units digit first, so interface 12 ends in
        // "21". Numbers below 100 thus get different GUIDs.
        const std::string guid = "{6e45736a-0a41-4a2b-8c53-" + std::string("74616c6c79") +
                                 std::to_string(number % 10) + std::to_string(number / 10 % 10) +
                                 "}";
        std::vector<uint8_t> property;
        put16(property, 0x04); // registry property
        put16(property, 1);    // REG_SZ
        put16(property, static_cast<unsigned>(2 * (name.size() + 1)));
        put_utf16(property, name);
        put16(property, static_cast<unsigned>(2 * (guid.size() + 1)));
        put_utf16(property, guid);
        std::vector<uint8_t> sized;
        // The length counts its own two bytes, which is why the property is built first. With a
        // 19-character name and a 38-character GUID it comes to 128.
        put16(sized, static_cast<unsigned>(property.size() + 2));
        sized.insert(sized.end(), property.begin(), property.end());
        feature.insert(feature.end(), sized.begin(), sized.end());
        // With several interfaces each one's features go into a function subset naming that
        // interface. With a single interface they stand directly in the set and apply to the whole
        // device.
        if (interfaces_.size() > 1) {
            std::vector<uint8_t> subset = {8, 0, 0x02, 0, number, 0};
            put16(subset, static_cast<unsigned>(8 + feature.size()));
            subset.insert(subset.end(), feature.begin(), feature.end());
            feature = std::move(subset);
        }
        features.insert(features.end(), feature.begin(), feature.end());
    }
    std::vector<uint8_t> out = {10, 0, 0x00, 0};
    put32(out, kWindows81);
    put16(out, static_cast<unsigned>(10 + features.size()));
    out.insert(out.end(), features.begin(), features.end());
    return out;
}

std::vector<uint8_t> DescriptorSet::bos() const {
    // Below version 2.01 a device has no BOS, unless it runs at super speed.
    if (speed_ != Speed::Super && bcd_usb() < 0x0201)
        return {};
    std::vector<uint8_t> out = {5, 0x0f, 0, 0, 1};
    // USB 2.0 extension: link power management supported.
    out.insert(out.end(), {7, 0x10, 0x02, 0x02, 0, 0, 0});
    if (ms_os_20_vendor_code_ != 0) {
        out.insert(out.end(), {28, 0x10, 0x05, 0x00});
        out.insert(out.end(), std::begin(kMsOs20Uuid), std::end(kMsOs20Uuid));
        put32(out, kWindows81);
        // Must equal the length of the set the host fetches afterwards, so the set is built here
        // just to measure it. One interface gives 10 + 20 + 128 = 158.
        put16(out, static_cast<unsigned>(ms_os_20_set().size()));
        out.insert(out.end(), {ms_os_20_vendor_code_, 0});
        // Byte 4 counts the capabilities. It starts at 1 for the USB 2.0 extension and grows with
        // each one appended.
        ++out[4];
    }
    if (speed_ == Speed::Super) {
        // SuperSpeed device capability: full, high and super speed; exit latencies.
        out.insert(out.end(), {10, 0x10, 0x03, 0x00, 0x0e, 0x00, 0x01, 0x0a, 0xff, 0x07});
        ++out[4];
    }
    // One byte is enough: with all capabilities present the total is 5 + 7 + 28 + 10 = 50.
    out[2] = static_cast<uint8_t>(out.size());
    return out;
}

} // namespace usbemu
