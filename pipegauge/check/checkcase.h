// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/engine/streampattern.h"
#include "usb/descriptors.h"
#include "usb/usbstack.h"

#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

// What every case of the check works on and gives back: the device it runs
// against and the verdict it ends with.
namespace pipegauge {

enum class CheckVerdict { Pass, Fail, Skip };

// What ended a case before it could judge the device: the check stops there,
// and the case's verdict says nothing about the firmware.
enum class CaseCut { None, DeviceGone, StopRequested };

struct CheckOutcome {
    std::string name;      // "halt 0x81"
    std::string endpoints; // what it used: "EP0", "0x02, 0x81"
    CheckVerdict verdict = CheckVerdict::Pass;
    std::string detail; // one line: what was seen, or what was wrong
    CaseCut cut = CaseCut::None;
    // The part of the check it belongs to, where it has a heading of its
    // own: empty, or "Windows readiness".
    std::string section = {};
    // The case resets the device: a device that does not come back as it was
    // has failed it, not gone away during it.
    bool resets_device = false;
};

// What a streaming case left in the loop for the next one to meet: the bytes
// the device took that were still coming back when the case stopped waiting
// for them.
struct LoopLeftovers {
    uint64_t still_coming = 0;
};

// What the catalogue runs against: an open device whose interfaces in the
// active configuration are claimed (setting 0).
struct CheckTarget {
    libusb_context* context = nullptr; // whose events the streaming cases handle
    libusb_device_handle* handle = nullptr;
    int speed = LIBUSB_SPEED_UNKNOWN; // a libusb_speed
    // The bulk and interrupt endpoints of the claimed interfaces.
    std::vector<usb::EndpointInfo> endpoints;
    // The pair that data is looped through, where the device has one.
    std::optional<usb::EndpointInfo> loop_out;
    std::optional<usb::EndpointInfo> loop_in;
    // Why there is no loop, for the cases that need one to say.
    std::string no_loop = "no OUT and IN endpoint loop data";
    // What OUT endpoints are sent, and what comes back through the loop is
    // compared with. Its stream starts again for every check.
    const StreamPattern* pattern = nullptr;
    // What the streaming cases send: a stream in which no packet looks like
    // another, so that one misplaced, repeated or dropped shows.
    const StreamPattern* stream_pattern = nullptr;
    uint64_t seed = 0;   // of the varied lengths
    unsigned resets = 0; // --resets: the board is reset this often after the cases
    // Interfaces of the configuration that another driver holds, which no
    // request may be sent to as if claimed.
    std::vector<uint8_t> passed_over;
    // What reports the transfers' results, and clears halts of its own.
    usb::UsbStack stack = usb::UsbStack::Linux;
    // Carried from one streaming case to the next; none: nothing is carried.
    LoopLeftovers* leftovers = nullptr;
};

} // namespace pipegauge
