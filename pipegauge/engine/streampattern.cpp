// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/engine/streampattern.h"

#include <algorithm>
#include <cstring>

namespace pipegauge {

namespace {

// splitmix64: a cheap mix whose every output bit depends on every input bit,
// so consecutive inputs give unrelated words and any one is computed directly.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// `value`'s bytes, least significant first, as a word in memory: byte i of
// the result in memory is byte i of `value`, on any machine.
uint64_t little_endian_word(uint64_t value) {
    uint8_t bytes[8];
    for (unsigned i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

uint64_t load(const uint8_t* bytes) {
    uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Where the compiler can make a version of a function for wider vectors and
// pick it when the program starts (GCC and Clang on x86-64 Linux), the two
// inner loops below get one for AVX2 beside the plain one; elsewhere they are
// the plain loops alone. PIPEGAUGE_PLAIN_LOOPS_ONLY builds the plain ones alone
// here too, so that a benchmark can measure what other platforms run.
#if defined(__x86_64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__)) &&      \
    !defined(PIPEGAUGE_PLAIN_LOOPS_ONLY)
#define PIPEGAUGE_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define PIPEGAUGE_WIDE_VECTORS
#endif

// Words handled per step. At -O2 GCC vectorises a loop only when it needs
// neither a check for overlap nor a loop for the words left over, so the inner
// loops below go in steps of eight words, unrolled, which it turns into vector
// code, and take the words left over one at a time. (Left as a loop, GCC also
// keeps a check's lanes in memory, every step waiting on the store before it.)
constexpr size_t kLanes = 8;

#if defined(__GNUC__) || defined(__clang__)
#define PIPEGAUGE_UNROLL_LANES _Pragma("GCC unroll 8")
#else
#define PIPEGAUGE_UNROLL_LANES
#endif
static_assert(kLanes == 8, "PIPEGAUGE_UNROLL_LANES unrolls eight lanes");

// The inner loops of the random pattern, plain enough for the compiler to
// vectorise: `words` words of `table` XOR `key`, written out or compared.
// `out` never overlaps the table (__restrict, which GCC, Clang and MSVC take).
PIPEGAUGE_WIDE_VECTORS void xor_words(uint8_t* __restrict out, const uint8_t* __restrict table,
                                      size_t words, uint64_t key) {
    const auto put = [&](size_t i) {
        const uint64_t word = load(table + 8 * i) ^ key;
        std::memcpy(out + 8 * i, &word, sizeof word);
    };
    size_t i = 0;
    for (; i + kLanes <= words; i += kLanes) {
        PIPEGAUGE_UNROLL_LANES
        for (size_t lane = 0; lane < kLanes; ++lane)
            put(i + lane);
    }
    for (; i < words; ++i)
        put(i);
}

// True when `words` words of `data` are those of `table` XOR `key`.
PIPEGAUGE_WIDE_VECTORS bool words_match(const uint8_t* data, const uint8_t* table, size_t words,
                                        uint64_t key) {
    uint64_t differ[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= words; i += kLanes) {
        PIPEGAUGE_UNROLL_LANES
        for (size_t lane = 0; lane < kLanes; ++lane)
            differ[lane] |= load(data + 8 * (i + lane)) ^ load(table + 8 * (i + lane)) ^ key;
    }
    uint64_t any = 0;
    for (; i < words; ++i)
        any |= load(data + 8 * i) ^ load(table + 8 * i) ^ key;
    for (const uint64_t lane : differ)
        any |= lane;
    return any == 0;
}

// `size` bytes copied from `from` to `to`, which do not overlap: whole words
// through the vector loop above, the bytes left with memcpy. For the large
// copies of a periodic fill this beats memcpy, whose `rep movsb` an emulated
// CPU (QEMU's) runs a byte at a time, and keeps pace with it elsewhere.
void copy_bytes(uint8_t* to, const uint8_t* from, size_t size) {
    const size_t words = size / 8;
    xor_words(to, from, words, 0);
    std::memcpy(to + 8 * words, from + 8 * words, size - 8 * words);
}

// Compared in slices of this many bytes: a mismatch is then looked for byte by
// byte in one slice only.
constexpr size_t kCheckSlice = 1024;

} // namespace

StreamPattern::StreamPattern(PatternKind kind, size_t max_block, uint64_t seed,
                             unsigned packet_size)
    : kind_(kind), seed_(seed), period_(kind == PatternKind::Random  ? 0u
                                        : kind == PatternKind::Mod63 ? std::max(1u, packet_size)
                                                                     : 256u),
      restarts_each_packet_(kind == PatternKind::Mod63) {
    if (period_ == 0) {
        // Two unrelated draws from the seed: the table and the keys.
        const uint64_t table_base = mix(seed);
        key_base_ = mix(table_base ^ 0x6a09e667f3bcc909ull);
        reference_.resize(kRandomBlock);
        for (size_t i = 0; i < kRandomBlock; i += 8) {
            const uint64_t word = little_endian_word(mix(i / 8 ^ table_base));
            std::memcpy(reference_.data() + i, &word, sizeof word);
        }
        return;
    }
    // One period byte by byte, then copies of what is there, doubling: a
    // megabyte's table at memory speed rather than two divisions a byte.
    reference_.resize(std::max<size_t>(max_block, period_) + period_);
    for (size_t i = 0; i < period_; ++i)
        reference_[i] = static_cast<uint8_t>(i % (restarts_each_packet_ ? 63 : 256));
    for (size_t filled = period_; filled < reference_.size(); filled *= 2)
        copy_bytes(reference_.data() + filled, reference_.data(),
                   std::min(filled, reference_.size() - filled));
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

uint64_t StreamPattern::block_key(uint64_t block) const {
    return little_endian_word(mix(block ^ key_base_));
}

uint8_t StreamPattern::expected(uint64_t stream_offset) const {
    if (period_ > 0)
        return reference_[stream_offset % period_];
    const uint64_t key = block_key(stream_offset / kRandomBlock);
    uint8_t key_bytes[8];
    std::memcpy(key_bytes, &key, sizeof key);
    return static_cast<uint8_t>(reference_[stream_offset % kRandomBlock] ^
                                key_bytes[stream_offset % 8]);
}

uint64_t StreamPattern::next_transfer_offset(uint64_t stream_offset) const {
    if (!restarts_each_packet_ || stream_offset % period_ == 0)
        return stream_offset;
    return stream_offset - stream_offset % period_ + period_;
}

void StreamPattern::fill(uint8_t* data, size_t size, uint64_t stream_offset) const {
    size_t done = 0;
    if (period_ > 0) {
        // As much as the table holds from this offset on, at least a period;
        // then the block repeats itself: a copy of its own bytes a whole
        // number of periods back, twice as long each time.
        const size_t start = static_cast<size_t>(stream_offset % period_);
        done = std::min(size, reference_.size() - start);
        std::memcpy(data, reference_.data() + start, done);
        while (done < size) {
            const size_t back = done / period_ * period_;
            const size_t chunk = std::min(size - done, back);
            copy_bytes(data + done, data + done - back, chunk);
            done += chunk;
        }
        return;
    }
    // A block at a time; within it, bytes up to a word boundary of the stream,
    // whole words, then the bytes left.
    while (done < size) {
        const uint64_t offset = stream_offset + done;
        const size_t start = static_cast<size_t>(offset % kRandomBlock);
        const size_t chunk = std::min(size - done, kRandomBlock - start);
        const size_t head = std::min(chunk, (8 - start % 8) % 8);
        for (size_t i = 0; i < head; ++i)
            data[done + i] = expected(offset + i);
        const size_t words = (chunk - head) / 8;
        xor_words(data + done + head, reference_.data() + start + head, words,
                  block_key(offset / kRandomBlock));
        for (size_t i = head + 8 * words; i < chunk; ++i)
            data[done + i] = expected(offset + i);
        done += chunk;
    }
}

long long StreamPattern::first_mismatch(const uint8_t* data, size_t size,
                                        uint64_t stream_offset) const {
    const auto byte_by_byte = [&](size_t from, size_t to) -> long long {
        for (size_t i = from; i < to; ++i) {
            if (data[i] != expected(stream_offset + i))
                return static_cast<long long>(i);
        }
        return -1;
    };
    if (period_ > 0) {
        const uint8_t* expected_bytes = reference_.data() + stream_offset % period_;
        if (size <= reference_.size() - period_ && std::memcmp(data, expected_bytes, size) == 0)
            return -1;
        return byte_by_byte(0, size);
    }
    size_t done = 0;
    while (done < size) {
        const uint64_t offset = stream_offset + done;
        const size_t start = static_cast<size_t>(offset % kRandomBlock);
        const size_t chunk = std::min(size - done, kRandomBlock - start);
        const size_t head = std::min(chunk, (8 - start % 8) % 8);
        if (const long long bad = byte_by_byte(done, done + head); bad >= 0)
            return bad;
        const uint64_t key = block_key(offset / kRandomBlock);
        for (size_t slice = head; slice + 8 <= chunk; slice += kCheckSlice) {
            const size_t words = std::min(kCheckSlice, chunk - slice) / 8;
            if (!words_match(data + done + slice, reference_.data() + start + slice, words, key))
                return byte_by_byte(done + slice, done + slice + 8 * words);
        }
        const size_t tail = head + (chunk - head) / 8 * 8;
        if (const long long bad = byte_by_byte(done + tail, done + chunk); bad >= 0)
            return bad;
        done += chunk;
    }
    return -1;
}

} // namespace pipegauge
