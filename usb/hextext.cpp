// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/hextext.h"

#include <cstdio>

namespace usb {

// Builds zero-padded hex text in layers: endpoint_name asks hex_number for two digits, which
// prefixes hex_digits, so 5 becomes "0x05".
std::string hex_digits(unsigned value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

std::string hex_number(unsigned value, int digits) {
    return "0x" + hex_digits(value, digits);
}

std::string endpoint_name(uint8_t address) {
    return hex_number(address, 2);
}

} // namespace usb
