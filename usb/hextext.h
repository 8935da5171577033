// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

namespace usb {

// Lower-case hex digits, padded with zeros to `digits` and never cut short:
// "04b4", "81". How the window's lists show IDs and endpoint addresses.
std::string hex_digits(unsigned value, int digits);

// The same after "0x", as on a command line and in pipegauge's lines:
// "0x04b4", "0x81".
std::string hex_number(unsigned value, int digits);

// An endpoint as on a command line: "0x81".
std::string endpoint_name(uint8_t address);

} // namespace usb
