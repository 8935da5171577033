// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/options.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pipegauge {

// The byte stream that writes send and checks compare against. The counter
// pattern is periodic: byte n of the stream is n mod 256. The mod63 pattern is
// the Linux kernel's (its Gadget Zero source/sink function and its host-side
// test driver): byte i of every packet is i mod 63, restarting with each max
// packet, so its period is the endpoint's packet size and a transfer that ends
// in a short packet ends the pattern's packet too. The random pattern is a seeded pseudo-random
// stream that can be computed at any offset, so that both ends of a loop (and a replay with the
// same seed) see the same bytes without keeping them.
class StreamPattern {
public:
    // `packet_size` is the endpoint's max packet size, which only mod63 uses.
    StreamPattern(PatternKind kind, size_t max_block, uint64_t seed = 0,
                  unsigned packet_size = 512);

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

    // Where the stream goes on after a transfer that ended at `stream_offset`:
    // there for a continuous stream, at the next packet for mod63, whose next
    // transfer starts a new packet whatever length the last one had.
    uint64_t next_transfer_offset(uint64_t stream_offset) const;

private:
    uint64_t word(uint64_t index) const;

    PatternKind kind_;
    uint64_t seed_;
    unsigned period_; // 0 for the random pattern
    bool restarts_each_packet_;
    // Periodic patterns: one period more than the largest block, so that any
    // block is a memcmp against a slice starting at (offset mod period):
    // checking 60 MB/s must cost next to nothing.
    std::vector<uint8_t> reference_;
};

} // namespace pipegauge
