// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace pipegauge {

// Times from `from` up to `to` (seconds), and how much took them.
struct LatencyBin {
    double from = 0;
    double to = 0;
    uint64_t count = 0;
};

// Round-trip times of looped bytes, weighted by the bytes that took them, in a
// fixed-size histogram: a week-long run must not grow a list of samples.
// Below 64 µs every microsecond has its own bucket; above, each power of two
// is split into 32 buckets, so a quantile is within about 3 % of the truth. The
// maximum is kept exactly.
class LatencyHistogram {
public:
    void add(double seconds, uint64_t bytes);
    // Takes in another run part's times, as if they had been added here.
    void merge(const LatencyHistogram& other);

    uint64_t bytes() const { return bytes_; }
    // The time below which `fraction` of the bytes came back (the upper edge
    // of the bucket that holds that byte), or nothing when none did.
    std::optional<double> quantile(double fraction) const;
    std::optional<double> max() const;
    std::optional<double> min() const;

    // The buckets that hold anything, shortest times first: the whole
    // histogram, for a reader who wants to bin it their own way.
    std::vector<LatencyBin> bins() const;
    // The same counts in four bins per power of two (single microseconds below
    // 4 µs), from the first that holds anything to the last, empty ones
    // between included: what a histogram on a log scale shows.
    std::vector<LatencyBin> quarter_octaves() const;

private:
    static constexpr unsigned kLinear = 64;
    static constexpr unsigned kSplit = 32;
    static constexpr unsigned kOctaves = 32; // up to 2^38 µs, far beyond any run
    static unsigned bucket_of(uint64_t microseconds);
    static double upper_edge(unsigned bucket);
    static double lower_edge(unsigned bucket);

    std::array<uint64_t, kLinear + kSplit * kOctaves> counts_{};
    uint64_t bytes_ = 0;
    double max_ = 0;
    double min_ = 0;
};

} // namespace pipegauge
