// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libusb.h>

namespace usb {

// The UTF-16LE text of a string descriptor (its two header bytes left off) as
// UTF-8. A lone surrogate, or an odd last byte, becomes U+FFFD: what comes out
// is always valid UTF-8, whatever the firmware sent.
std::string utf8_from_utf16le(const uint8_t* bytes, size_t length);

// String `index` of the device in its first language, as UTF-8. Throws
// UsbError with libusb's text when a request fails, and with our own when the
// answer is not a string descriptor.
std::string read_string(libusb_device_handle* handle, uint8_t index);

} // namespace usb
