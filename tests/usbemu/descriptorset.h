// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/usbemu/usbemu.h"

#include <cstdint>
#include <string>
#include <vector>

namespace usbemu {

// The descriptors of one emulated device, as the device returns them on
// GET_DESCRIPTOR and as sysfs holds them in its "descriptors" file.
class DescriptorSet {
public:
    explicit DescriptorSet(const DeviceSpec& described);

    const std::vector<uint8_t>& device() const { return device_; }
    const std::vector<std::vector<uint8_t>>& configs() const { return configs_; }
    // Device descriptor followed by every configuration descriptor.
    std::vector<uint8_t> sysfs_blob() const;
    // String descriptor `index` (0 = language list); empty if there is none.
    std::vector<uint8_t> string(uint8_t index) const;
    std::vector<uint8_t> device_qualifier() const; // empty unless high speed
    // Configuration `index` as it would be at full speed, of type
    // OTHER_SPEED_CONFIGURATION; empty unless high speed or no such index.
    std::vector<uint8_t> other_speed_config(size_t index) const;
    // Empty below bcdUSB 2.01 unless at super speed.
    std::vector<uint8_t> bos() const;
    unsigned bcd_usb() const { return device_[2] | (device_[3] << 8); }
    // The Microsoft OS descriptors; empty where the device has none.
    std::vector<uint8_t> ms_os_10_compat_id() const;
    std::vector<uint8_t> ms_os_20_set() const;
    uint8_t ms_os_10_vendor_code() const { return ms_os_10_vendor_code_; }
    uint8_t ms_os_20_vendor_code() const { return ms_os_20_vendor_code_; }

    uint8_t manufacturer_index() const { return manufacturer_.empty() ? 0 : 1; }
    uint8_t product_index() const { return product_.empty() ? 0 : 2; }
    uint8_t serial_index() const { return serial_.empty() ? 0 : 3; }

private:
    std::vector<uint8_t> build_config(const ConfigSpec& config, bool malformed, Speed speed) const;

    Speed speed_;
    std::string manufacturer_;
    std::string product_;
    std::string serial_;
    std::vector<uint8_t> device_;
    std::vector<std::vector<uint8_t>> configs_;
    std::vector<std::vector<uint8_t>> full_speed_configs_; // high speed only
    std::vector<uint8_t> interfaces_;                      // of the first configuration
    uint8_t ms_os_10_vendor_code_ = 0;
    uint8_t ms_os_20_vendor_code_ = 0;
};

} // namespace usbemu
