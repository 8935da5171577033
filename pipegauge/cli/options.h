// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/runsettings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

// The variable through which a launcher names the device among several with the
// same IDs: "BUS:ADDRESS", both decimal, as lsusb prints them ("001:004").
constexpr const char* kDeviceVariable = "TALLYLOOP_USB_DEVICE";

// What the command line asks for. Zero in `transfer_size` and `depth` means
// "choose from the endpoint and the link's speed".
// Runs get RunSettings made from it (see run_settings).
struct Options {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t endpoint = 0; // check: the OUT endpoint of the loop, 0 when not named
    Direction direction = Direction::Read;
    double seconds = 5.0;
    uint32_t transfer_size = 0;
    unsigned depth = 0;
    bool verify = false;                        // loop: on unless --no-verify
    PatternKind pattern = PatternKind::Counter; // loop: Random unless --pattern
    bool pattern_given = false;                 // --pattern: check then streams it too
    std::optional<uint64_t> seed;               // --seed; else one is drawn and printed
    std::optional<uint8_t> in_endpoint;         // loop: --in
    bool json = false;
    bool vary = false;                // --vary: transfer lengths drawn from the seed
    bool zero_packet = false;         // --zlp: a zero-length packet ends a write of whole packets
    std::optional<DevicePlace> place; // --bus and --address, or kDeviceVariable
    bool seconds_given = false;       // --time: with --count, whichever ends first
    std::optional<uint64_t> round_trips;    // latency: --count
    unsigned resets = 0;                    // check: --resets, the board reset this often
    std::optional<std::string> report_path; // --report: a picture of the run (SVG)
    bool reconnect = false; // --reconnect: wait for the board when it goes away, and go on
    // --summary-every: the length of a period summary; runs longer than a
    // minute (or of no set length) print them, and so does any run that asks
    unsigned summary_every = 60;
    bool summary_every_given = false;
    bool usbdk = false; // --usbdk: libusb's UsbDk backend (Windows)
    // --sweep: a grid of transfer sizes and queue depths, `seconds` each;
    // --size and --depth, when given, are the grid's largest
    bool sweep = false;
};

struct ParsedCommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Error;
    Options options;
    std::string error; // for Action::Error: what is wrong, one line
};

// Limits of the options, shared with the help text.
constexpr unsigned kMaxDepth = 256;
constexpr uint32_t kMaxTransferSize = 16u * 1024u * 1024u;
constexpr double kMaxSeconds = 7.0 * 24.0 * 3600.0;
constexpr uint64_t kMaxRoundTrips = 4294967295u;
constexpr unsigned kMaxResets = 10000; // check --resets
// A run longer than this prints a summary of each period (--summary-every).
constexpr double kPeriodsAfterSeconds = 60.0;

ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// What the run needs of the command line: --summary-every becomes the period
// of a run longer than a minute (or of no set length), or of any that asked.
RunSettings run_settings(const Options& options);

// Takes the device's place from the value of kDeviceVariable (null: unset)
// unless the command line chose one. Returns an error line for a value that is
// not "BUS:ADDRESS".
std::optional<std::string> apply_device_variable(Options& options, const char* value);

// The usage of both forms of the command (several lines), printed after a bad
// command line and at the top of the help.
std::string usage_line();
std::string help_text();

} // namespace pipegauge
