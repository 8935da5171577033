// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/results/latency.h"
#include "pipegauge/results/runresults.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

// One second of a latency run: the round trips that ended in it and how long
// they took.
struct LatencySample {
    IntervalSample bytes; // the bytes echoed, with the interval's times
    uint64_t round_trips = 0;
    std::optional<double> median;
    std::optional<double> max;

    double round_trips_per_second() const {
        return bytes.duration > 0 ? static_cast<double>(round_trips) / bytes.duration : 0.0;
    }
};

struct LatencySummary {
    Outcome outcome = Outcome::Completed;
    std::string message;
    double seconds = 0;
    uint64_t round_trips = 0;
    uint64_t bytes = 0; // echoed and checked
    uint64_t written_bytes = 0;
    uint64_t read_bytes = 0;
    uint64_t lost_bytes = 0; // of the last round trip's echo
    // Of the last round trip's echo, still on its way when a stop request cut
    // the wait for it short: neither lost nor checked.
    uint64_t outstanding_bytes = 0;
    uint64_t errors = 0;
    LatencyHistogram latency;
    std::optional<uint64_t> mismatch_offset;
    uint8_t mismatch_expected = 0;
    uint8_t mismatch_received = 0;
    bool mismatch_unexpected = false;

    double round_trips_per_second() const {
        return seconds > 0 ? static_cast<double>(round_trips) / seconds : 0.0;
    }
};

// The lines of a latency run, text or JSON, as Report makes those of the
// other runs.
class LatencyReport {
public:
    explicit LatencyReport(bool json) : json_(json) {}

    std::string start(const RunDescription& run) const;
    std::string interval(const LatencySample& sample) const;
    std::string summary(const RunDescription& run, const LatencySummary& result) const;

private:
    bool json_;
};

// "min 0.512 ms, median 0.601 ms, p90 ..., max 1.201 ms": the figures of the
// summary line, also what a picture of the run shows.
std::string latency_figures_text(const LatencyHistogram& latency);

// The histogram on a log scale: a row per quarter octave, a bar of `#` as
// long as its count against the fullest row (at least one for a row that
// holds anything), and the count.
std::vector<std::string> latency_histogram_lines(const LatencyHistogram& latency,
                                                 unsigned bar_width);

} // namespace pipegauge
