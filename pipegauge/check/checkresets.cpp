// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/check/checkresets.h"

#include "pipegauge/base/stopsignal.h"
#include "pipegauge/check/checkcatalogue.h"
#include "pipegauge/check/checkcontrol.h"
#include "usb/hextext.h"

#include <algorithm>

namespace pipegauge {

namespace {

using Bytes = std::vector<uint8_t>;

// The descriptors as the device sends them: the device descriptor, then
// each configuration whole.
struct Descriptors {
    Bytes device;
    // Position in the vector is the descriptor index used in the request, not the
    // bConfigurationValue.
    std::vector<Bytes> configurations;
};

// Reads them; an empty text, or what could not be read.
std::string read_descriptors(libusb_device_handle* handle, Descriptors& read) {
    // In a good reply rc is the byte count and in a failed one a negative libusb code, so the two
    // messages below read it differently. Anything but the full 18 bytes ends the read here, which
    // keeps the access to byte 17 in bounds.
    const Reply device = get_descriptor(handle, LIBUSB_DT_DEVICE, 0, 18);
    if (device.rc < 0 || device.bytes.size() != 18)
        return device.rc < 0
                   ? "GET_DESCRIPTOR(device) failed: " + std::string(libusb_strerror(device.rc))
                   : std::to_string(device.rc) + " bytes came for the device descriptor";
    read.device = device.bytes;
    read.configurations.clear();
    // Byte 17 is bNumConfigurations. A successful read therefore leaves exactly that many entries,
    // which compare() relies on.
    for (unsigned index = 0; index < read.device[17]; ++index) {
        const auto at = static_cast<uint8_t>(index);
        const Reply head = get_descriptor(handle, LIBUSB_DT_CONFIG, at, LIBUSB_DT_CONFIG_SIZE);
        // The 9-byte header carries wTotalLength at offset 2, and the second request asks for that
        // much: a header saying 32 leads to a 32-byte read. A total below 9 still asks for 9. If
        // the header failed or came short, it stands as the result itself: an error is reported
        // below, while a short reply is stored and compared as it came.
        const Reply whole =
            head.bytes.size() == LIBUSB_DT_CONFIG_SIZE
                ? get_descriptor(handle, LIBUSB_DT_CONFIG, at,
                                 static_cast<uint16_t>(std::max(9u, le16(head.bytes, 2))))
                : head;
        if (whole.rc < 0)
            return "GET_DESCRIPTOR(configuration " + std::to_string(index) +
                   ") failed: " + libusb_strerror(whole.rc);
        read.configurations.push_back(whole.bytes);
    }
    return {};
}

// Two-byte fields are listed twice so that either byte finds its name: offsets 8 and 9 both give
// idVendor.
const char* device_field(size_t at) {
    static const char* const kFields[18] = {
        "bLength",       "bDescriptorType",   "bcdUSB",          "bcdUSB",
        "bDeviceClass",  "bDeviceSubClass",   "bDeviceProtocol", "bMaxPacketSize0",
        "idVendor",      "idVendor",          "idProduct",       "idProduct",
        "bcdDevice",     "bcdDevice",         "iManufacturer",   "iProduct",
        "iSerialNumber", "bNumConfigurations"};
    return at < 18 ? kFields[at] : nullptr;
}

// Only the 9-byte header has names. Later offsets belong to the descriptors that follow it and
// give nullptr, so the message shows the offset alone.
const char* configuration_field(size_t at) {
    static const char* const kFields[9] = {
        "bLength",        "bDescriptorType", "wTotalLength",
        "wTotalLength",   "bNumInterfaces",  "bConfigurationValue",
        "iConfiguration", "bmAttributes",    "bMaxPower"};
    return at < 9 ? kFields[at] : nullptr;
}

// The first difference between `before` and `now`, named; empty when none.
std::string difference(const std::string& what, const Bytes& before, const Bytes& now,
                       const char* (*field)(size_t)) {
    // std::mismatch with three iterators doesn't check the end of the second range, so the walk
    // stops at the shorter length.
    const auto end =
        before.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), now.size()));
    const auto differs = std::mismatch(before.begin(), end, now.begin());
    if (differs.first == end && before.size() == now.size())
        return {};
    // Reached only when one is a prefix of the other. A differing byte in the common part is
    // reported ahead of a difference in length.
    if (differs.first == end)
        return what + " is " + std::to_string(now.size()) + " bytes, " +
               std::to_string(before.size()) + " before";
    const auto at = static_cast<size_t>(differs.first - before.begin());
    const char* name = field(at);
    return what + " byte " + std::to_string(at) + (name ? std::string(" (") + name + ")" : "") +
           " was " + usb::hex_number(*differs.first, 2) + ", now " +
           usb::hex_number(*differs.second, 2);
}

// The device descriptor has to be compared first: when it is equal, so is bNumConfigurations, and
// both vectors have the same size. Without that, indexing `now.configurations` with the count from
// `before` could run past its end.
std::string compare(const Descriptors& before, const Descriptors& now) {
    if (std::string d =
            difference("the device descriptor", before.device, now.device, device_field);
        !d.empty())
        return d;
    for (size_t i = 0; i < before.configurations.size(); ++i) {
        if (std::string d =
                difference("configuration " + std::to_string(i), before.configurations[i],
                           now.configurations[i], configuration_field);
            !d.empty())
            return d;
    }
    return {};
}

} // namespace

CheckOutcome check_resets(const CheckTarget& target, unsigned count) {
    const bool loop = target.loop_out && target.loop_in;
    CheckOutcome outcome{"resets", "EP0", CheckVerdict::Pass, {}};
    outcome.resets_device = true;
    outcome.section = "Enumeration robustness";
    if (loop)
        outcome.endpoints = "EP0, " + usb::endpoint_name(target.loop_out->address) + ", " +
                            usb::endpoint_name(target.loop_in->address);
    // Sets the verdict in the shared outcome and returns a copy, so callers can return it
    // directly. Number 0 stands for the reading before any reset.
    const auto fail = [&](unsigned reset, const std::string& why) {
        outcome.verdict = CheckVerdict::Fail;
        outcome.detail =
            "reset " + std::to_string(reset) + " of " + std::to_string(count) + ": " + why;
        return outcome;
    };
    Descriptors before;
    if (std::string problem = read_descriptors(target.handle, before); !problem.empty())
        return fail(0, "before it, " + problem);
    // At least 1, so that a payload of 0 still loops some data. With 512 per interval, each round
    // trip is 4 * 512 = 2048 bytes.
    const size_t packet = loop ? std::max(1u, target.loop_out->payload_per_interval) : 0;
    unsigned done = 0;
    // A stop request is seen only between resets, so one that has begun still goes through its
    // checks.
    for (unsigned reset = 1; reset <= count && !StopSignal::requested(); ++reset) {
        const int rc = libusb_reset_device(target.handle);
        // This code is negative too, so it must be tested before the general failure. libusb
        // returns it when the device has to be enumerated again, after which the handle is no
        // longer usable.
        if (rc == LIBUSB_ERROR_NOT_FOUND)
            return fail(reset, "the board did not come back as the device it was: its "
                               "descriptors changed, or its configuration could not be set "
                               "again, and the system enumerated it anew");
        if (rc < 0)
            return fail(reset, "the reset failed: " + std::string(libusb_strerror(rc)));
        Descriptors now;
        if (std::string problem = read_descriptors(target.handle, now); !problem.empty())
            return fail(reset, "after it, " + problem);
        // Always against the reading from before the first reset, not the previous one.
        if (std::string problem = compare(before, now); !problem.empty())
            return fail(reset, problem + " (before the first reset)");
        if (loop) {
            if (std::string problem = loop_round_trip(target, 4 * packet, packet); !problem.empty())
                return fail(reset, "after it, " + problem);
        }
        // Counts only resets whose checks all passed.
        done = reset;
    }
    outcome.detail = std::to_string(done) + " reset(s), each coming back with the descriptors it " +
                     "had (device and " + std::to_string(before.configurations.size()) +
                     " configuration(s))" +
                     (loop ? " and " + std::to_string(4 * packet) + " bytes looped as sent after"
                           : std::string(" (") + target.no_loop + ")");
    // An early stop keeps the Pass verdict and is told only here: 3 of 10 done adds "; stopped
    // after 3 of 10".
    if (done < count)
        outcome.detail +=
            "; stopped after " + std::to_string(done) + " of " + std::to_string(count);
    return outcome;
}

} // namespace pipegauge
