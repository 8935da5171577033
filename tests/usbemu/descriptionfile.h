// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/usbemu/usbemu.h"

#include <string>
#include <vector>

namespace usbemu {

// A device of a description file or the command line, with what is done to it
// once it exists.
struct DeviceSetup {
    DeviceSpec described = DeviceSpec::default_loopback();
    int count = 1; // identical copies
    std::vector<Fault> faults;
    bool open_refused = false;
    std::vector<uint8_t> busy_interfaces;
    int disconnect_after_ms = -1; // -1: stays
};

// Reads the JSON description of devices (see README.md). Throws std::runtime_error
// naming the offending field.
class SpecFile {
public:
    static std::vector<DeviceSetup> load(const std::string& path);
    static std::vector<DeviceSetup> parse(const std::string& json);

    // "EP:N:KIND[:VALUE]", e.g. "0x81:3:short:100".
    static Fault parse_fault(const std::string& text);
    static FaultKind parse_fault_kind(const std::string& name);
    // Decimal or 0x-prefixed hexadecimal.
    static unsigned long long parse_number(const std::string& text, const std::string& what);
};

} // namespace usbemu
