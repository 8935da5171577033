// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/latency.h"

#include <algorithm>
#include <cmath>

namespace pipegauge {

// Finds the octave by doubling, then the slot inside it. For 200 µs, base stops at 128 in octave
// 1, step is 4 and within is 18, so the bucket is 64 + 32 + 18 = 114.
unsigned LatencyHistogram::bucket_of(uint64_t microseconds) {
    if (microseconds < kLinear)
        return static_cast<unsigned>(microseconds);
    // kLinear is 2^6: octave 0 covers [64, 128), and so on.
    unsigned octave = 0;
    uint64_t base = kLinear;
    while (octave + 1 < kOctaves && microseconds >= base * 2) {
        base *= 2;
        ++octave;
    }
    const uint64_t step = base / kSplit;
    // Times past the last octave would run off the array, so they share its last slot.
    const uint64_t within = std::min<uint64_t>((microseconds - base) / step, kSplit - 1);
    return kLinear + octave * kSplit + static_cast<unsigned>(within);
}

// Undoes bucket_of, in seconds: bucket 114 gives 128 + 19 * 4 = 204 µs.
double LatencyHistogram::upper_edge(unsigned bucket) {
    if (bucket < kLinear)
        return (bucket + 1) * 1e-6;
    const unsigned octave = (bucket - kLinear) / kSplit;
    const unsigned within = (bucket - kLinear) % kSplit;
    const double base = std::ldexp(static_cast<double>(kLinear), static_cast<int>(octave));
    return (base + (within + 1) * base / kSplit) * 1e-6;
}

void LatencyHistogram::add(double seconds, uint64_t bytes) {
    if (bytes == 0)
        return;
    seconds = std::max(seconds, 0.0);
    // The cap keeps the cast to uint64_t in range; max_ takes the uncapped time.
    const double microseconds = std::min(seconds * 1e6, 1e18);
    counts_[bucket_of(static_cast<uint64_t>(microseconds))] += bytes;
    bytes_ += bytes;
    max_ = std::max(max_, seconds);
}

std::optional<double> LatencyHistogram::quantile(double fraction) const {
    if (bytes_ == 0)
        return std::nullopt;
    // The byte at this rank (counted from 1) is the one asked for.
    const auto rank = std::max<uint64_t>(
        1, static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(bytes_))));
    uint64_t seen = 0;
    for (unsigned bucket = 0; bucket < counts_.size(); ++bucket) {
        seen += counts_[bucket];
        // The edge of the slowest bucket can lie above the slowest time, hence the cap at max_.
        if (seen >= rank)
            return std::min(upper_edge(bucket), max_);
    }
    // Reached only when rank exceeds bytes_, as with a fraction above 1.
    return max_;
}

std::optional<double> LatencyHistogram::max() const {
    if (bytes_ == 0)
        return std::nullopt;
    return max_;
}

} // namespace pipegauge
