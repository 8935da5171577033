// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libusb.h>

// Requests on endpoint 0 with a data stage to the host, as the check's cases
// on endpoint 0 send them: on the wire, the device's count checked against
// the buffer before anything is read by it; and the wording the cases share.
namespace pipegauge {

struct Reply {
    int rc = 0; // bytes that came, or libusb's error
    std::vector<uint8_t> bytes;
    bool stalled() const { return rc == LIBUSB_ERROR_PIPE; }
};

Reply control_in(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                 uint16_t value, uint16_t index, uint16_t length);
Reply get_descriptor(libusb_device_handle* handle, uint8_t type, uint8_t index, uint16_t length,
                     uint16_t language = 0);

// "WHAT failed: " and libusb's text for `rc`.
std::string failed(const std::string& what, int rc);
// The parts, `between` each two.
std::string join(const std::vector<std::string>& parts, const char* between = "; ");

// A little-endian field of a descriptor; the caller has checked it is there.
inline unsigned le16(const std::vector<uint8_t>& bytes, size_t at) {
    return bytes[at] | (bytes[at + 1] << 8);
}
inline uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return le16(bytes, at) | uint32_t{le16(bytes, at + 2)} << 16;
}

} // namespace pipegauge
