// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/runkinds.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pipegauge {

// The byte stream that writes send and checks compare against, filled and
// checked at about the speed of memcpy and memcmp.
//
// The counter pattern is periodic: byte n of the stream is n mod 256. The mod63
// pattern is the Linux kernel's (its Gadget Zero source/sink function and its
// host-side test driver): byte i of every packet is i mod 63, restarting with
// each max packet, so its period is the endpoint's packet size and a transfer
// that ends in a short packet ends the pattern's packet too. Both are a slice
// of one precomputed period.
//
// The random pattern is seeded and computed at any offset, so that both ends of
// a loop (and a replay with the same seed) see the same bytes without keeping
// them. The stream is cut into blocks of kRandomBlock bytes: byte n is byte
// (n mod kRandomBlock) of a table drawn from the seed, XORed with byte (n mod 8)
// of a 64-bit key drawn from the seed and the block's number n / kRandomBlock.
// The table makes every byte within a block unrelated to its neighbours (a
// flipped, stuck or swapped bit shows), and the key makes every block unlike
// every other (a block that comes back misplaced, repeated or dropped shows at
// its first byte, whatever the distance), while filling a block is one pass
// of XOR over a table that stays in the cache.
class StreamPattern {
public:
    static constexpr size_t kRandomBlock = 4096;

    // `packet_size` is the endpoint's max packet size, which only mod63 uses.
    // `max_block` sizes the periodic patterns' table for the largest block
    // checked; a run that checks nothing gives 0 and gets two periods, from
    // which fills of any length come at memory speed all the same.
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
    // The random pattern's key of block `block`, its byte i at byte i of the
    // word in memory (whatever the machine's byte order).
    uint64_t block_key(uint64_t block) const;

    PatternKind kind_;
    uint64_t seed_;
    unsigned period_; // 0 for the random pattern
    bool restarts_each_packet_;
    // Periodic patterns: one period more than the largest block checked (at
    // least two periods), so that any block is a memcmp against a slice
    // starting at (offset mod period). Random: the table of one block.
    std::vector<uint8_t> reference_;
    uint64_t key_base_ = 0;
};

} // namespace pipegauge
