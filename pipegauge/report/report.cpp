// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/report/report.h"

#include "pipegauge/base/jsonline.h"
#include "pipegauge/base/textformat.h"
#include "pipegauge/results/incident.h"
#include "pipegauge/results/outcomewords.h"
#include "usb/hextext.h"

namespace pipegauge {

namespace {

// Turns the description and measurements of a run into strings, either text for people or one JSON
// object, and leaves printing to the caller. The `Report` methods branch on `json_`, which is
// fixed at construction, and change no state, so what a line says depends only on the arguments.
// The JSON lines of runs grow from shared beginnings, `start_json` and `summary_json`, to which
// the caller appends its own members; the text summaries grow from `summary_header` in the same
// way. The helpers in the unnamed namespace put optional results into words or nested objects,
// with separate versions for one-way runs and loops.
std::string direction_name(Direction direction) {
    switch (direction) {
    case Direction::Write:
        return "write";
    case Direction::Loop:
        return "loop";
    case Direction::Check:
        return "check";
    case Direction::Latency:
        return "latency";
    case Direction::List:
        return "list";
    case Direction::Describe:
        return "describe";
    // Read leaves the switch and shares the final return, which also gives the function a result
    // for a value outside the enumeration. Without a default label, a compiler that checks enum
    // switches can point out a new direction that has no name here.
    case Direction::Read:
        break;
    }
    return "read";
}

// A run that writes to the OUT endpoint and reads back from the IN one.
bool two_way(const RunDescription& run) {
    // The summary builders ask this before they mention `in_endpoint`, and the text header before
    // it mentions `stale_bytes`, so a new direction that uses both endpoints has to be added here
    // to get those lines.
    return run.direction == Direction::Loop || run.direction == Direction::Latency;
}

// The lowest or highest one-second rate; there is none when no interval lasted
// long enough to be rated.
std::string rate_text(const std::optional<double>& rate) {
    // The test is on the presence of a rate, not its value: a measured rate of zero prints as
    // "0.00 MB/s", and only a missing one as "n/a".
    return rate ? format("%.2f MB/s (one-second rate)", *rate)
                : std::string("n/a (no interval of 0.5 s or more)");
}

// Every byte written came back and was checked: not when any was lost or
// still on its way, nor when none came back at all.
bool loop_passed(const LoopSummary& result) {
    // The offset is tested for presence, so a mismatch at offset 0 fails too. With 1000 bytes
    // looped, none lost and 24 outstanding the result is false, although `loop_verify_text` calls
    // that run incomplete and not failed.
    return !result.mismatch_offset && result.looped_bytes > 0 && result.lost_bytes == 0 &&
           result.outstanding_bytes == 0;
}

// Used for the JSON summary only; the text summary words the same states itself and says nothing
// about a complete wind-down.
std::string wind_down_name(WindDown wind_down) {
    switch (wind_down) {
    case WindDown::Bounded:
        return "bounded";
    case WindDown::Stopped:
        return "stopped";
    case WindDown::Complete:
        break;
    }
    return "complete";
}

// Latencies are held in seconds and shown in milliseconds: 0.000512 becomes "0.512 ms".
std::string milliseconds(const std::optional<double>& seconds) {
    return seconds ? format("%.3f ms", *seconds * 1e3) : std::string("n/a");
}

// The JSON counterpart of `milliseconds`: a missing latency stays missing, so that it is not
// reported as a latency of zero.
std::optional<double> in_milliseconds(const std::optional<double>& seconds) {
    return seconds ? std::optional<double>(*seconds * 1e3) : std::nullopt;
}

// "random pattern, seed 42" or "counter pattern".
std::string pattern_text(const RunDescription& run) {
    std::string text = run.pattern + " pattern";
    if (run.vary)
        text += ", lengths varied";
    // Tested for presence, so a seed of 0 is shown as well. The cast is there because `%llu` needs
    // exactly `unsigned long long`, which a 64-bit integer type need not be on every platform.
    if (run.seed)
        text += format(", seed %llu", static_cast<unsigned long long>(*run.seed));
    return text;
}

// The cases run from worst to best and the first that holds is the only one told: a loop with both
// a mismatch and lost bytes reports the mismatch. Moving a case changes the verdict that users
// see.
std::string loop_verify_text(const RunDescription& run, const LoopSummary& result) {
    const std::string pattern = pattern_text(run);
    const auto looped = static_cast<unsigned long long>(result.looped_bytes);
    if (result.mismatch_offset)
        return format("FAILED at stream offset %llu (%s)",
                      static_cast<unsigned long long>(*result.mismatch_offset), pattern.c_str());
    // This has to come before the general case of lost bytes, which would otherwise say that the 0
    // bytes that did come back were as written.
    if (result.lost_bytes > 0 && result.looped_bytes == 0)
        return format("FAILED, none of the %llu bytes written came back (%s)",
                      static_cast<unsigned long long>(result.lost_bytes), pattern.c_str());
    if (result.lost_bytes > 0)
        return format("FAILED, %llu bytes written never came back; the %llu that did came back "
                      "as written (%s)",
                      static_cast<unsigned long long>(result.lost_bytes), looped, pattern.c_str());
    // Reached only without a mismatch or lost bytes, so the bytes that did come back were right
    // and the rest are merely undecided: incomplete, not failed.
    if (result.outstanding_bytes > 0)
        return format("incomplete, %llu bytes came back as written and %llu still on their way "
                      "were not checked (%s)",
                      looped, static_cast<unsigned long long>(result.outstanding_bytes),
                      pattern.c_str());
    if (result.looped_bytes == 0)
        return "nothing to check, no data came back (" + pattern + ")";
    // What is left here is a loop with no mismatch, nothing lost, nothing outstanding and some
    // bytes back, the same conditions as in `loop_passed`. Change the two together, or the text
    // and the JSON "passed" flag will disagree.
    return format("passed, %llu bytes came back as written (%s)", looped, pattern.c_str());
}

// Nothing read is nothing checked: a run that moved no data never passes.
bool verify_passed(const VerifyResult& verify) {
    return !verify.first_bad_offset && verify.bytes_checked > 0;
}

// Gives the same verdict as `verify_passed`, but tells a run without data apart from a failed one.
// A bad offset takes precedence over a count of zero checked bytes.
std::string verify_text(const VerifyResult& verify) {
    if (!verify.first_bad_offset && verify.bytes_checked == 0)
        return format("nothing to check, no data was read (%s pattern)", verify.pattern.c_str());
    if (!verify.first_bad_offset)
        return format("passed, %llu bytes follow the %s pattern",
                      static_cast<unsigned long long>(verify.bytes_checked),
                      verify.pattern.c_str());
    return format("FAILED at stream offset %llu: byte ",
                  static_cast<unsigned long long>(*verify.first_bad_offset)) +
           byte_and_expected(verify.bad_value, verify.expected_value) + " (" + verify.pattern +
           " pattern)";
}

// No result means that the run was not verified; the summary then gets a null object, which a
// reader can tell from a check that failed.
std::optional<JsonLine> verify_json(const std::optional<VerifyResult>& result) {
    if (!result)
        return std::nullopt;
    const VerifyResult& verify = *result;
    JsonLine line;
    line.text("pattern", verify.pattern)
        .number("bytes_checked", verify.bytes_checked)
        .flag("passed", verify_passed(verify))
        .number_or_null("first_bad_offset", verify.first_bad_offset);
    // The two byte values mean something only beside a bad offset, so without one their keys are
    // left out, while "first_bad_offset" itself stays in the object.
    if (verify.first_bad_offset)
        line.number("value", verify.bad_value).number("expected", verify.expected_value);
    return line;
}

std::optional<JsonLine> packets_json(const std::optional<PacketLoss>& loss) {
    if (!loss)
        return std::nullopt;
    JsonLine line;
    // The longest gap is counted in packets and turned into time by the interval of one packet in
    // seconds: 8 packets at 0.000125 s give 1 ms.
    line.number("count", loss->packets)
        .number("lost", loss->lost)
        .number("lost_bytes", loss->lost_bytes)
        .general("loss_percent", loss->percent())
        .number("longest_gap", loss->longest_gap)
        .general("longest_gap_ms", static_cast<double>(loss->longest_gap) * loss->interval * 1e3);
    return line;
}

// A loop's result has no optional verify part as a one-way run's has, so the run's `verify`
// setting decides whether there is an object. Without it, "passed" would be judged for bytes that
// nobody compared.
std::optional<JsonLine> loop_verify_json(const RunDescription& run, const LoopSummary& result) {
    if (!run.verify)
        return std::nullopt;
    JsonLine line;
    line.text("pattern", run.pattern)
        .number_or_null("seed", run.seed)
        .number("bytes_checked", result.looped_bytes)
        .flag("passed", loop_passed(result))
        .number_or_null("first_bad_offset", result.mismatch_offset);
    if (result.mismatch_offset) {
        // A received byte may have no expected counterpart. `mismatch_unexpected` marks that case,
        // and `mismatch_expected` must not be reported then, because its value would look like a
        // real byte of the pattern.
        line.number("value", result.mismatch_received);
        if (result.mismatch_unexpected)
            line.null("expected");
        else
            line.number("expected", result.mismatch_expected);
    }
    return line;
}

} // namespace

// Returned as an open `JsonLine` and not as a string, so that each kind of start line can append
// its members before it calls `str()`.
JsonLine start_json(const RunDescription& run) {
    JsonLine line;
    line.text("event", "start")
        .text("vendor_id", usb::hex_number(run.vendor_id, 4))
        .text("product_id", usb::hex_number(run.product_id, 4))
        .number("bus", run.bus)
        .number("address", run.address)
        .text("endpoint", usb::endpoint_name(run.endpoint));
    return line;
}

JsonLine summary_json(const RunDescription& run) {
    JsonLine line;
    line.text("event", "summary")
        .text("direction", direction_name(run.direction))
        .text("endpoint", usb::endpoint_name(run.endpoint));
    // One-way runs leave the key out altogether, so its presence tells a reader that the run used
    // two endpoints.
    if (two_way(run))
        line.text("in_endpoint", usb::endpoint_name(run.in_endpoint));
    return line.text("type", run.transfer_type).text("speed", run.speed);
}

// Each line here ends in a line break because the caller appends more. The labels are padded so
// that the values start in one column; a label added here or in the summaries has to keep that
// width.
std::string summary_header(const RunDescription& run) {
    std::string text = "summary\n";
    text += "  direction: " + direction_name(run.direction) + "\n";
    if (two_way(run))
        text += format("  endpoints: OUT %s, IN %s, %s, max packet %u bytes\n",
                       usb::endpoint_name(run.endpoint).c_str(),
                       usb::endpoint_name(run.in_endpoint).c_str(), run.transfer_type.c_str(),
                       run.max_packet_size);
    else
        text += format("  endpoint:  %s, %s, %s\n", usb::endpoint_name(run.endpoint).c_str(),
                       run.transfer_type.c_str(), max_packet_text(run).c_str());
    text += "  speed:     " + speed_text(run.speed) + "\n";
    if (two_way(run))
        text += format("  stale:     %llu bytes discarded before the first transfer\n",
                       static_cast<unsigned long long>(run.stale_bytes));
    return text;
}

// `%g` drops trailing zeros, so 5.0 gives "for 5 s" and 2.5 gives "for 2.5 s". A negative time
// reads as "until stopped", just as 0 does.
std::string run_time_text(double seconds) {
    return seconds > 0 ? format("for %g s", seconds) : std::string("until stopped");
}

// Words are matched exactly, and one that is not listed, an empty one included, gives "unknown
// speed". The JSON lines carry the word itself, so this wording can change without touching them.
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

std::string run_device_text(const RunDescription& run) {
    return device_text(run.vendor_id, run.product_id, run.bus, run.address);
}

std::string Report::start(const RunDescription& run) const {
    if (json_) {
        JsonLine line = start_json(run);
        line.text("direction", direction_name(run.direction))
            .text("type", run.transfer_type)
            .text("speed", run.speed)
            .number("max_packet_size", run.max_packet_size)
            .number("transfer_size", run.transfer_size)
            .number("iso_packets", run.iso_packets)
            .number("packets_per_interval", run.packets_per_interval)
            .number("depth", run.depth)
            .general("seconds", run.seconds);
        // The pattern goes with the seed here: without a seed neither key is written. `loop_start`
        // differs, as it writes the pattern in every case and a null for a missing seed.
        if (run.seed)
            line.text("pattern", run.pattern).number("seed", *run.seed);
        if (run.vary)
            line.flag("vary", true);
        return line.str();
    }
    // Every direction but Write is worded as reading, so a two-way run needs a start line of its
    // own, as a loop has in `loop_start`.
    std::string line = format("pipegauge: %s endpoint %s of %s: %s, %s, %s",
                              run.direction == Direction::Write ? "writing to" : "reading from",
                              usb::endpoint_name(run.endpoint).c_str(),
                              run_device_text(run).c_str(), run.transfer_type.c_str(),
                              max_packet_text(run).c_str(), speed_text(run.speed).c_str());
    line += "\n";
    if (run.iso_packets > 0)
        line += format("transfers of %u bytes (%s), %u in flight, %s", run.transfer_size,
                       packets_text(run.iso_packets).c_str(), run.depth,
                       run_time_text(run.seconds).c_str());
    else
        line += format("transfers of %s%u bytes, %u in flight, %s", run.vary ? "1 to " : "",
                       run.transfer_size, run.depth, run_time_text(run.seconds).c_str());
    // A seed is worth nothing unless it is seen: it replays the stream.
    if (run.seed)
        line += "; " + pattern_text(run);
    return line;
}

// The stale bytes are part of this line, so the endpoint has to be emptied and `run.stale_bytes`
// filled in before the call. The text is several lines in one string, with no line break after the
// last.
std::string Report::loop_start(const RunDescription& run) const {
    if (json_) {
        return start_json(run)
            .text("in_endpoint", usb::endpoint_name(run.in_endpoint))
            .flag("in_endpoint_default", run.in_endpoint_default)
            .text("direction", "loop")
            .text("type", run.transfer_type)
            .text("speed", run.speed)
            .number("max_packet_size", run.max_packet_size)
            .number("in_max_packet_size", run.in_max_packet_size)
            .number("transfer_size", run.transfer_size)
            .number("depth", run.depth)
            .general("seconds", run.seconds)
            .text("pattern", run.pattern)
            .number_or_null("seed", run.seed)
            .flag("vary", run.vary)
            .flag("verify", run.verify)
            .number("stale_bytes", run.stale_bytes)
            .str();
    }
    std::string line = format(
        "pipegauge: looping from endpoint %s to endpoint %s of %s: %s, max packet %u bytes, %s",
        usb::endpoint_name(run.endpoint).c_str(), usb::endpoint_name(run.in_endpoint).c_str(),
        run_device_text(run).c_str(), run.transfer_type.c_str(), run.max_packet_size,
        speed_text(run.speed).c_str());
    line += "\n";
    // Said only when the IN endpoint was not chosen by the user, who may need to know which one
    // was taken and how to pick another.
    if (run.in_endpoint_default)
        line += format("IN endpoint %s: the IN endpoint beside OUT %s on its interface (--in "
                       "chooses another)\n",
                       usb::endpoint_name(run.in_endpoint).c_str(),
                       usb::endpoint_name(run.endpoint).c_str());
    line += format("transfers of %s%u bytes, %u in flight each way, %s; %s, %s\n",
                   run.vary ? "1 to " : "", run.transfer_size, run.depth,
                   run_time_text(run.seconds).c_str(), pattern_text(run).c_str(),
                   run.verify ? "every byte checked" : "not checked (--no-verify)");
    line += format("discarded %llu stale bytes from endpoint %s before the first transfer",
                   static_cast<unsigned long long>(run.stale_bytes),
                   usb::endpoint_name(run.in_endpoint).c_str());
    return line;
}

std::string Report::loop_interval(const LoopSample& sample) const {
    if (json_) {
        // The time and the plain "bytes" and "mb_per_s" come from the looped sample, so they stand
        // under the same keys as in `interval`; the written and read streams have keys of their
        // own.
        return JsonLine()
            .text("event", "interval")
            .fixed("elapsed", sample.looped.elapsed, 3)
            .fixed("duration", sample.looped.duration, 3)
            .number("bytes", sample.looped.bytes)
            .fixed("mb_per_s", sample.looped.megabytes_per_second(), 3)
            .number("written_bytes", sample.written.bytes)
            .fixed("write_mb_per_s", sample.written.megabytes_per_second(), 3)
            .number("read_bytes", sample.read.bytes)
            .fixed("read_mb_per_s", sample.read.megabytes_per_second(), 3)
            .str();
    }
    // The minimum widths keep successive lines in columns: 12.3 s is padded to "  12.30". Larger
    // values are not cut off, they only push the rest of the line to the right.
    return format("%7.2f s  out %10.2f MB/s  in %10.2f MB/s  looped %14llu bytes %10.2f MB/s",
                  sample.looped.elapsed, sample.written.megabytes_per_second(),
                  sample.read.megabytes_per_second(),
                  static_cast<unsigned long long>(sample.looped.bytes),
                  sample.looped.megabytes_per_second());
}

std::string Report::loop_summary(const RunDescription& run, const LoopSummary& result) const {
    if (json_) {
        JsonLine line = summary_json(run);
        // "bytes" repeats the looped count that follows as "looped_bytes", so a reader that knows
        // only the one-way summary finds the run's main figure under the same key.
        line.number("bytes", result.looped_bytes)
            .fixed("seconds", result.seconds, 3)
            .fixed("average_mb_per_s", result.average_mb_per_s, 3)
            .fixed_or_null("min_mb_per_s", result.min_mb_per_s, 3)
            .fixed_or_null("max_mb_per_s", result.max_mb_per_s, 3);
        JsonLine latency;
        latency.fixed_or_null("median", in_milliseconds(result.latency_median), 3)
            .fixed_or_null("p99", in_milliseconds(result.latency_p99), 3)
            .fixed_or_null("max", in_milliseconds(result.latency_max), 3);
        return line.number("written_bytes", result.written_bytes)
            .number("read_bytes", result.read_bytes)
            .number("looped_bytes", result.looped_bytes)
            .number("lost_bytes", result.lost_bytes)
            .number("outstanding_bytes", result.outstanding_bytes)
            .text("wind_down", wind_down_name(result.wind_down))
            .number("stale_bytes", run.stale_bytes)
            .object("latency_ms", latency)
            .number("errors", result.errors)
            .text("outcome", outcome_name(result.outcome))
            .text("message", result.message)
            .object_or_null("verify", loop_verify_json(run, result))
            .members(incidents_json(result.incidents, run.reconnect))
            .str();
    }

    std::string text = summary_header(run);
    text +=
        format("  written:   %llu bytes\n", static_cast<unsigned long long>(result.written_bytes));
    text += format("  read:      %llu bytes\n", static_cast<unsigned long long>(result.read_bytes));
    text += format("  looped:    %llu bytes %s in %.2f s\n",
                   static_cast<unsigned long long>(result.looped_bytes),
                   run.verify ? "verified" : "back (not checked)", result.seconds);
    text += format("  average:   %.2f MB/s (looped)\n", result.average_mb_per_s);
    text += "  lowest:    " + rate_text(result.min_mb_per_s) + "\n";
    text += "  highest:   " + rate_text(result.max_mb_per_s) + "\n";
    text += "  latency:   median " + milliseconds(result.latency_median) + ", 99th percentile " +
            milliseconds(result.latency_p99) + ", max " + milliseconds(result.latency_max) +
            " (write completion to read completion)\n";
    text += format("  lost:      %llu bytes written that never came back\n",
                   static_cast<unsigned long long>(result.lost_bytes));
    // A complete wind-down gets no line. `wind_down_limit` is shown only when the bound ended the
    // wait; after a stop request the limit was not the reason.
    if (result.wind_down != WindDown::Complete)
        text += "  wind-down: " +
                (result.wind_down == WindDown::Stopped
                     ? std::string("ended by the stop request")
                     : format("reached its bound of %g s", result.wind_down_limit)) +
                format(", %llu bytes written still on their way back\n",
                       static_cast<unsigned long long>(result.outstanding_bytes));
    text += format("  errors:    %llu\n", static_cast<unsigned long long>(result.errors));
    if (run.verify)
        text += "  verify:    " + loop_verify_text(run, result) + "\n";
    text += incidents_summary(result.incidents, run.reconnect);
    // The last line has no line break, as the header promises, so every part before it must end
    // with its own.
    text += "  ended:     " + outcome_text(result.outcome, result.message);
    return text;
}

std::vector<std::string> dump_lines(uint64_t dump_offset, const std::vector<uint8_t>& expected,
                                    const std::vector<uint8_t>& received, uint64_t bad_offset) {
    // One lambda formats both streams, so the two lines bracket the same stream offset and can be
    // compared byte by byte.
    const auto line = [&](const char* name, const std::vector<uint8_t>& bytes) {
        std::string text =
            format("  %s from offset %llu:", name, static_cast<unsigned long long>(dump_offset));
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The index counts from the start of the dump: with a dump from offset 100 and a bad
            // offset of 102, the byte at index 2 is put in brackets.
            const bool bad = dump_offset + i == bad_offset;
            text += format(bad ? " [%02x]" : " %02x", static_cast<unsigned>(bytes[i]));
        }
        // A stream that ends before the bad offset has no byte to bracket: 2 bytes from offset 100
        // with a bad offset of 102 give 2 <= 2 and "[none]", while 3 bytes do not. `bad_offset`
        // must not lie below `dump_offset`, since the unsigned difference would wrap around.
        if (bytes.size() <= bad_offset - dump_offset)
            text += " [none]";
        return text;
    };
    return {line("expected", expected), line("received", received)};
}

std::string Report::interval(const IntervalSample& sample) const {
    if (json_) {
        return JsonLine()
            .text("event", "interval")
            .fixed("elapsed", sample.elapsed, 3)
            .fixed("duration", sample.duration, 3)
            .number("bytes", sample.bytes)
            .fixed("mb_per_s", sample.megabytes_per_second(), 3)
            .str();
    }
    return format("%7.2f s %14llu bytes %10.2f MB/s", sample.elapsed,
                  static_cast<unsigned long long>(sample.bytes), sample.megabytes_per_second());
}

// Packet loss and verification are optional in the result. JSON keeps their keys and passes on the
// missing value, while the text leaves their lines out.
std::string Report::summary(const RunDescription& run, const RunSummary& result) const {
    if (json_) {
        return summary_json(run)
            .number("bytes", result.total_bytes)
            .fixed("seconds", result.seconds, 3)
            .fixed("average_mb_per_s", result.average_mb_per_s, 3)
            .fixed_or_null("min_mb_per_s", result.min_mb_per_s, 3)
            .fixed_or_null("max_mb_per_s", result.max_mb_per_s, 3)
            .number("errors", result.errors)
            .object_or_null("packets", packets_json(result.packet_loss))
            .text("outcome", outcome_name(result.outcome))
            .text("message", result.message)
            .object_or_null("verify", verify_json(result.verify))
            .members(incidents_json(result.incidents, run.reconnect))
            .str();
    }

    std::string text = summary_header(run);
    text += format("  total:     %llu bytes in %.2f s\n",
                   static_cast<unsigned long long>(result.total_bytes), result.seconds);
    text += format("  average:   %.2f MB/s\n", result.average_mb_per_s);
    text += "  lowest:    " + rate_text(result.min_mb_per_s) + "\n";
    text += "  highest:   " + rate_text(result.max_mb_per_s) + "\n";
    text += format("  errors:    %llu\n", static_cast<unsigned long long>(result.errors));
    if (result.packet_loss)
        text += format("  packets:   %llu, ",
                       static_cast<unsigned long long>(result.packet_loss->packets)) +
                packet_loss_text(*result.packet_loss) +
                format(", %llu bytes not carried\n",
                       static_cast<unsigned long long>(result.packet_loss->lost_bytes));
    if (result.verify)
        text += "  verify:    " + verify_text(*result.verify) + "\n";
    text += incidents_summary(result.incidents, run.reconnect);
    text += "  ended:     " + outcome_text(result.outcome, result.message);
    return text;
}

std::string max_packet_text(const RunDescription& run) {
    // The first test also keeps a count of 0 from reaching the division. 3072 bytes in 3 packets
    // print as "3 × 1024"; a size that does not divide evenly is shown whole, so that no rounded
    // packet size appears.
    if (run.packets_per_interval > 1 && run.max_packet_size % run.packets_per_interval == 0)
        return format("max packet %u × %u bytes", run.packets_per_interval,
                      run.max_packet_size / run.packets_per_interval);
    return format("max packet %u bytes", run.max_packet_size);
}

} // namespace pipegauge
