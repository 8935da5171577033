// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/stringdescriptor.h"

#include "usb/usberror.h"

#include <algorithm>
#include <array>

namespace usb {

namespace {

// Reads a device's string descriptors and turns their UTF-16LE text into UTF-8. A read takes two
// requests: descriptor 0 supplies the first language ID, which then selects the wanted string.
// Both pass through the same length and type checks, so the decoder receives only bytes that came
// back. Malformed text is replaced with this code point, while a bad descriptor throws.
constexpr unsigned kReplacement = 0xfffd;

// The lead byte carries the top bits and each following byte six more: U+00E9 becomes 0xc3 0xa9.
void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The descriptor `index` in `language`; an answer shorter than its header
// or of another type is refused.
std::vector<uint8_t> string_descriptor(libusb_device_handle* handle, uint8_t index,
                                       uint16_t language) {
    std::array<uint8_t, 255> buffer{};
    const int length =
        check(libusb_get_string_descriptor(handle, index, language, buffer.data(), buffer.size()));
    if (length < 2 || buffer[1] != LIBUSB_DT_STRING)
        throw UsbError(0, "string " + std::to_string(index) + " is not a string descriptor");
    // bLength is the firmware's word; the bytes that came back are the fact.
    const size_t used = std::min<size_t>(size_t(length), std::max<size_t>(buffer[0], 2));
    // Keeps the smaller of the two lengths, but at least the header: 10 bytes received with
    // bLength 4 keep 4, and bLength 0 keeps 2. read_string relies on this when it subtracts 2.
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(used));
}

} // namespace

std::string utf8_from_utf16le(const uint8_t* bytes, size_t length) {
    std::string out;
    size_t i = 0;
    while (i + 1 < length) {
        const unsigned unit = bytes[i] | unsigned(bytes[i + 1]) << 8;
        i += 2;
        if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < length) {
            const unsigned low = bytes[i] | unsigned(bytes[i + 1]) << 8;
            if (low >= 0xdc00 && low < 0xe000) {
                // Each half adds ten bits: 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 = U+1F600.
                append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                i += 2;
                continue;
            }
        }
        // After an unpaired high surrogate only that unit has been consumed, so the next one is
        // decoded in its own right.
        append_utf8(out, unit >= 0xd800 && unit < 0xe000 ? kReplacement : unit);
    }
    if (i < length)
        append_utf8(out, kReplacement);
    return out;
}

std::string read_string(libusb_device_handle* handle, uint8_t index) {
    const std::vector<uint8_t> languages = string_descriptor(handle, 0, 0);
    // Two header bytes and one two-byte language ID are the least that will do.
    if (languages.size() < 4)
        throw UsbError(0, "the device lists no language for its strings");
    const auto language = static_cast<uint16_t>(languages[2] | languages[3] << 8);
    const std::vector<uint8_t> text = string_descriptor(handle, index, language);
    return utf8_from_utf16le(text.data() + 2, text.size() - 2);
}

} // namespace usb
