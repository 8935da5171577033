// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/latencyreport.h"

#include "pipegauge/jsonline.h"
#include "pipegauge/outcomewords.h"
#include "pipegauge/report.h"
#include "pipegauge/textformat.h"
#include "usb/hextext.h"

#include <algorithm>

namespace pipegauge {

namespace {

// Seconds in, milliseconds out, with three decimals and so to the microsecond: 0.00125 gives
// "1.250 ms". A figure that does not exist becomes "n/a", which keeps the sentence around it
// whole.
std::string ms(const std::optional<double>& seconds) {
    return seconds ? format("%.3f ms", *seconds * 1e3) : std::string("n/a");
}

// The same figure as a bare JSON number, its unit left to the key. A missing one is an unquoted
// null, so that a reader never meets a string where it expects a number.
std::string json_ms(const std::optional<double>& seconds) {
    return seconds ? format("%.3f", *seconds * 1e3) : std::string("null");
}

// uint64_t is unsigned long on some platforms, and variadic arguments are not converted to what
// %llu expects, so each 64-bit count goes through here first.
unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// "random pattern, seed 42": what every echo was checked against.
std::string pattern_words(const RunDescription& run) {
    // The test is for the presence of a seed, not its value: seed 0 is still named.
    return run.pattern + " pattern" + (run.seed ? format(", seed %llu", ull(*run.seed)) : "");
}

// How long the run was asked to last.
std::string extent_text(const RunDescription& run) {
    // Without a count only the time can end the run as asked.
    if (!run.round_trips)
        return run_time_text(run.seconds);
    // --time 0 sets no time: the count alone ends the run.
    if (!run.seconds_given || run.seconds <= 0)
        return format("for %llu round trips", ull(*run.round_trips));
    return format("for %llu round trips or %g s, whichever ends first", ull(*run.round_trips),
                  run.seconds);
}

// Picks the words for the summary's last line. Completed stands for two ends, the count reached or
// the time over, and only the number of round trips tells them apart.
std::string ended_text(const RunDescription& run, const LatencySummary& result) {
    switch (result.outcome) {
    case Outcome::Completed:
        // Asked for 1000 and 1000 done: "all 1000 round trips done". With 640 done when the time
        // ran out, or with no count asked for, the case falls through to the general words.
        if (run.round_trips && result.round_trips >= *run.round_trips)
            return format("all %llu round trips done", ull(result.round_trips));
        [[fallthrough]];
    case Outcome::Interrupted:
        return how_it_ended(result.outcome);
    default:
        // A failure's own message says more than its name; the name stands in when no message was
        // set.
        return result.message.empty() ? outcome_name(result.outcome) : result.message;
    }
}

// Joins the bins into a JSON array. The comma goes before each bin but the first, so no bins give
// "[]", which is still valid.
std::string json_histogram(const LatencyHistogram& latency) {
    std::string bins;
    for (const LatencyBin& bin : latency.bins()) {
        if (!bins.empty())
            bins += ",";
        // Bin edges are in seconds. Rounding to whole microseconds hides the noise of the
        // multiplication: 0.000128 to 0.000132 is written as 128 and 132.
        bins += format("{\"from_us\":%.0f,\"to_us\":%.0f,\"count\":%llu}", bin.from * 1e6,
                       bin.to * 1e6, ull(bin.count));
    }
    return "[" + bins + "]";
}

} // namespace

// With few round trips the high figures meet: of 50 equal ones, p99 and p99.9 both fall on the
// slowest, and quantile() caps them at the maximum, so all three print the same.
std::string latency_figures_text(const LatencyHistogram& latency) {
    return "min " + ms(latency.min()) + ", median " + ms(latency.quantile(0.5)) + ", p90 " +
           ms(latency.quantile(0.9)) + ", p99 " + ms(latency.quantile(0.99)) + ", p99.9 " +
           ms(latency.quantile(0.999)) + ", max " + ms(latency.max());
}

// Draws one row per bin, with bars relative to the fullest bin and not to the total, so the
// tallest bar fills the width however the times are spread.
std::vector<std::string> latency_histogram_lines(const LatencyHistogram& latency,
                                                 unsigned bar_width) {
    const std::vector<LatencyBin> bins = latency.quarter_octaves();
    // The scale has to be known before the first row is drawn, hence a pass of its own.
    uint64_t fullest = 0;
    for (const LatencyBin& bin : bins)
        fullest = std::max(fullest, bin.count);
    std::vector<std::string> lines;
    for (const LatencyBin& bin : bins) {
        // Integer division would make a rare slow bin vanish, so a bin that holds anything gets at
        // least one mark. With a width of 40 and a fullest bin of 1000, 250 gives 10 marks and 3
        // gives 1 instead of 0.
        const auto length =
            bin.count == 0
                ? 0
                : std::max<uint64_t>(1, bin.count * bar_width / std::max<uint64_t>(1, fullest));
        // The bar is padded to bar_width, which keeps the closing | in one column. The * in the
        // format takes an int, hence the cast.
        lines.push_back(format("%9.3f - %9.3f ms |%-*s| %llu", bin.from * 1e3, bin.to * 1e3,
                               static_cast<int>(bar_width),
                               std::string(static_cast<size_t>(length), '#').c_str(),
                               ull(bin.count)));
    }
    return lines;
}

std::string LatencyReport::start(const RunDescription& run) const {
    if (json_) {
        // The arguments must stay in the order of the keys. The ids are strings because JSON has
        // no hexadecimal numbers. Pattern, type and speed go between the quotes as they are, so
        // they must not hold characters that JSON needs escaped. A run without a count or a seed
        // says null, and the keys stay the same for every run.
        return format(
            "{\"event\":\"start\",\"vendor_id\":\"0x%04x\",\"product_id\":\"0x%04x\","
            "\"bus\":%u,\"address\":%u,\"endpoint\":\"%s\",\"in_endpoint\":\"%s\","
            "\"in_endpoint_default\":%s,\"direction\":\"latency\",\"type\":\"%s\","
            "\"speed\":\"%s\",\"max_packet_size\":%u,\"in_max_packet_size\":%u,"
            "\"transfer_size\":%u,\"seconds\":%g,\"round_trips\":%s,"
            "\"pattern\":\"%s\",\"seed\":%s,\"stale_bytes\":%llu}",
            run.vendor_id, run.product_id, run.bus, run.address,
            usb::endpoint_name(run.endpoint).c_str(), usb::endpoint_name(run.in_endpoint).c_str(),
            run.in_endpoint_default ? "true" : "false", run.transfer_type.c_str(),
            run.speed.c_str(), run.max_packet_size, run.in_max_packet_size, run.transfer_size,
            run.seconds, run.round_trips ? std::to_string(*run.round_trips).c_str() : "null",
            run.pattern.c_str(), run.seed ? std::to_string(*run.seed).c_str() : "null",
            ull(run.stale_bytes));
    }
    // Only the OUT endpoint's packet size is given here; the JSON event carries both.
    std::string line = format("pipegauge: timing round trips from endpoint %s to endpoint %s of "
                              "%04x:%04x (bus %u, address %u): %s, max packet %u bytes, %s\n",
                              usb::endpoint_name(run.endpoint).c_str(),
                              usb::endpoint_name(run.in_endpoint).c_str(), run.vendor_id,
                              run.product_id, run.bus, run.address, run.transfer_type.c_str(),
                              run.max_packet_size, speed_text(run.speed).c_str());
    // Said only when the IN endpoint was not named by the user, who may not expect the one that
    // was picked.
    if (run.in_endpoint_default)
        line += format("IN endpoint %s: the IN endpoint beside OUT %s on its interface (--in "
                       "chooses another)\n",
                       usb::endpoint_name(run.in_endpoint).c_str(),
                       usb::endpoint_name(run.endpoint).c_str());
    line += format("one round trip of %u bytes at a time, %s; every echo checked (%s)\n",
                   run.transfer_size, extent_text(run).c_str(), pattern_words(run).c_str());
    // Printed for 0 bytes too. As the last line it has no newline, unlike those before it.
    line += format("discarded %llu stale bytes from endpoint %s before the first transfer",
                   ull(run.stale_bytes), usb::endpoint_name(run.in_endpoint).c_str());
    return line;
}

// Describes one interval. A median or maximum that is missing comes out as null in JSON and as n/a
// in text.
std::string LatencyReport::interval(const LatencySample& sample) const {
    if (json_)
        return format("{\"event\":\"interval\",\"elapsed\":%.3f,\"duration\":%.3f,"
                      "\"round_trips\":%llu,\"round_trips_per_s\":%.1f,\"bytes\":%llu,"
                      "\"median_ms\":%s,\"max_ms\":%s}",
                      sample.bytes.elapsed, sample.bytes.duration, ull(sample.round_trips),
                      sample.round_trips_per_second(), ull(sample.bytes.bytes),
                      json_ms(sample.median).c_str(), json_ms(sample.max).c_str());
    // The fixed widths keep the columns of successive intervals under each other.
    return format("%7.2f s %9llu round trips %10.1f/s  median %s  max %s", sample.bytes.elapsed,
                  ull(sample.round_trips), sample.round_trips_per_second(),
                  ms(sample.median).c_str(), ms(sample.max).c_str());
}

// Builds the closing report as one JSON object or as a block of text. Both judge the echoes by the
// same `passed`, so the two forms cannot disagree on it.
std::string LatencyReport::summary(const RunDescription& run, const LatencySummary& result) const {
    const LatencyHistogram& latency = result.latency;
    // An echo still on its way when the stop came was not checked: no pass.
    const bool passed = !result.mismatch_offset && result.round_trips > 0 &&
                        result.lost_bytes == 0 && result.outstanding_bytes == 0;
    if (json_) {
        // Left open after the last key: one of the two branches below supplies the value and the
        // closing brace.
        std::string verify =
            format("{\"pattern\":\"%s\",\"seed\":%s,\"bytes_checked\":%llu,"
                   "\"passed\":%s,\"first_bad_offset\":",
                   run.pattern.c_str(), run.seed ? std::to_string(*run.seed).c_str() : "null",
                   ull(result.bytes), passed ? "true" : "false");
        // A bad byte adds what was read and what was due, as in 4096,"value":17,"expected":16}.
        // Where no byte was due at all, expected is null. Without a bad byte both keys are absent,
        // and passed can still be false, because of lost or outstanding bytes or because no round
        // trip was completed.
        if (result.mismatch_offset)
            verify += format("%llu,\"value\":%u,\"expected\":%s}", ull(*result.mismatch_offset),
                             static_cast<unsigned>(result.mismatch_received),
                             result.mismatch_unexpected
                                 ? "null"
                                 : std::to_string(result.mismatch_expected).c_str());
        else
            verify += "null}";
        // The object is put together from pieces, each ending where the next begins, so commas and
        // braces must be checked across them. The message is free text and therefore goes through
        // json_string, which also has to bring the quotes, as none are added here.
        return format("{\"event\":\"summary\",\"direction\":\"latency\",\"endpoint\":\"%s\","
                      "\"in_endpoint\":\"%s\",\"type\":\"%s\",\"speed\":\"%s\","
                      "\"transfer_size\":%u,\"round_trips\":%llu,\"bytes\":%llu,"
                      "\"seconds\":%.3f,\"round_trips_per_s\":%.1f,\"written_bytes\":%llu,"
                      "\"read_bytes\":%llu,\"lost_bytes\":%llu,\"outstanding_bytes\":%llu,"
                      "\"stale_bytes\":%llu,",
                      usb::endpoint_name(run.endpoint).c_str(),
                      usb::endpoint_name(run.in_endpoint).c_str(), run.transfer_type.c_str(),
                      run.speed.c_str(), run.transfer_size, ull(result.round_trips),
                      ull(result.bytes), result.seconds, result.round_trips_per_second(),
                      ull(result.written_bytes), ull(result.read_bytes), ull(result.lost_bytes),
                      ull(result.outstanding_bytes), ull(run.stale_bytes)) +
               format("\"latency_ms\":{\"min\":%s,\"median\":%s,\"p90\":%s,\"p99\":%s,"
                      "\"p99_9\":%s,\"max\":%s},",
                      json_ms(latency.min()).c_str(), json_ms(latency.quantile(0.5)).c_str(),
                      json_ms(latency.quantile(0.9)).c_str(),
                      json_ms(latency.quantile(0.99)).c_str(),
                      json_ms(latency.quantile(0.999)).c_str(), json_ms(latency.max()).c_str()) +
               "\"histogram\":" + json_histogram(latency) +
               format(",\"errors\":%llu,\"outcome\":\"%s\",\"message\":", ull(result.errors),
                      outcome_name(result.outcome).c_str()) +
               json_string(result.message) + ",\"verify\":" + verify + "}";
    }

    std::string text = "summary\n";
    text += "  direction: latency\n";
    text += format("  endpoints: OUT %s, IN %s, %s, max packet %u bytes\n",
                   usb::endpoint_name(run.endpoint).c_str(),
                   usb::endpoint_name(run.in_endpoint).c_str(), run.transfer_type.c_str(),
                   run.max_packet_size);
    text += "  speed:     " + speed_text(run.speed) + "\n";
    text += format("  stale:     %llu bytes discarded before the first transfer\n",
                   ull(run.stale_bytes));
    text += format("  trips:     %llu round trips of %u bytes in %.2f s, %.1f a second\n",
                   ull(result.round_trips), run.transfer_size, result.seconds,
                   result.round_trips_per_second());
    text += "  latency:   " + latency_figures_text(latency) + " (write submitted to echo back)\n";
    // With nothing timed there would be a heading without rows.
    if (latency.bytes() > 0) {
        text += "  histogram: round trips by time, 4 rows per doubling\n";
        for (const std::string& line : latency_histogram_lines(latency, 40))
            text += "    " + line + "\n";
    }
    // Shown even when it is 0, unlike the wind-down line below.
    text += format("  lost:      %llu bytes of the last echo never came back\n",
                   ull(result.lost_bytes));
    // round_trips counts the finished ones, and only one is under way at a time, so after 12 the
    // echo still missing is that of trip 13.
    if (result.outstanding_bytes > 0)
        text += format("  wind-down: ended by the stop request, %llu bytes of the echo of round "
                       "trip %llu still on their way back\n",
                       ull(result.outstanding_bytes), ull(result.round_trips + 1));
    text += format("  errors:    %llu\n", ull(result.errors));
    // The order ranks the findings: a wrong byte outweighs a lost echo, and a lost echo one that
    // was merely cut off by the stop. By the time `passed` is tested, only the number of round
    // trips can still make it false, so the last branch means that none was completed.
    if (result.mismatch_offset)
        text += format("  verify:    FAILED at stream offset %llu (%s)\n",
                       ull(*result.mismatch_offset), pattern_words(run).c_str());
    else if (result.lost_bytes > 0)
        text += format("  verify:    FAILED, the last echo never came back; the %llu bytes "
                       "before it came back as written (%s)\n",
                       ull(result.bytes), pattern_words(run).c_str());
    else if (result.outstanding_bytes > 0)
        text += format("  verify:    incomplete, the echo of round trip %llu was still on its way "
                       "back when the stop came and was not checked; the %llu bytes before it "
                       "came back as written (%s)\n",
                       ull(result.round_trips + 1), ull(result.bytes), pattern_words(run).c_str());
    else if (passed)
        text += format("  verify:    passed, %llu bytes came back as written (%s)\n",
                       ull(result.bytes), pattern_words(run).c_str());
    else
        text +=
            "  verify:    nothing checked, no echo came back whole (" + pattern_words(run) + ")\n";
    // The last line, again without a newline.
    text += "  ended:     " + ended_text(run, result);
    return text;
}

} // namespace pipegauge
