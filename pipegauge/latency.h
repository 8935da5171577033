// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace pipegauge {

// Round-trip times of looped bytes, weighted by the bytes that took them, in a
// fixed-size histogram: a week-long run must not grow a list of samples.
// Below 64 µs every microsecond has its own bucket; above, each power of two
// is split into 32 buckets, so a quantile is within about 3 % of the truth. The
// maximum is kept exactly.
class LatencyHistogram {
public:
    void add(double seconds, uint64_t bytes);

    uint64_t bytes() const { return bytes_; }
    // The time below which `fraction` of the bytes came back (the upper edge
    // of the bucket that holds that byte), or nothing when none did.
    std::optional<double> quantile(double fraction) const;
    std::optional<double> max() const;

private:
    static constexpr unsigned kLinear = 64;
    static constexpr unsigned kSplit = 32;
    static constexpr unsigned kOctaves = 32; // up to 2^38 µs, far beyond any run
    static unsigned bucket_of(uint64_t microseconds);
    static double upper_edge(unsigned bucket);

    std::array<uint64_t, kLinear + kSplit * kOctaves> counts_{};
    uint64_t bytes_ = 0;
    double max_ = 0;
};

} // namespace pipegauge
