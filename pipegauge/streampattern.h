// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/options.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pipegauge {

// The byte stream that writes send and checks compare against. The counter and
// mod63 patterns are periodic: byte n of the stream is n mod period (256 or 63).
// The random pattern is a seeded pseudo-random stream that can be computed at
// any offset, so that both ends of a loop (and a replay with the same seed) see
// the same bytes without keeping them.
class StreamPattern {
public:
    StreamPattern(PatternKind kind, size_t max_block, uint64_t seed = 0);

    PatternKind kind() const { return kind_; }
    uint64_t seed() const { return seed_; }
    const char* name() const;

    // True when every block of `size` bytes written from the start of the
    // stream holds the same bytes, so a write buffer need only be filled once.
    bool repeats_every(size_t size) const { return period_ > 0 && size % period_ == 0; }

    // Fills `size` bytes as they appear at `stream_offset` of the stream.
    void fill(uint8_t* data, size_t size, uint64_t stream_offset) const;

    // Offset within `data` of the first byte that differs from the stream at
    // `stream_offset`, or -1 when all `size` bytes match. `size` must not exceed
    // the `max_block` given at construction.
    long long first_mismatch(const uint8_t* data, size_t size, uint64_t stream_offset) const;

    uint8_t expected(uint64_t stream_offset) const;

private:
    uint64_t word(uint64_t index) const;

    PatternKind kind_;
    uint64_t seed_;
    unsigned period_; // 0 for the random pattern
    // Periodic patterns: one period more than the largest block, so that any
    // block is a memcmp against a slice starting at (offset mod period):
    // checking 60 MB/s must cost next to nothing.
    std::vector<uint8_t> reference_;
};

} // namespace pipegauge
