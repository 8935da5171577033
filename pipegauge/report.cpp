/*
 * Formats a run as output text: an opening description, a line for each interval and a closing
 * summary. Each of the three Report methods branches once on json_, the only state, and builds
 * either a JSON object or wording for people from the same values. The small helpers in the
 * unnamed namespace settle how one value reads in each form, so an absent rate becomes null in
 * JSON and an explained n/a in text. Nothing is printed or remembered between calls, so the
 * methods can be called in any order, and the caller adds the final line end.
 */
#include "pipegauge/report.h"

#include <cstdarg>
#include <cstdio>

namespace pipegauge {

namespace {

// The attribute makes GCC and Clang check the arguments against the pattern, counting from 1: the
// pattern is argument 1 and the values start at argument 2. It sits on a separate declaration
// because GCC does not take it in this position on a definition.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
    char buffer[512];
    va_list args;
    va_start(args, pattern);
    // vsnprintf never writes past the buffer: longer text is cut to 511 characters plus the
    // terminator. A negative result means the formatting failed, and the caller then gets an empty
    // string. A run's message can have any length, so callers append it to the result instead of
    // passing it through here.
    const int length = std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return length < 0 ? std::string() : std::string(buffer);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would count as below
            // 0x20 without the cast.
            if (static_cast<unsigned char>(c) < 0x20)
                out += format("\\u%04x", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
    return out + "\"";
}

// The result goes into the JSON without quotes, so a missing rate is a real null and not a string.
std::string json_rate(const std::optional<double>& rate) {
    return rate ? format("%.3f", *rate) : std::string("null");
}

std::string hex_byte(uint8_t value) {
    return format("0x%02x", static_cast<unsigned>(value));
}

std::string direction_name(Direction direction) {
    return direction == Direction::Write ? "write" : "read";
}

std::string rate_text(const std::optional<double>& rate) {
    return rate ? format("%.2f MB/s", *rate) : std::string("n/a (no interval of 0.5 s or more)");
}

// The two ordinary endings have fixed wording, whatever the message says. Every other outcome
// prefers its message, which can say more, and falls back on the bare name when the message is
// empty.
std::string outcome_text(const RunSummary& result) {
    switch (result.outcome) {
    case Outcome::Completed:
        return "run time over";
    case Outcome::Interrupted:
        return "stopped by signal";
    default:
        return result.message.empty() ? outcome_name(result.outcome) : result.message;
    }
}

// An empty first_bad_offset is what counts as a pass; bad_value and expected_value are read only
// when it is set.
std::string verify_text(const VerifyResult& verify) {
    if (!verify.first_bad_offset)
        return format("passed, %llu bytes follow the %s pattern",
                      static_cast<unsigned long long>(verify.bytes_checked),
                      verify.pattern.c_str());
    return format("FAILED at stream offset %llu: byte 0x%02x, expected 0x%02x (%s pattern)",
                  static_cast<unsigned long long>(*verify.first_bad_offset),
                  static_cast<unsigned>(verify.bad_value),
                  static_cast<unsigned>(verify.expected_value), verify.pattern.c_str());
}

} // namespace

// These names are also the "outcome" values of the JSON summary, so changing one changes what
// programs reading that output see. They are written there without escaping and must stay free of
// quotes and backslashes.
std::string outcome_name(Outcome outcome) {
    switch (outcome) {
    case Outcome::Completed:
        return "completed";
    case Outcome::Interrupted:
        return "interrupted";
    case Outcome::OutputClosed:
        return "output closed";
    case Outcome::Stall:
        return "stall";
    case Outcome::Disconnected:
        return "disconnected";
    case Outcome::TransferError:
        return "transfer error";
    case Outcome::NoData:
        return "no data";
    case Outcome::VerifyFailed:
        return "verify failed";
    case Outcome::SomeFailed:
        return "some transfers failed";
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point at
    // a newly added outcome. This line covers a value outside the enumeration.
    return "unknown";
}

// Matches the exact short names. Anything else, the empty string included, reads as unknown speed,
// while the JSON output passes the short name on as it is.
std::string speed_text(const std::string& speed) {
    if (speed == "low")
        return "low speed (1.5 Mbit/s)";
    if (speed == "full")
        return "full speed (12 Mbit/s)";
    if (speed == "high")
        return "high speed (480 Mbit/s)";
    if (speed == "super")
        return "SuperSpeed (5 Gbit/s)";
    if (speed == "super+")
        return "SuperSpeed+ (10 Gbit/s)";
    return "unknown speed";
}

std::string Report::start(const RunDescription& run) const {
    if (json_) {
        // The IDs and the endpoint are quoted strings because JSON has no hexadecimal numbers.
        // iso_packets is present even when it is 0, so the object has the same keys for each kind
        // of transfer.
        return format("{\"event\":\"start\",\"vendor_id\":\"0x%04x\",\"product_id\":\"0x%04x\","
                      "\"bus\":%u,\"address\":%u,\"endpoint\":\"%s\",\"direction\":\"%s\","
                      "\"type\":\"%s\",\"speed\":\"%s\",\"max_packet_size\":%u,"
                      "\"transfer_size\":%u,\"iso_packets\":%u,\"depth\":%u,\"seconds\":%g}",
                      run.vendor_id, run.product_id, run.bus, run.address,
                      hex_byte(run.endpoint).c_str(), direction_name(run.direction).c_str(),
                      run.transfer_type.c_str(), run.speed.c_str(), run.max_packet_size,
                      run.transfer_size, run.iso_packets, run.depth, run.seconds);
    }
    std::string line = format(
        "pipegauge: %s endpoint %s of %04x:%04x (bus %u, address %u): %s, max packet %u bytes, %s",
        run.direction == Direction::Write ? "writing to" : "reading from",
        hex_byte(run.endpoint).c_str(), run.vendor_id, run.product_id, run.bus, run.address,
        run.transfer_type.c_str(), run.max_packet_size, speed_text(run.speed).c_str());
    // The description takes two lines of text in one string; only the break between them is
    // included.
    line += "\n";
    // With iso_packets at 0 there is no packet count to tell, and the wording leaves it out.
    if (run.iso_packets > 0)
        line += format("transfers of %u bytes (%u packets), %u in flight, for %g s",
                       run.transfer_size, run.iso_packets, run.depth, run.seconds);
    else
        line += format("transfers of %u bytes, %u in flight, for %g s", run.transfer_size,
                       run.depth, run.seconds);
    return line;
}

std::string Report::interval(const IntervalSample& sample) const {
    if (json_) {
        return format("{\"event\":\"interval\",\"elapsed\":%.3f,\"duration\":%.3f,\"bytes\":%llu,"
                      "\"mb_per_s\":%.3f}",
                      sample.elapsed, sample.duration,
                      static_cast<unsigned long long>(sample.bytes), sample.megabytes_per_second());
    }
    // Fixed widths keep the columns of successive intervals aligned: the time is right-aligned in
    // 7 places, the byte count in 14 and the rate in 10. A larger value widens its line but is not
    // cut.
    return format("%7.2f s %14llu bytes %10.2f MB/s", sample.elapsed,
                  static_cast<unsigned long long>(sample.bytes), sample.megabytes_per_second());
}

std::string Report::summary(const RunDescription& run, const RunSummary& result) const {
    if (json_) {
        // Stays the bare word null when the run has no verify result, so the key is there either
        // way.
        std::string verify = "null";
        if (result.verify) {
            const VerifyResult& v = *result.verify;
            // This piece leaves the object open after a comma; both branches below must add
            // first_bad_offset and the closing brace.
            verify = format("{\"pattern\":%s,\"bytes_checked\":%llu,\"passed\":%s,",
                            json_string(v.pattern).c_str(),
                            static_cast<unsigned long long>(v.bytes_checked),
                            v.first_bad_offset ? "false" : "true");
            // The byte values are decimal numbers here and hexadecimal in the text form: a byte
            // shown as 0x1f there is 31 in JSON.
            if (v.first_bad_offset)
                verify += format("\"first_bad_offset\":%llu,\"value\":%u,\"expected\":%u}",
                                 static_cast<unsigned long long>(*v.first_bad_offset),
                                 static_cast<unsigned>(v.bad_value),
                                 static_cast<unsigned>(v.expected_value));
            else
                verify += "\"first_bad_offset\":null}";
        }
        // The formatted part ends right after the "message" key. The message is appended through
        // json_string, which escapes it and keeps it clear of the length limit of format, and the
        // verify object is already JSON and goes in unquoted.
        return format("{\"event\":\"summary\",\"direction\":\"%s\",\"endpoint\":\"%s\","
                      "\"type\":\"%s\",\"speed\":\"%s\",\"bytes\":%llu,\"seconds\":%.3f,"
                      "\"average_mb_per_s\":%.3f,\"min_mb_per_s\":%s,\"max_mb_per_s\":%s,"
                      "\"errors\":%llu,\"outcome\":\"%s\",\"message\":",
                      direction_name(run.direction).c_str(), hex_byte(run.endpoint).c_str(),
                      run.transfer_type.c_str(), run.speed.c_str(),
                      static_cast<unsigned long long>(result.total_bytes), result.seconds,
                      result.average_mb_per_s, json_rate(result.min_mb_per_s).c_str(),
                      json_rate(result.max_mb_per_s).c_str(),
                      static_cast<unsigned long long>(result.errors),
                      outcome_name(result.outcome).c_str()) +
               json_string(result.message) + ",\"verify\":" + verify + "}";
    }

    std::string text = "summary\n";
    text += "  direction: " + direction_name(run.direction) + "\n";
    text += format("  endpoint:  %s, %s, max packet %u bytes\n", hex_byte(run.endpoint).c_str(),
                   run.transfer_type.c_str(), run.max_packet_size);
    text += "  speed:     " + speed_text(run.speed) + "\n";
    text += format("  total:     %llu bytes in %.2f s\n",
                   static_cast<unsigned long long>(result.total_bytes), result.seconds);
    text += format("  average:   %.2f MB/s\n", result.average_mb_per_s);
    text += "  lowest:    " + rate_text(result.min_mb_per_s) + " (one-second rate)\n";
    text += "  highest:   " + rate_text(result.max_mb_per_s) + " (one-second rate)\n";
    text += format("  errors:    %llu\n", static_cast<unsigned long long>(result.errors));
    // The verify line appears only when there is a result, so a run without one does not look as
    // if it had passed.
    if (result.verify)
        text += "  verify:    " + verify_text(*result.verify) + "\n";
    // The last line goes without a line end, unlike the ones before it.
    text += "  ended:     " + outcome_text(result);
    return text;
}

} // namespace pipegauge
