// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/runkinds.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pipegauge {

// One device picked by where it is plugged in, and what picked it (for messages).
struct DevicePlace {
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string source;
};

// What a run needs to know, made from the command line once, before the run:
// the device, the endpoints, the transfers, the stream and how it is told.
// Zero in `transfer_size` and `depth` means "choose from the endpoint and the
// link's speed".
struct RunSettings {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t endpoint = 0; // check: the OUT endpoint of the loop, 0 when not named
    Direction direction = Direction::Read;
    double seconds = 5.0;
    bool seconds_given = false; // with round_trips, whichever ends first
    uint32_t transfer_size = 0;
    unsigned depth = 0;
    bool verify = false;
    PatternKind pattern = PatternKind::Counter;
    bool pattern_given = false;   // check then streams it too
    std::optional<uint64_t> seed; // drawn before the run where it needs one
    std::optional<uint8_t> in_endpoint;
    bool json = false;
    bool vary = false;        // transfer lengths drawn from the seed
    bool zero_packet = false; // a zero-length packet ends a write of whole packets
    std::optional<DevicePlace> place;
    std::optional<uint64_t> round_trips; // latency
    unsigned resets = 0;                 // check: the board reset this often
    bool reconnect = false;              // wait for the board when it goes away, and go on
    unsigned period_seconds = 0;         // the length of a period summary; 0: none
    bool usbdk = false;                  // libusb's UsbDk backend (Windows)
};

} // namespace pipegauge
