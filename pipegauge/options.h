// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

// Loop writes to an OUT endpoint and reads the same stream back from an IN
// endpoint at the same time. Check runs the catalogue of endpoint checks.
// Latency sends one transfer round the loop at a time and times each trip.
// List and Describe move no data: the attached devices, and one device's
// descriptors.
enum class Direction { Write, Read, Loop, Check, Latency, List, Describe };
// Random is a seeded pseudo-random stream: unlike a counter it shows stuck and
// swapped bits, and a lost block never lines up with the next one by chance.
enum class PatternKind { Counter, Mod63, Random };

// One device picked by where it is plugged in, and what picked it (for messages).
struct DevicePlace {
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string source;
};

// The variable through which a launcher names the device among several with the
// same IDs: "BUS:ADDRESS", both decimal, as lsusb prints them ("001:004").
constexpr const char* kDeviceVariable = "TALLYLOOP_USB_DEVICE";

// What the command line asks for. Zero in `transfer_size` and `depth` means
// "choose from the endpoint and the link's speed".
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
// --sweep: the seconds of each cell unless --time says, and the smallest
// transfer it measures (so the smallest --size it takes).
constexpr double kSweepCellSeconds = 2.0;
constexpr uint32_t kSweepSmallestSize = 16u * 1024u;

ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// Takes the device's place from the value of kDeviceVariable (null: unset)
// unless the command line chose one. Returns an error line for a value that is
// not "BUS:ADDRESS".
std::optional<std::string> apply_device_variable(Options& options, const char* value);

// The usage of both forms of the command (several lines), printed after a bad
// command line and at the top of the help.
std::string usage_line();
std::string help_text();

} // namespace pipegauge
