// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/results/latency.h"

#include <algorithm>
#include <cmath>

namespace pipegauge {

// Counts bytes by their time in a fixed array of buckets and answers extremes, quantiles and bins
// from it. bucket_of() turns whole microseconds into an index and upper_edge() turns an index back
// into seconds, so the two must change together. add() and merge() keep the counts, total and
// extremes in step; a total of zero marks an empty histogram, whose extremes mean nothing.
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
    // 1000 µs has base 512, octave 3 and step 16, so within is 30 and the bucket 190, which spans
    // 992 to 1008 µs. The cap sends times past the last octave to the final bucket, 1087, instead
    // of beyond the array.
    const uint64_t within = std::min<uint64_t>((microseconds - base) / step, kSplit - 1);
    return kLinear + octave * kSplit + static_cast<unsigned>(within);
}

double LatencyHistogram::upper_edge(unsigned bucket) {
    if (bucket < kLinear)
        return (bucket + 1) * 1e-6;
    const unsigned octave = (bucket - kLinear) / kSplit;
    const unsigned within = (bucket - kLinear) % kSplit;
    const double base = std::ldexp(static_cast<double>(kLinear), static_cast<int>(octave));
    return (base + (within + 1) * base / kSplit) * 1e-6;
}

double LatencyHistogram::lower_edge(unsigned bucket) {
    return bucket == 0 ? 0.0 : upper_edge(bucket - 1);
}

void LatencyHistogram::add(double seconds, uint64_t bytes) {
    // Zero bytes would set the extremes while the total still said empty.
    if (bytes == 0)
        return;
    seconds = std::max(seconds, 0.0);
    // Must come before bytes_ grows: min_ starts at 0, which would otherwise win over every real
    // time.
    min_ = bytes_ == 0 ? seconds : std::min(min_, seconds);
    // Converting a double too large for uint64_t is undefined, so the value is capped first; min_
    // and max_ use the uncapped time.
    const double microseconds = std::min(seconds * 1e6, 1e18);
    counts_[bucket_of(static_cast<uint64_t>(microseconds))] += bytes;
    bytes_ += bytes;
    max_ = std::max(max_, seconds);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    if (other.bytes_ == 0)
        return;
    min_ = bytes_ == 0 ? other.min_ : std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
    for (size_t i = 0; i < counts_.size(); ++i)
        counts_[i] += other.counts_[i];
    bytes_ += other.bytes_;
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
        // The bucket's edge can lie above any time seen: a lone 100.5 µs sits in the bucket up to
        // 102 µs, and max_ brings the answer back to 100.5.
        if (seen >= rank)
            return std::min(upper_edge(bucket), max_);
    }
    return max_;
}

std::optional<double> LatencyHistogram::max() const {
    if (bytes_ == 0)
        return std::nullopt;
    return max_;
}

std::optional<double> LatencyHistogram::min() const {
    if (bytes_ == 0)
        return std::nullopt;
    return min_;
}

std::vector<LatencyBin> LatencyHistogram::bins() const {
    std::vector<LatencyBin> bins;
    for (unsigned bucket = 0; bucket < counts_.size(); ++bucket) {
        if (counts_[bucket] > 0)
            bins.push_back({lower_edge(bucket), upper_edge(bucket), counts_[bucket]});
    }
    return bins;
}

namespace {

// Quarter-octave bins in whole microseconds: [0,1), [1,2), [2,3), [3,4), then
// 4 bins for every power of two from 4 µs on. Every edge is also an edge of
// the fine buckets, so that each fine bucket falls in exactly one.
unsigned quarter_octave_of(uint64_t microseconds) {
    if (microseconds < 4)
        return static_cast<unsigned>(microseconds);
    unsigned octave = 2;
    // The bound on octave also keeps the shift below 64, where it would be undefined.
    while (octave < 63 && microseconds >= (uint64_t{1} << (octave + 1)))
        ++octave;
    const uint64_t base = uint64_t{1} << octave;
    // 100 µs has octave 6 and base 64, so it falls in bin 4 + 16 + 2 = 22, from 96 up to 112 µs.
    return 4 + (octave - 2) * 4 + static_cast<unsigned>((microseconds - base) * 4 / base);
}

double quarter_octave_from(unsigned bin) {
    if (bin < 4)
        return bin * 1e-6;
    const unsigned octave = 2 + (bin - 4) / 4;
    const double base = std::ldexp(1.0, static_cast<int>(octave));
    return (base + base * ((bin - 4) % 4) / 4) * 1e-6;
}

} // namespace

std::vector<LatencyBin> LatencyHistogram::quarter_octaves() const {
    std::vector<LatencyBin> bins;
    std::optional<unsigned> first;
    for (unsigned bucket = 0; bucket < counts_.size(); ++bucket) {
        if (counts_[bucket] == 0)
            continue;
        // Rounded, not truncated: an edge scaled to seconds and back may come out just under its
        // whole microsecond and slip into the bin before.
        const auto from_us = static_cast<uint64_t>(std::llround(lower_edge(bucket) * 1e6));
        const unsigned bin = quarter_octave_of(from_us);
        if (!first)
            first = bin;
        // Buckets come in rising order, so bins[i] stays bin first + i. Times of 2 and 5 µs give
        // bins 2 to 5, with 3 and 4 empty.
        while (*first + bins.size() <= bin) {
            const auto index = static_cast<unsigned>(*first + bins.size());
            bins.push_back({quarter_octave_from(index), quarter_octave_from(index + 1), 0});
        }
        bins[bin - *first].count += counts_[bucket];
    }
    return bins;
}

} // namespace pipegauge
