// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/base/textformat.h"

#include "usb/hextext.h"

#include <cstdarg>
#include <cstdio>

namespace pipegauge {

// Measured first, then written.
std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    // A va_list can be walked once, and the measuring call uses up `args`. The copy is taken
    // before that call and serves the second one, which writes.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text;
    // A negative length means the C library could not convert the text, and zero means there is
    // none. Both give an empty string.
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        // The size passed counts the closing null, which lands in the place std::string keeps past
        // its last character, so size() stays the measured length.
        std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    }
    va_end(again);
    return text;
}

// Zero-padded to four digits each: 0x4b4 and 0xf0 give "04b4:00f0".
std::string ids_text(uint16_t vendor_id, uint16_t product_id) {
    return format("%04x:%04x", vendor_id, product_id);
}

std::string device_text(uint16_t vendor_id, uint16_t product_id, unsigned bus, unsigned address) {
    return ids_text(vendor_id, product_id) + format(" (bus %u, address %u)", bus, address);
}

std::string byte_and_expected(unsigned received, unsigned expected) {
    return usb::hex_number(received, 2) + ", expected " + usb::hex_number(expected, 2);
}

std::string stream_mismatch(uint64_t offset, unsigned received, unsigned expected) {
    return "stream offset " + std::to_string(offset) + ": received " +
           byte_and_expected(received, expected);
}

std::string stream_surplus(uint64_t offset, unsigned received, const std::string& what_came_back) {
    return "stream offset " + std::to_string(offset) + ": received " +
           usb::hex_number(received, 2) + ", but " + what_came_back + " had already come back";
}

} // namespace pipegauge
