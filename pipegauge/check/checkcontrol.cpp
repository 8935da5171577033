// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/check/checkcontrol.h"

namespace pipegauge {

namespace {

// Sends a control request with a data stage to the host, waits at most a second for it, and turns
// libusb's result into a Reply whose byte count never exceeds the buffer. get_descriptor packs
// type and index into wValue and goes through control_in, so both share the time limit and the
// overflow check. failed and join only build text.
constexpr unsigned kTimeoutMs = 1000;

} // namespace

std::string failed(const std::string& what, int rc) {
    return what + " failed: " + std::string(libusb_strerror(rc));
}

std::string join(const std::vector<std::string>& parts, const char* between) {
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : between) + part;
    return text;
}

Reply control_in(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                 uint16_t value, uint16_t index, uint16_t length) {
    Reply reply;
    reply.bytes.assign(length, 0);
    reply.rc = libusb_control_transfer(handle, request_type, request, value, index,
                                       reply.bytes.data(), length, kTimeoutMs);
    // libusb passes on the device's count unchecked: past the buffer it is
    // no length to read by.
    if (reply.rc > length)
        reply.rc = LIBUSB_ERROR_OVERFLOW;
    // An error leaves no bytes and a short answer shrinks the vector to what came, so callers must
    // test size() before they index.
    reply.bytes.resize(reply.rc < 0 ? 0 : static_cast<size_t>(reply.rc));
    return reply;
}

Reply get_descriptor(libusb_device_handle* handle, uint8_t type, uint8_t index, uint16_t length,
                     uint16_t language) {
    return control_in(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                      static_cast<uint16_t>(type << 8 | index), language, length);
}

} // namespace pipegauge
