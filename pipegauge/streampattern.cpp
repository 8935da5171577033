// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/streampattern.h"

#include <algorithm>
#include <cstring>

namespace pipegauge {

namespace {

// splitmix64: a cheap mix whose every output bit depends on every input bit,
// so consecutive words are unrelated and any offset can be computed directly.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Random blocks are generated and compared in slices of this size, so checking
// needs no buffer as large as a transfer.
constexpr size_t kSlice = 4096;

} // namespace

// A period_ of 0 marks the random kind, and the other methods branch on it. The lower bound of 1
// keeps the modulo operations from dividing by zero when packet_size is 0.
StreamPattern::StreamPattern(PatternKind kind, size_t max_block, uint64_t seed,
                             unsigned packet_size)
    : kind_(kind), seed_(seed), period_(kind == PatternKind::Random  ? 0u
                                        : kind == PatternKind::Mod63 ? std::max(1u, packet_size)
                                                                     : 256u),
      restarts_each_packet_(kind == PatternKind::Mod63) {
    if (period_ == 0)
        return;
    // A slice starts at most at period_ - 1, so the extra period leaves max_block bytes readable
    // from any start.
    reference_.resize(max_block + period_);
    // With 512-byte packets, index 511 gives 511 % 63 = 7 and index 512 starts again at 0.
    for (size_t i = 0; i < reference_.size(); ++i)
        reference_[i] = static_cast<uint8_t>(i % period_ % (restarts_each_packet_ ? 63 : 256));
}

const char* StreamPattern::name() const {
    switch (kind_) {
    case PatternKind::Mod63:
        return "mod63";
    case PatternKind::Random:
        return "random";
    case PatternKind::Counter:
        break;
    }
    return "counter";
}

// The seed is mixed before the XOR; with the raw seed, seeds 0 and 1 would yield the same words
// with neighbours swapped.
uint64_t StreamPattern::word(uint64_t index) const {
    return mix(index ^ mix(seed_));
}

uint8_t StreamPattern::expected(uint64_t stream_offset) const {
    if (period_ > 0)
        return reference_[stream_offset % period_];
    // Offset 13 is byte 5 of word 1, so that word is shifted right by 40 bits.
    return static_cast<uint8_t>(word(stream_offset / 8) >> (8 * (stream_offset % 8)));
}

// Rounds up to a multiple of the packet size for mod63: with 512-byte packets, 1000 becomes 1000 -
// 488 + 512 = 1024, while 1024 stays.
uint64_t StreamPattern::next_transfer_offset(uint64_t stream_offset) const {
    if (!restarts_each_packet_ || stream_offset % period_ == 0)
        return stream_offset;
    return stream_offset - stream_offset % period_ + period_;
}

void StreamPattern::fill(uint8_t* data, size_t size, uint64_t stream_offset) const {
    size_t done = 0;
    if (period_ == 0) {
        // Byte by byte up to a word boundary, then whole little-endian words.
        for (; done < size && (stream_offset + done) % 8 != 0; ++done)
            data[done] = expected(stream_offset + done);
        // done never exceeds size, so the unsigned subtraction cannot wrap.
        for (uint64_t index = (stream_offset + done) / 8; size - done >= 8; ++index, done += 8) {
            const uint64_t value = word(index);
            for (unsigned b = 0; b < 8; ++b)
                data[done + b] = static_cast<uint8_t>(value >> (8 * b));
        }
        for (; done < size; ++done)
            data[done] = expected(stream_offset + done);
        return;
    }
    while (done < size) {
        const size_t start = static_cast<size_t>((stream_offset + done) % period_);
        // start is below the table's size, so each pass copies at least one byte, and blocks
        // longer than the table take several passes.
        const size_t chunk = std::min(size - done, reference_.size() - start);
        std::memcpy(data + done, reference_.data() + start, chunk);
        done += chunk;
    }
}

long long StreamPattern::first_mismatch(const uint8_t* data, size_t size,
                                        uint64_t stream_offset) const {
    if (period_ == 0) {
        uint8_t slice[kSlice];
        for (size_t done = 0; done < size; done += kSlice) {
            const size_t chunk = std::min(kSlice, size - done);
            fill(slice, chunk, stream_offset + done);
            if (std::memcmp(data + done, slice, chunk) == 0)
                continue;
            // Reached only after memcmp found a difference, so matching slices skip the byte
            // search.
            for (size_t i = 0; i < chunk; ++i) {
                if (data[done + i] != slice[i])
                    return static_cast<long long>(done) + static_cast<long long>(i);
            }
        }
        return -1;
    }
    const uint8_t* expected_bytes = reference_.data() + stream_offset % period_;
    // The size test keeps memcmp inside the table. A larger block, or one that differs, goes to
    // the loop below, where expected() wraps each offset itself.
    if (size <= reference_.size() - period_ && std::memcmp(data, expected_bytes, size) == 0)
        return -1;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != expected(stream_offset + i))
            return static_cast<long long>(i);
    }
    return -1;
}

} // namespace pipegauge
