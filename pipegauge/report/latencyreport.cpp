// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/report/latencyreport.h"

#include "pipegauge/base/jsonline.h"
#include "pipegauge/base/textformat.h"
#include "pipegauge/report/report.h"
#include "pipegauge/results/outcomewords.h"
#include "usb/hextext.h"

#include <algorithm>

namespace pipegauge {

namespace {

// Times are held in seconds and shown in milliseconds: 0.000125 becomes "0.125 ms". A missing time
// reads n/a.
std::string ms(const std::optional<double>& seconds) {
    return seconds ? format("%.3f ms", *seconds * 1e3) : std::string("n/a");
}

// The JSON counterpart of ms: it converts the unit but keeps a missing value missing, so that the
// key can be written as null instead of as a false 0.
std::optional<double> in_ms(const std::optional<double>& seconds) {
    return seconds ? std::optional<double>(*seconds * 1e3) : std::nullopt;
}

// uint64_t is unsigned long on some platforms and unsigned long long on others; the cast makes it
// match %llu on both.
unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// "random pattern, seed 42": what every echo was checked against.
std::string pattern_words(const RunDescription& run) {
    // The parentheses around the conditional are needed, since + binds tighter than ?: and would
    // otherwise become part of the condition.
    return run.pattern + " pattern" + (run.seed ? format(", seed %llu", ull(*run.seed)) : "");
}

// How long the run was asked to last.
std::string extent_text(const RunDescription& run) {
    // Without a count, time alone sets the length. With one, the time is mentioned only if it was
    // given and is above 0, so a count of 1000 with the default time reads "for 1000 round trips".
    if (!run.round_trips)
        return run_time_text(run.seconds);
    // --time 0 sets no time: the count alone ends the run.
    if (!run.seconds_given || run.seconds <= 0)
        return format("for %llu round trips", ull(*run.round_trips));
    return format("for %llu round trips or %g s, whichever ends first", ull(*run.round_trips),
                  run.seconds);
}

// Completed covers both the count being reached and the time running out, so the number of
// finished trips decides the wording.
std::string ended_text(const RunDescription& run, const LatencySummary& result) {
    switch (result.outcome) {
    case Outcome::Completed:
        if (run.round_trips && result.round_trips >= *run.round_trips)
            return format("all %llu round trips done", ull(result.round_trips));
        // Reached when no count was asked for or the time ended first: 730 trips of 1000 asked for
        // must not be reported as all done.
        [[fallthrough]];
    case Outcome::Interrupted:
        return how_it_ended(result.outcome);
    default:
        return outcome_text(result.outcome, result.message);
    }
}

// Bin limits go from seconds to microseconds, so a limit of 0.00025 s is written as 250. These are
// the histogram's own bins(), not the quarter_octaves() that the text bars are drawn from.
std::vector<JsonLine> json_histogram(const LatencyHistogram& latency) {
    std::vector<JsonLine> bins;
    for (const LatencyBin& bin : latency.bins())
        bins.push_back(JsonLine()
                           .fixed("from_us", bin.from * 1e6, 0)
                           .fixed("to_us", bin.to * 1e6, 0)
                           .number("count", bin.count));
    return bins;
}

// The figures are in milliseconds, and each can be null on its own. The key p99_9 stands for the
// 0.999 quantile, p99.9 in the text form.
JsonLine json_latency(const LatencyHistogram& latency) {
    return JsonLine()
        .fixed_or_null("min", in_ms(latency.min()), 3)
        .fixed_or_null("median", in_ms(latency.quantile(0.5)), 3)
        .fixed_or_null("p90", in_ms(latency.quantile(0.9)), 3)
        .fixed_or_null("p99", in_ms(latency.quantile(0.99)), 3)
        .fixed_or_null("p99_9", in_ms(latency.quantile(0.999)), 3)
        .fixed_or_null("max", in_ms(latency.max()), 3);
}

// The verdict is handed in by summary, because it depends on lost and outstanding bytes as well as
// on a mismatch.
JsonLine json_verify(const RunDescription& run, const LatencySummary& result, bool passed) {
    JsonLine line;
    line.text("pattern", run.pattern)
        .number_or_null("seed", run.seed)
        .number("bytes_checked", result.bytes)
        .flag("passed", passed)
        .number_or_null("first_bad_offset", result.mismatch_offset);
    // The value and expected keys exist only after a mismatch. With mismatch_unexpected set there
    // is no expected byte to name, so null is written and mismatch_expected is not used.
    if (result.mismatch_offset) {
        line.number("value", result.mismatch_received);
        if (result.mismatch_unexpected)
            line.null("expected");
        else
            line.number("expected", result.mismatch_expected);
    }
    return line;
}

} // namespace

// Returns a fragment without indentation or line end, so that the caller can place it within a
// line of its own.
std::string latency_figures_text(const LatencyHistogram& latency) {
    return "min " + ms(latency.min()) + ", median " + ms(latency.quantile(0.5)) + ", p90 " +
           ms(latency.quantile(0.9)) + ", p99 " + ms(latency.quantile(0.99)) + ", p99.9 " +
           ms(latency.quantile(0.999)) + ", max " + ms(latency.max());
}

// Returns one line per row, scaled so that the fullest row spans bar_width characters. Rows with a
// count of 0 are kept with an empty bar, and the list is empty when the histogram gives no rows.
std::vector<std::string> latency_histogram_lines(const LatencyHistogram& latency,
                                                 unsigned bar_width) {
    const std::vector<LatencyBin> bins = latency.quarter_octaves();
    // The largest count has to be known before the first bar is drawn, hence two passes over the
    // rows.
    uint64_t fullest = 0;
    for (const LatencyBin& bin : bins)
        fullest = std::max(fullest, bin.count);
    std::vector<std::string> lines;
    for (const LatencyBin& bin : bins) {
        // Integer division rounds down, and the minimum of 1 keeps rare trips visible. With a
        // width of 40 and a fullest row of 1000, a count of 500 gives 20 marks, while a count of
        // 10 gives 0 and is raised to 1. Only a count of 0 draws nothing. No bar can exceed the
        // width, since no count exceeds the fullest.
        const auto length =
            bin.count == 0
                ? 0
                : std::max<uint64_t>(1, bin.count * bar_width / std::max<uint64_t>(1, fullest));
        // The star takes the column width from an int argument, hence the cast, and the minus sign
        // pads the bar on the right so that the closing | lines up on every row.
        lines.push_back(format("%9.3f - %9.3f ms |%-*s| %llu", bin.from * 1e3, bin.to * 1e3,
                               static_cast<int>(bar_width),
                               std::string(static_cast<size_t>(length), '#').c_str(),
                               ull(bin.count)));
    }
    return lines;
}

std::string LatencyReport::start(const RunDescription& run) const {
    if (json_) {
        // An unset round_trips or seed is still written, as null. The in_endpoint_default flag
        // carries what the text form says in its additional line.
        return start_json(run)
            .text("in_endpoint", usb::endpoint_name(run.in_endpoint))
            .flag("in_endpoint_default", run.in_endpoint_default)
            .text("direction", "latency")
            .text("type", run.transfer_type)
            .text("speed", run.speed)
            .number("max_packet_size", run.max_packet_size)
            .number("in_max_packet_size", run.in_max_packet_size)
            .number("transfer_size", run.transfer_size)
            .general("seconds", run.seconds)
            .number_or_null("round_trips", run.round_trips)
            .text("pattern", run.pattern)
            .number_or_null("seed", run.seed)
            .number("stale_bytes", run.stale_bytes)
            .str();
    }
    std::string line =
        format("pipegauge: timing round trips from endpoint %s to endpoint %s of "
               "%s: %s, max packet %u bytes, %s\n",
               usb::endpoint_name(run.endpoint).c_str(),
               usb::endpoint_name(run.in_endpoint).c_str(), run_device_text(run).c_str(),
               run.transfer_type.c_str(), run.max_packet_size, speed_text(run.speed).c_str());
    // Printed only when the IN endpoint was not chosen on the command line, so the user learns
    // which one was taken and how to change it.
    if (run.in_endpoint_default)
        line += format("IN endpoint %s: the IN endpoint beside OUT %s on its interface (--in "
                       "chooses another)\n",
                       usb::endpoint_name(run.in_endpoint).c_str(),
                       usb::endpoint_name(run.endpoint).c_str());
    line += format("one round trip of %u bytes at a time, %s; every echo checked (%s)\n",
                   run.transfer_size, extent_text(run).c_str(), pattern_words(run).c_str());
    // Shown even when the number is 0, which tells the reader that no old data had to be cleared
    // away before timing began.
    line += format("discarded %llu stale bytes from endpoint %s before the first transfer",
                   ull(run.stale_bytes), usb::endpoint_name(run.in_endpoint).c_str());
    return line;
}

// The median and maximum belong to this interval. When the sample has none, the text reads n/a and
// the JSON has null, while the counts are still given.
std::string LatencyReport::interval(const LatencySample& sample) const {
    if (json_)
        return JsonLine()
            .text("event", "interval")
            .fixed("elapsed", sample.bytes.elapsed, 3)
            .fixed("duration", sample.bytes.duration, 3)
            .number("round_trips", sample.round_trips)
            .fixed("round_trips_per_s", sample.round_trips_per_second(), 1)
            .number("bytes", sample.bytes.bytes)
            .fixed_or_null("median_ms", in_ms(sample.median), 3)
            .fixed_or_null("max_ms", in_ms(sample.max), 3)
            .str();
    return format("%7.2f s %9llu round trips %10.1f/s  median %s  max %s", sample.bytes.elapsed,
                  ull(sample.round_trips), sample.round_trips_per_second(),
                  ms(sample.median).c_str(), ms(sample.max).c_str());
}

// Both forms rest on the same verdict, but JSON has only passed true or false. The text goes
// further and tells a failure from an echo that was cut off by the stop and from a run where
// nothing was checked.
std::string LatencyReport::summary(const RunDescription& run, const LatencySummary& result) const {
    const LatencyHistogram& latency = result.latency;
    // An echo still on its way when the stop came was not checked: no pass.
    const bool passed = !result.mismatch_offset && result.round_trips > 0 &&
                        result.lost_bytes == 0 && result.outstanding_bytes == 0;
    if (json_) {
        return summary_json(run)
            .number("transfer_size", run.transfer_size)
            .number("round_trips", result.round_trips)
            .number("bytes", result.bytes)
            .fixed("seconds", result.seconds, 3)
            .fixed("round_trips_per_s", result.round_trips_per_second(), 1)
            .number("written_bytes", result.written_bytes)
            .number("read_bytes", result.read_bytes)
            .number("lost_bytes", result.lost_bytes)
            .number("outstanding_bytes", result.outstanding_bytes)
            .number("stale_bytes", run.stale_bytes)
            .object("latency_ms", json_latency(latency))
            .objects("histogram", json_histogram(latency))
            .number("errors", result.errors)
            .text("outcome", outcome_name(result.outcome))
            .text("message", result.message)
            .object("verify", json_verify(run, result, passed))
            .str();
    }

    std::string text = summary_header(run);
    text += format("  trips:     %llu round trips of %u bytes in %.2f s, %.1f a second\n",
                   ull(result.round_trips), run.transfer_size, result.seconds,
                   result.round_trips_per_second());
    // States what is timed, because the figure covers the way out and the way back together, not
    // one direction.
    text += "  latency:   " + latency_figures_text(latency) + " (write submitted to echo back)\n";
    if (latency.bytes() > 0) {
        text += "  histogram: round trips by time, 4 rows per doubling\n";
        for (const std::string& line : latency_histogram_lines(latency, 40))
            text += "    " + line + "\n";
    }
    // Printed even at 0, unlike the wind-down line below, which appears only if the stop left part
    // of an echo on its way.
    text += format("  lost:      %llu bytes of the last echo never came back\n",
                   ull(result.lost_bytes));
    // Outstanding bytes belong to the trip after the last finished one, hence the + 1: with 99
    // trips done, the unfinished echo is that of round trip 100. They are kept apart from lost
    // bytes because the stop request ended the wait for them.
    if (result.outstanding_bytes > 0)
        text += format("  wind-down: ended by the stop request, %llu bytes of the echo of round "
                       "trip %llu still on their way back\n",
                       ull(result.outstanding_bytes), ull(result.round_trips + 1));
    text += format("  errors:    %llu\n", ull(result.errors));
    // The order of these tests sets which verdict wins: a wrong byte outranks a lost echo, and a
    // lost echo outranks one still on its way. Once those three are ruled out, only the number of
    // trips can keep passed from being true, so the last branch means that no round trip finished.
    // Moving a test would change what a run with several of these conditions reports.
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
    // Ends without a line break, as the caller expects of a complete text.
    text += "  ended:     " + ended_text(run, result);
    return text;
}

} // namespace pipegauge
