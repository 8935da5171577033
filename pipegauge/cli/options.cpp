// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/cli/options.h"

#include "pipegauge/run/sweep.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace pipegauge {

namespace {

// Hexadecimal with an optional "0x" prefix, as the window passes it ("0x04b4").
bool parse_hex(const std::string& text, unsigned long max, unsigned long& value) {
    // Works on a copy so that callers can still quote the text as typed. The prefix goes only when
    // something follows it: "0x04b4" becomes "04b4", while a bare "0x" has just two characters,
    // stays whole and fails on its x below.
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    // Eight hexadecimal digits are 32 bits, which fit an unsigned long even where that type is 32
    // bits wide, so the conversion below cannot overflow. Leading zeros count: nine digits are
    // refused even when their value is small.
    if (digits.empty() || digits.size() > 8)
        return false;
    // strtoul by itself would skip leading spaces, take a minus sign and stop quietly at the first
    // bad character, so every character is checked first. The cast matters because isxdigit is
    // undefined for a negative char.
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    // The value is stored before it is compared with the limit, so a number above max has already
    // replaced the caller's when this returns false. Callers must look at the result first.
    value = std::strtoul(digits.c_str(), nullptr, 16);
    return value <= max;
}

// Decimal only, with no sign, space or prefix. Ten digits are enough for 4294967295, the largest
// 32-bit number. Zero is accepted here, so an option that needs at least 1 tests for that itself.
bool parse_unsigned(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    // Ten digits can still exceed a 32-bit unsigned long, as 9999999999 does. strtoul then reports
    // the overflow only through errno, which it does not clear on success, so it has to be zeroed
    // first. Where the type is wider, the comparison with max refuses the number instead.
    errno = 0;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return errno == 0 && value <= max;
}

// The prefix alone chooses the base: "10" is ten, "0x10" is sixteen, and "ff" without a prefix is
// refused as bad decimal. Both branches stop at 32 bits, and value stays untouched when the text
// is refused.
bool parse_seed(const std::string& text, uint64_t& value) {
    unsigned long number = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex ? !parse_hex(text, 0xffffffffUL, number) : !parse_unsigned(text, 0xffffffffUL, number))
        return false;
    value = number;
    return true;
}

// Comparing end with the end of the text refuses trailing characters, so "2s" fails although
// strtod reads a 2 from it. The isfinite test is there because strtod also accepts "inf" and
// "nan". Zero is refused here; the --time rule handles "0" before it calls this.
bool parse_seconds(const std::string& text, double& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value) && value > 0.0 &&
           value <= kMaxSeconds;
}

// Builds a fresh result instead of marking the one being filled, so options that were half applied
// before the mistake never reach the caller.
ParsedCommandLine error(const std::string& text) {
    ParsedCommandLine result;
    result.action = ParsedCommandLine::Action::Error;
    result.error = text;
    return result;
}

// What the options say before the positional arguments are known; the checks
// that need both come after.
struct Given {
    // Bus and address wait here, not in Options, because they may come in either order and only a
    // full pair makes a DevicePlace. apply_mode or apply_looking_mode joins them once the whole
    // line is read.
    std::optional<uint8_t> bus;
    std::optional<uint8_t> address;
    // The flags record that the user typed an option. The value in Options cannot tell that, since
    // a typed value may equal the default, and the mode checks must refuse the one and may replace
    // the other.
    bool pattern = false;
    // Kept apart from options.verify so that giving both --verify and --no-verify can be noticed
    // in either order; one shared field would show only the last.
    bool no_verify = false;
    bool time = false;
    bool size = false;
    bool depth = false;
    bool in = false; // --in
    bool count = false;
    bool resets = false;
    bool report = false;
    bool summary_every = false;
};

// One option: its name, whether it takes a value, and what it does with it
// (an error line, or nothing when the value is good).
struct OptionRule {
    // The full name with its dashes, compared with what stands before any '='.
    const char* name;
    bool takes_value;
    // A plain function pointer, so the lambdas in the table cannot capture anything: all they
    // learn must go into Options or Given. Options without a value are called with an empty
    // string.
    std::optional<std::string> (*apply)(const std::string& value, Options& options, Given& given);
};

// Returns the optional type of the rules so that they can return it directly; it always holds a
// line. For --depth 0 the line ends in ", not '0'".
std::optional<std::string> bad_value(const std::string& wanted, const std::string& value) {
    return wanted + ", not '" + value + "'";
}

// The limit of 255 is what makes the narrowing to uint8_t lossless. The target is set only for a
// good number, so it stays empty after a refusal. The name serves the error line only.
std::optional<std::string> bus_or_address(const char* name, const std::string& value,
                                          std::optional<uint8_t>& target) {
    unsigned long number = 0;
    if (!parse_unsigned(value, 255, number) || number == 0)
        return bad_value(std::string(name) + " needs a number from 1 to 255", value);
    target = static_cast<uint8_t>(number);
    return std::nullopt;
}

// The order of the entries does not matter, since find_rule compares whole names. A new entry is
// parsed at once, but it needs more to take effect: run_settings must copy its field, the mode
// checks must decide where it applies, and list and describe refuse it until apply_looking_mode
// lets it through.
const OptionRule kOptionRules[] = {
    {"--time", true,
     [](const std::string& value, Options& options, Given& given) -> std::optional<std::string> {
         // 0 runs until SIGINT or SIGTERM: a board left on overnight.
         if (value == "0") {
             // Only the exact text "0" means no end. "0.0" goes to parse_seconds, which refuses it
             // as not positive.
             options.seconds = 0;
         } else if (!parse_seconds(value, options.seconds)) {
             return bad_value("--time needs a positive number of seconds, or 0 to run until "
                              "stopped",
                              value);
         }
         given.time = true;
         // Recorded twice for two readers: given.time serves the mode checks in this file, while
         // seconds_given travels on through run_settings to the run.
         options.seconds_given = true;
         return std::nullopt;
     }},
    {"--size", true,
     [](const std::string& value, Options& options, Given& given) -> std::optional<std::string> {
         unsigned long number = 0;
         if (!parse_unsigned(value, kMaxTransferSize, number) || number == 0)
             return bad_value("--size needs a number of bytes from 1 to " +
                                  std::to_string(kMaxTransferSize),
                              value);
         // Zero was refused above because a transfer size or depth of 0 stands for no choice: the
         // sweep in main.cpp sets both to 0 to have plan_transfers work out the defaults.
         options.transfer_size = static_cast<uint32_t>(number);
         given.size = true;
         return std::nullopt;
     }},
    {"--depth", true,
     [](const std::string& value, Options& options, Given& given) -> std::optional<std::string> {
         unsigned long number = 0;
         if (!parse_unsigned(value, kMaxDepth, number) || number == 0)
             return bad_value("--depth needs a number from 1 to " + std::to_string(kMaxDepth),
                              value);
         options.depth = static_cast<unsigned>(number);
         given.depth = true;
         return std::nullopt;
     }},
    {"--pattern", true,
     [](const std::string& value, Options& options, Given& given) -> std::optional<std::string> {
         if (value == "counter")
             options.pattern = PatternKind::Counter;
         else if (value == "mod63")
             options.pattern = PatternKind::Mod63;
         else if (value == "random")
             options.pattern = PatternKind::Random;
         else
             return bad_value("--pattern is random, counter or mod63", value);
         // Without this mark the mode functions would take the pattern for a default and put their
         // own in its place, random for loop and latency, mod63 for check.
         given.pattern = true;
         options.pattern_given = true;
         return std::nullopt;
     }},
    {"--seed", true,
     [](const std::string& value, Options& options, Given&) -> std::optional<std::string> {
         // Parsed into a local first, so options.seed is filled only by a good number. Zero is a
         // valid seed, which is why later code asks whether a seed is present and not whether it
         // differs from 0.
         uint64_t seed = 0;
         if (!parse_seed(value, seed))
             return bad_value("--seed needs a number from 0 to 4294967295 (decimal or 0x hex)",
                              value);
         options.seed = seed;
         return std::nullopt;
     }},
    {"--in", true,
     [](const std::string& value, Options& options, Given& given) -> std::optional<std::string> {
         unsigned long number = 0;
         if (!parse_hex(value, 0xff, number))
             return bad_value("--in needs an endpoint address, 0x81 to 0x8f", value);
         // The text is always read as hexadecimal, so --in 81 and --in 0x81 both mean the byte
         // 0x81, not decimal 81.
         options.in_endpoint = static_cast<uint8_t>(number);
         given.in = true;
         return std::nullopt;
     }},
    {"--bus", true,
     [](const std::string& value, Options&, Given& given) {
         return bus_or_address("--bus", value, given.bus);
     }},
    {"--address", true,
     [](const std::string& value, Options&, Given& given) {
         return bus_or_address("--address", value, given.address);
     }},
    {"--verify", false,
     [](const std::string&, Options& options, Given&) -> std::optional<std::string> {
         options.verify = true;
         return std::nullopt;
     }},
    {"--no-verify", false,
     [](const std::string&, Options&, Given& given) -> std::optional<std::string> {
         given.no_verify = true;
         return std::nullopt;
     }},
    {"--vary", false,
     [](const std::string&, Options& options, Given&) -> std::optional<std::string> {
         options.vary = true;
         return std::nullopt;
     }},
    {"--zlp", false,
     [](const std::string&, Options& options, Given&) -> std::optional<std::string> {
         options.zero_packet = true;
         return std::nullopt;
     }},
    {"--json", false,
     [](const std::string&, Options& options, Given&) -> std::optional<std::string> {
         options.json = true;
         return std::nullopt;
     }},
    {"--count", true,
     [](const std::string& value, Options& options, Given& given) -> std::optional<std::string> {
         unsigned long number = 0;
         if (!parse_unsigned(value, kMaxRoundTrips, number) || number == 0)
             return bad_value("--count needs a number of round trips from 1 to " +
                                  std::to_string(kMaxRoundTrips),
                              value);
         options.round_trips = number;
         given.count = true;
         return std::nullopt;
     }},
    {"--resets", true,
     [](const std::string& value, Options& options, Given& given) -> std::optional<std::string> {
         unsigned long number = 0;
         if (!parse_unsigned(value, kMaxResets, number) || number == 0)
             return bad_value("--resets needs a number of resets from 1 to " +
                                  std::to_string(kMaxResets),
                              value);
         options.resets = static_cast<unsigned>(number);
         given.resets = true;
         return std::nullopt;
     }},
    {"--reconnect", false,
     [](const std::string&, Options& options, Given&) -> std::optional<std::string> {
         options.reconnect = true;
         return std::nullopt;
     }},
    {"--usbdk", false,
     [](const std::string&, Options& options, Given&) -> std::optional<std::string> {
         options.usbdk = true;
         return std::nullopt;
     }},
    {"--summary-every", true,
     [](const std::string& value, Options& options, Given& given) -> std::optional<std::string> {
         unsigned long number = 0;
         // The limit is a floating-point constant shared with --time, hence the casts. This option
         // takes whole seconds only: "1.5" fails because parse_unsigned accepts nothing but
         // digits.
         if (!parse_unsigned(value, static_cast<unsigned long>(kMaxSeconds), number) || number == 0)
             return bad_value("--summary-every needs a whole number of seconds from 1 to " +
                                  std::to_string(static_cast<unsigned long>(kMaxSeconds)),
                              value);
         options.summary_every = static_cast<unsigned>(number);
         // This copy of the flag is read by run_settings, which then turns the periods on however
         // short the run is. The one in Given lets apply_mode and apply_sweep refuse the option.
         options.summary_every_given = true;
         given.summary_every = true;
         return std::nullopt;
     }},
    {"--sweep", false,
     [](const std::string&, Options& options, Given&) -> std::optional<std::string> {
         options.sweep = true;
         return std::nullopt;
     }},
    {"--report", true,
     [](const std::string& value, Options& options, Given& given) -> std::optional<std::string> {
         // "--report=" arrives here as a value that is present but empty, so the check for a
         // missing value in parse_command_line does not catch it.
         if (value.empty())
             return std::string("--report needs the name of the picture to write (FILE.svg)");
         options.report_path = value;
         given.report = true;
         return std::nullopt;
     }},
};

// Returns a pointer into the constant table, valid for the whole program. Each option has one such
// address, and parse_command_line relies on that to notice repeats. Names must match in full, so
// "--dep" is not taken for --depth.
const OptionRule* find_rule(const std::string& name) {
    for (const OptionRule& rule : kOptionRules) {
        if (name == rule.name)
            return &rule;
    }
    return nullptr;
}

// The vendor and product IDs, the first two positional arguments.
std::optional<std::string> apply_ids(const std::vector<std::string>& positional, Options& options) {
    unsigned long number = 0;
    // Indexes 0 and 1 are read without a size check, so callers must have made sure of two
    // arguments; apply_positionals calls this only with three or more. The limit 0xffff keeps the
    // narrowing to 16 bits lossless.
    if (!parse_hex(positional[0], 0xffff, number))
        return bad_value("vendor ID must be hexadecimal 0x0000 to 0xffff", positional[0]);
    options.vendor_id = static_cast<uint16_t>(number);
    if (!parse_hex(positional[1], 0xffff, number))
        return bad_value("product ID must be hexadecimal 0x0000 to 0xffff", positional[1]);
    options.product_id = static_cast<uint16_t>(number);
    return std::nullopt;
}

// "0xVVVV 0xPPPP check [0xOUT [0xIN]]": the loop the checks send data
// through, when it is named.
std::optional<std::string> apply_check_positionals(const std::vector<std::string>& positional,
                                                   Options& options) {
    // The IDs are at 0 and 1 and the word check at 2, both handled by the caller. What may follow
    // is the OUT endpoint at 3 and the IN endpoint at 4, so a sixth argument is one too many.
    options.direction = Direction::Check;
    if (positional.size() > 5)
        return "unexpected argument '" + positional[5] + "'";
    unsigned long number = 0;
    if (positional.size() > 3) {
        // Bit 0x80 of an endpoint address is set for IN, so 0x81 is refused here and 0x01 passes.
        // Zero is the control endpoint, which cannot be half of a data loop. The parse comes
        // first, as number means nothing until it succeeds.
        if (!parse_hex(positional[3], 0xff, number) || (number & 0x80) || number == 0)
            return bad_value("the loop's OUT endpoint must be hexadecimal 0x01 to 0x0f",
                             positional[3]);
        options.endpoint = static_cast<uint8_t>(number);
    }
    if (positional.size() > 4) {
        // The mirror of the OUT test: bit 0x80 must be set, and 0x80 alone is the control endpoint
        // seen from the IN side. 0x81 passes, 0x01 does not.
        if (!parse_hex(positional[4], 0xff, number) || !(number & 0x80) || number == 0x80)
            return bad_value("the loop's IN endpoint must be hexadecimal 0x81 to 0x8f",
                             positional[4]);
        options.in_endpoint = static_cast<uint8_t>(number);
    }
    return std::nullopt;
}

// The positional arguments: the IDs, then the endpoint and the mode, or the
// check mode and its endpoints.
std::optional<std::string> apply_positionals(const std::vector<std::string>& positional,
                                             Options& options) {
    // Tested first because list is the one mode that takes no IDs. The word cannot hide a vendor
    // ID, since l is not a hexadecimal digit.
    if (!positional.empty() && positional[0] == "list") {
        options.direction = Direction::List;
        if (positional.size() > 1)
            return "unexpected argument '" + positional[1] + "'";
        return std::nullopt;
    }
    // Here the mode stands third, where a run has its endpoint. Neither describe nor check can be
    // read as a hexadecimal number, so the word settles which form was typed. The size test also
    // guards the index.
    if (positional.size() >= 3 && positional[2] == "describe") {
        if (auto problem = apply_ids(positional, options))
            return problem;
        options.direction = Direction::Describe;
        if (positional.size() > 3)
            return "unexpected argument '" + positional[3] + "'";
        return std::nullopt;
    }
    if (positional.size() >= 3 && positional[2] == "check") {
        if (auto problem = apply_ids(positional, options))
            return problem;
        return apply_check_positionals(positional, options);
    }
    // Every other mode needs exactly four: two IDs, an endpoint and the mode. With "0x04b4 0x00f1
    // 0x02" the mode is absent and the line is "missing arguments"; a fifth argument is quoted
    // back.
    if (positional.size() != 4)
        return positional.size() < 4 ? "missing arguments"
                                     : "unexpected argument '" + positional[4] + "'";
    if (auto problem = apply_ids(positional, options))
        return problem;
    unsigned long number = 0;
    if (!parse_hex(positional[2], 0xff, number))
        return bad_value("endpoint must be hexadecimal 0x00 to 0xff", positional[2]);
    // Only the number is judged here. Whether the device has such an endpoint can be known only
    // once a device has been chosen.
    options.endpoint = static_cast<uint8_t>(number);
    if (positional[3] == "write")
        options.direction = Direction::Write;
    else if (positional[3] == "read")
        options.direction = Direction::Read;
    else if (positional[3] == "loop")
        options.direction = Direction::Loop;
    else if (positional[3] == "latency")
        options.direction = Direction::Latency;
    else
        return bad_value("direction must be write, read, loop or latency", positional[3]);
    return std::nullopt;
}

// Latency times one round trip at a time, each echo checked: it has no queue
// to size and nothing to leave unchecked.
std::optional<std::string> apply_latency_mode(const Given& given, Options& options) {
    // Tests what was typed, because options.verify is about to be set for this mode whatever it
    // held.
    if (given.no_verify)
        return std::string("latency checks every echo; --no-verify applies to loop");
    if (given.depth)
        return std::string("--depth does not apply to latency: one round trip is in flight at "
                           "a time");
    if (options.vary)
        return std::string("--vary applies to write, read and loop; latency sends --size bytes "
                           "each round trip");
    // A typed --verify is therefore accepted and changes nothing. Setting it does not trip the
    // later refusal in apply_mode, which concerns write only.
    options.verify = true;
    if (!given.pattern)
        options.pattern = PatternKind::Random;
    // --count alone runs until that many round trips are done.
    if (given.count && !given.time)
        options.seconds = kMaxSeconds;
    return std::nullopt;
}

// --sweep sets the sizes and depths itself, one cell after another, each for
// --time seconds; what would change them behind its back is refused.
std::optional<std::string> apply_sweep(const std::string& mode, const Given& given,
                                       Options& options) {
    // list and describe never get here, as parse_command_line sends them to apply_looking_mode. So
    // the refusal below speaks either of latency or, in its other branch, of check.
    const Direction direction = options.direction;
    if (direction != Direction::Write && direction != Direction::Read &&
        direction != Direction::Loop)
        return "--sweep applies to write, read and loop; " + mode +
               (direction == Direction::Latency ? " has one round trip in flight, no queue to tune"
                                                : " sets its own lengths and depths");
    // The --time rule lets through only positive numbers and the exact "0", so a typed time that
    // is not positive is the endless one.
    if (given.time && options.seconds <= 0)
        return std::string("--sweep needs seconds for each cell; --time 0 would never end one");
    // In a sweep --size is the upper end of the sizes tried, not the size itself. One below the
    // smallest size would leave no cell to measure.
    if (given.size && options.transfer_size < kSweepSmallestSize)
        return "--sweep measures transfers from " + std::to_string(kSweepSmallestSize) +
               " bytes; its --size is the largest, at least that";
    if (options.vary)
        return std::string("--vary draws each transfer's length; --sweep measures whole sizes");
    if (options.reconnect)
        return std::string("--reconnect does not apply to --sweep: a cell whose board goes away "
                           "ends the sweep");
    if (given.summary_every)
        return std::string("--summary-every does not apply to --sweep: each cell is one figure");
    // The default length of a single run is replaced by that of a cell, because a sweep spends
    // this time once per cell. A typed --time stays as it is.
    if (!given.time)
        options.seconds = kSweepCellSeconds;
    return std::nullopt;
}

// The options that depend on the mode, and the defaults that do.
std::optional<std::string> apply_mode(const std::string& mode, const Given& given,
                                      Options& options) {
    // The order of the steps matters. Options foreign to the mode are refused first, then the mode
    // functions fill in defaults, and the checks after them judge the settled values. The --seed
    // test needs this: loop with --seed 7 passes only because its pattern has become random by
    // then, while read with the counter pattern is refused.
    const bool loop = options.direction == Direction::Loop;
    const bool latency = options.direction == Direction::Latency;
    if (given.count && !latency)
        return "--count counts the round trips of latency; it does not apply to " + mode;
    if (given.resets && options.direction != Direction::Check)
        return "--resets applies to check; " + mode + " does not reset the board";
    if (options.reconnect && (options.direction == Direction::Check || latency))
        return "--reconnect applies to write, read and loop; " + mode +
               " ends when the device goes away";
    if (given.summary_every && (options.direction == Direction::Check || latency))
        return "--summary-every applies to write, read and loop; " + mode +
               " has no periods to sum up";
    if (given.report && options.direction == Direction::Check)
        return std::string("--report draws a run of write, read, loop or latency; check has no "
                           "rates to draw");
    // Comes before the latency step so that latency with --sweep gets the sweep's refusal, before
    // any of latency's defaults are set.
    if (options.sweep) {
        if (auto problem = apply_sweep(mode, given, options))
            return problem;
    }
    if (latency) {
        if (auto problem = apply_latency_mode(given, options))
            return problem;
    }
    if (options.direction == Direction::Check) {
        if (options.verify || given.no_verify)
            return std::string("check verifies what it loops; --verify and --no-verify do not "
                               "apply to it");
        // Tests the typed option and not options.in_endpoint, which a fifth positional argument
        // may have filled too. That argument is applied after the options and would replace the
        // value of --in without a word.
        if (given.in)
            return std::string("check takes its IN endpoint after its OUT endpoint, not with --in");
        // Each case sets its own amounts; taking these and ignoring them
        // would let a user believe they were used.
        for (const auto& [name, is_given] :
             {std::pair{"--time", given.time}, {"--size", given.size}, {"--depth", given.depth}}) {
            // The first of the three in this fixed order is named, whatever order they were typed
            // in: with --depth 4 --time 2 the line is about --time.
            if (is_given)
                return std::string(name) +
                       " does not apply to check: each case sets its own lengths, depths and "
                       "times";
        }
        // The Linux kernel's source/sink function checks what it receives
        // against its own pattern, so that is what check sends by default.
        if (!given.pattern)
            options.pattern = PatternKind::Mod63;
    }
    if (options.verify && options.direction == Direction::Write)
        return std::string("--verify checks data that is read; it does not apply to write");
    // Latency and check have already refused --no-verify in words of their own, so only write and
    // read can be caught here.
    if (!loop && given.no_verify)
        return std::string("--no-verify applies to loop, which verifies unless told not to");
    // Check has refused --in above, which leaves write and read.
    if (!loop && !latency && given.in)
        return "--in names the IN endpoint of a loop; it does not apply to " + mode;
    // Must come before the assignment below, which looks at --no-verify alone and would wipe out
    // the trace of a typed --verify.
    if (loop && options.verify && given.no_verify)
        return std::string("--verify and --no-verify contradict each other");
    if (loop) {
        // Loop alone, or with --verify, ends up checking; only --no-verify turns it off.
        options.verify = !given.no_verify;
        // A counter repeats every 256 bytes, so a lost block of whole periods
        // (every 64 KiB transfer is one) goes unseen; a seeded stream does not.
        if (!given.pattern)
            options.pattern = PatternKind::Random;
    }
    if (options.direction == Direction::Check && (options.vary || options.zero_packet))
        return std::string("--vary and --zlp apply to write, read and loop");
    if (options.zero_packet && options.direction == Direction::Read)
        return std::string("--zlp ends writes; it does not apply to read");
    // Check always uses a seed: its varied lengths, and its streaming cases'
    // random stream unless --pattern names another.
    if (options.seed && options.pattern != PatternKind::Random && !options.vary &&
        options.direction != Direction::Check)
        return "--seed sets the random pattern and --vary's lengths; it does not apply to "
               "--pattern " +
               std::string(options.pattern == PatternKind::Mod63 ? "mod63" : "counter");
    // The two differ exactly when one was typed without the other. Passing this test is what
    // allows both to be read below once the bus is known to be there.
    if (given.bus.has_value() != given.address.has_value())
        return std::string("--bus and --address choose a device together; give both");
    // The text says how the device was chosen; apply_device_variable stores a different one. A
    // place set here also makes that function leave the environment variable alone, which is how
    // the options win.
    if (given.bus)
        options.place = DevicePlace{*given.bus, *given.address, "asked with --bus and --address"};
    return std::nullopt;
}

// For --depth in describe this gives "--depth does not apply to describe: it reads descriptors and
// moves no data".
std::string format_refusal(const std::string& name, const char* mode) {
    std::string line = name;
    line += " does not apply to ";
    line += mode;
    line += ": it reads descriptors and moves no data";
    return line;
}

// list and describe read what the host knows of the devices and move no
// data: an option of a run would be taken and ignored.
std::optional<std::string> apply_looking_mode(const std::vector<const OptionRule*>& seen,
                                              const Given& given, Options& options) {
    // The caller comes here for list and describe only, so whatever is not list is describe.
    const bool list = options.direction == Direction::List;
    const char* const mode = list ? "list" : "describe";
    // Goes by the options seen, not by the flags in Given, because options such as --vary and
    // --zlp leave no flag there. The list keeps the typed order, so the first unsuitable option is
    // the one reported.
    for (const OptionRule* rule : seen) {
        const std::string name = rule->name;
        if (name == "--json" || name == "--usbdk")
            continue;
        if (!list && (name == "--bus" || name == "--address"))
            continue;
        if (list && (name == "--bus" || name == "--address"))
            return name + " does not apply to list: it lists every device";
        // Everything not let through above ends here, so a new entry in kOptionRules is refused by
        // both modes until it is named among the exceptions.
        return format_refusal(name, mode);
    }
    // Matters to describe only: in list the loop has already refused either option.
    if (given.bus.has_value() != given.address.has_value())
        return std::string("--bus and --address choose a device together; give both");
    if (given.bus)
        options.place = DevicePlace{*given.bus, *given.address, "asked with --bus and --address"};
    return std::nullopt;
}

} // namespace

// Expects the arguments without the program's name. Options are applied first, then the positional
// arguments, which fix the mode, and last the checks that need both. The first problem ends the
// parse, and only its line is returned.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
    ParsedCommandLine result;
    // Asking for help is never an error, whatever else is on the line.
    for (const std::string& arg : args) {
        // Every argument is looked at, even one that would be the value of an option, so "--report
        // --help" prints the help. If both help and version are asked for, the first one typed
        // wins.
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            result.action = arg == "--version" ? ParsedCommandLine::Action::Version
                                               : ParsedCommandLine::Action::Help;
            return result;
        }
    }

    // A reference into the result, so that everything the rules write is already in what is
    // returned.
    Options& options = result.options;
    Given given;
    std::vector<std::string> positional;
    std::vector<const OptionRule*> seen;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        // Only two dashes make an option. A word like "-x" is kept as a positional argument and
        // refused later by count or by value, while a bare "--" is looked up as an option and
        // reported as unknown.
        if (name.size() < 2 || name[0] != '-' || name[1] != '-') {
            positional.push_back(name);
            continue;
        }
        // Both "--time 2" and "--time=2".
        std::optional<std::string> value;
        // The split is at the first '=', so a value may hold more of them: "--report=a=b.svg"
        // gives the file a=b.svg. The value has to be copied out before the name is cut short.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionRule* rule = find_rule(name);
        if (!rule)
            return error("unknown option " + name);
        // A second value would silently replace the first.
        if (std::find(seen.begin(), seen.end(), rule) != seen.end())
            return error(name + " is given twice; give it once");
        // The table entry is kept and not the text, so "--time=2" and "--time 2" count as the same
        // option when looking for repeats. apply_looking_mode reads the same list later.
        seen.push_back(rule);
        if (rule->takes_value && !value) {
            if (i + 1 >= args.size())
                return error(name + " needs a value");
            // The next argument is taken whatever it looks like, and the index moves on so that it
            // is not read again. "--time --json" thus complains that --time got '--json'.
            value = args[++i];
        } else if (!rule->takes_value && value) {
            // Also catches "--json=", where the value is empty but was given.
            return error(name + " takes no value");
        }
        if (auto problem = rule->apply(value.value_or(std::string()), options, given))
            return error(*problem);
    }
    // Runs only after the loop has collected every positional argument, which is why options may
    // stand before, between or after them.
    if (auto problem = apply_positionals(positional, options))
        return error(*problem);
    // These two modes must leave before the call below: list has a single positional argument, so
    // there is no mode word at index 2 or 3 to pass on.
    if (options.direction == Direction::List || options.direction == Direction::Describe) {
        if (auto problem = apply_looking_mode(seen, given, options))
            return error(*problem);
        result.action = ParsedCommandLine::Action::Run;
        return result;
    }
    // The mode word is passed for use in the messages. Both indexes exist by now, since
    // apply_positionals accepted check only with three or more arguments and the other modes only
    // with exactly four.
    if (auto problem =
            apply_mode(positional[options.direction == Direction::Check ? 2 : 3], given, options))
        return error(*problem);
    result.action = ParsedCommandLine::Action::Run;
    return result;
}

// A null value means the variable is not set. When the options have already chosen a device the
// variable is not even parsed, so a malformed one does no harm to such a run. This has to happen
// after parse_command_line, which may fill the place, and before run_settings, which copies it.
std::optional<std::string> apply_device_variable(Options& options, const char* value) {
    if (!value || options.place)
        return std::nullopt;
    const std::string text = value;
    const auto colon = text.find(':');
    unsigned long bus = 0;
    unsigned long address = 0;
    // The colon is tested first, as the positions below depend on it. "001:004" splits into "001"
    // and "004", read in base 10 as bus 1 and address 4; in "1:2:3" the second part is "2:3" and
    // fails on its colon.
    if (colon == std::string::npos || !parse_unsigned(text.substr(0, colon), 255, bus) ||
        !parse_unsigned(text.substr(colon + 1), 255, address) || bus == 0 || address == 0)
        return std::string(kDeviceVariable) +
               " must be BUS:ADDRESS (decimal, as in 001:004), not '" + text + "'";
    // Both numbers are from 1 to 255 here, so the casts lose nothing.
    options.place = DevicePlace{static_cast<uint8_t>(bus), static_cast<uint8_t>(address),
                                std::string("chosen by ") + kDeviceVariable};
    return std::nullopt;
}

// Both forms of the command, every option of each: printed after a bad
// command line, it is all the user sees of the help.
std::string usage_line() {
    // Written by hand: nothing ties it to kOptionRules, so a new option must be added here and in
    // help_text as well. It ends without a newline, which its callers supply.
    return "usage: pipegauge 0xVVVV 0xPPPP 0xEE write|read|loop|latency [--time SECONDS] "
           "[--count N] [--report FILE.svg] [--size BYTES] "
           "[--depth N] [--verify|--no-verify] [--pattern random|counter|mod63] [--seed N] "
           "[--vary] [--zlp] [--in 0xEE] [--reconnect] [--summary-every S] [--sweep] [--json] "
           "[--bus N --address N] [--usbdk]\n"
           "       pipegauge 0xVVVV 0xPPPP check [0xOUT [0xIN]] [--pattern P] [--seed N] [--json]\n"
           "                 [--resets N] [--bus N --address N] [--usbdk]\n"
           "       pipegauge 0xVVVV 0xPPPP describe [--json] [--bus N --address N] [--usbdk]\n"
           "       pipegauge list [--json] [--usbdk]";
}

// The raw string opens with a line break, and that is what ends the last usage line. Limits and
// defaults in the text are typed out, whereas the error lines of kOptionRules take theirs from the
// constants, so a changed constant needs an edit here too.
std::string help_text() {
    // clang-format off
    return usage_line() + R"(

Measures how fast data moves to (write) or from (read) one endpoint of a USB device,
or streams through a loopback device in both directions at once (loop), checking
that every byte comes back in order. check runs a catalogue of the endpoint rules
that firmware gets wrong, one line PASS, FAIL or SKIP each: the descriptors read
on the wire against the link's speed, GET_STATUS, halt and clear on every bulk and
interrupt endpoint, a short packet taken as data, the loop with 8 transfers in
flight each way (queued transfers), cancelled in flight and read back to the last
byte the device took (cancel in flight), and with lengths drawn from the seed
(varied lengths), the control buffer of the Linux kernel's Gadget Zero where
the device has one, the standard requests of the USB-IF Command Verifier (bad
descriptors, the other speed, the BOS, requests that must fail, alternate
settings, the toggle after a clear), and a Windows readiness section: whether
Windows binds WinUSB by itself (Microsoft OS descriptors 1.0 and 2.0) and keeps
the board's settings from port to port (a serial number). Data goes through the loop 0xOUT -> 0xIN (default: the first
OUT endpoint that pairs with an IN endpoint that is not a source), emptied first;
the cases on single endpoints send mod63, the streaming cases the random stream
(seeded by --seed, else drawn and printed), unless --pattern names one for all.
Its cases set their own lengths and times: --time, --size and --depth do not
apply. A disconnect ends it with status 1, SIGINT or SIGTERM in the case it was
in, with status 0 (8 if a case had failed).

list prints every attached device: IDs, bus, address, port path, speed, and its
manufacturer, product and serial strings (or why they could not be read).
describe prints one device's configurations, interfaces and alternate settings,
each endpoint's type, max packet (with the high-bandwidth multiplier, 3 x 1024,
or the SuperSpeed burst) and service interval in (micro)frames and time, then
the loops its OUT endpoints pair into as loop and check pair them. Neither
claims the device nor moves data; both take --json, describe --bus/--address.

latency sends one transfer round the loop at a time (written to the OUT endpoint
0xEE, read back from the IN endpoint that loop would read, every echo checked)
and times each round trip, from the write's submission to the read that brought
the echo's last byte back. It prints min, median, p90, p99, p99.9 and max and a
histogram on a log scale.

  0xVVVV 0xPPPP      vendor and product ID of the device (hexadecimal)
  0xEE               endpoint address (0x01-0x0f OUT, 0x81-0x8f IN)
  write|read|loop    write needs an OUT endpoint, read an IN endpoint; loop writes
                     to the OUT endpoint 0xEE and reads the stream back from --in
  latency            round trips through the loop, one at a time, timed
  --time SECONDS     run time (default 5); 0 runs until SIGINT or SIGTERM
  --count N          latency: end after N round trips (with --time, whichever
                     comes first)
  --report FILE.svg  draw the run into FILE.svg: the rate of every second, the
                     latency distribution of loop and latency, the figures
  --size BYTES       bytes per transfer; default: bulk, the largest multiple of the
                     max packet size up to 1 MiB at high speed, 256 KiB at
                     SuperSpeed, 64 KiB at full speed and in a loop; interrupt,
                     one max packet; isochronous, 32 packets (rounded down to
                     whole packets); latency, one max packet
  --depth N          transfers kept in flight, 1 to 256 (default 8; a bulk read
                     or write at high speed, 4)
  --pattern P        data written and verified: counter (byte n of the stream is
                     n mod 256; the default of write and read), mod63 (the Linux
                     kernel's: byte i of every max packet is i mod 63, restarting
                     with each packet and after a short one) or random (a seeded
                     pseudo-random stream; the default of loop)
  --seed N           seed of the random pattern and of --vary's lengths, 0 to
                     4294967295; without it one is drawn and printed, so that a
                     failing run can be replayed
  --verify           read: check that the data read follows the pattern
  --in 0xEE          loop, latency: the IN endpoint the data comes back on
                     (default: the IN endpoint of the same number on the same
                     interface)
  --no-verify        loop: move and count the data without checking it
  --vary             draw each transfer's length from the seed: writes from 1 byte
                     to --size (a quarter whole packets, a quarter shorter than a
                     packet), reads whole packets up to --size; bulk and interrupt
  --zlp              write, loop: end a write of whole packets with a zero-length
                     packet (without it, none is sent; firmware differs in
                     whether it needs one to see the transfer end)
  --reconnect        write, read, loop: when the device goes away, wait for the
                     same board (same port, or same serial number) to come back,
                     claim it again and go on; a loop's stream restarts. Each
                     incident is a line, and the summary lists them
  --summary-every S  a summary of every S seconds (default 60): bytes, mean,
                     lowest and highest one-second rate, errors, incidents;
                     printed by runs longer than a minute or of no set length,
                     and by any run that gives this option (write, read, loop)
  --sweep            write, read, loop: measure every transfer size of whole
                     packets from 16 KiB to 4 MiB (or --size, or what the link
                     moves in a quarter of a cell) at every depth 1, 2, 4 ... 32
                     (or --depth), --time seconds each (default 2), then print
                     the table, the best queue and the default's ratio to it;
                     --report draws rate against size, a curve per depth
  --json             JSON lines on standard output instead of text
  --resets N         check: reset the board N times after the cases, each time
                     requiring the same descriptors and a working loop
  --usbdk            Windows: reach the device through UsbDk (libusb's other
                     Windows backend), which needs no WinUSB driver bound to it;
                     UsbDk must be installed
  --bus N --address N
                     use the device with these IDs at this bus and address
                     (decimal, as lsusb prints them) when several are attached
  --help, --version

Options may come before or after the arguments, as --time 2 or --time=2, each
at most once.

Environment: TALLYLOOP_USB_DEVICE=BUS:ADDRESS chooses the device as --bus and
--address do; the options win. Tallyloop sets it for the device chosen in its
window.

Exit status: 0 done (run time over, or SIGINT/SIGTERM), 1 transfer failed,
2 bad arguments, 3 device or endpoint not found or wrong direction,
4 cannot open or claim, 5 no data moved for 2 s (or in a whole shorter run),
6 verify failed (loop: a byte came back wrong, or bytes written never came
back), 7 the run ended but some transfers failed, 8 check: a check failed,
9 --reconnect: the run ended, but the device went away and came back on the way
(a device that went away and had not come back at the end is 1),
10 isochronous: the run ended, but some packets were lost.
)";
    // clang-format on
}

// Copies field by field and checks nothing, so it relies on the parse having settled the mode and
// its defaults. A field added to both types has to be added here or the run never sees it. The
// sweep flag and the report path are left out, because main.cpp reads them from Options directly.
RunSettings run_settings(const Options& options) {
    RunSettings settings;
    settings.vendor_id = options.vendor_id;
    settings.product_id = options.product_id;
    settings.endpoint = options.endpoint;
    settings.direction = options.direction;
    // Zero passes through unchanged and still means a run without a set end; the test on the
    // periods below treats it as a long one.
    settings.seconds = options.seconds;
    settings.seconds_given = options.seconds_given;
    settings.transfer_size = options.transfer_size;
    settings.depth = options.depth;
    settings.verify = options.verify;
    settings.pattern = options.pattern;
    settings.pattern_given = options.pattern_given;
    // May still be empty. measure in main.cpp draws a seed after this call when the pattern,
    // --vary or check needs one.
    settings.seed = options.seed;
    settings.in_endpoint = options.in_endpoint;
    settings.json = options.json;
    settings.vary = options.vary;
    settings.zero_packet = options.zero_packet;
    // Holds the choice made by the options or, failing that, by the environment variable; it is
    // empty when neither named a device.
    settings.place = options.place;
    settings.round_trips = options.round_trips;
    settings.resets = options.resets;
    settings.reconnect = options.reconnect;
    // An overnight run sums up each stretch of it; a short one has its summary.
    if (options.summary_every_given || options.seconds <= 0 ||
        options.seconds > kPeriodsAfterSeconds)
        settings.period_seconds = options.summary_every;
    settings.usbdk = options.usbdk;
    return settings;
}

} // namespace pipegauge
