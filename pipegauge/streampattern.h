#pragma once

#include "pipegauge/options.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pipegauge {

// A periodic byte stream: byte n of the stream is n mod period (256 for the
// counter pattern, 63 for mod63). Writes fill their buffers from it; a verified
// read compares what arrives against it.
class StreamPattern {
public:
    StreamPattern(PatternKind kind, size_t max_block);

    PatternKind kind() const { return kind_; }
    unsigned period() const { return period_; }
    const char* name() const;

    // Fills `size` bytes as they appear at `stream_offset` of the stream.
    void fill(uint8_t* data, size_t size, uint64_t stream_offset) const;

    // Offset within `data` of the first byte that differs from the stream at
    // `stream_offset`, or -1 when all `size` bytes match. `size` must not exceed
    // the `max_block` given at construction.
    long long first_mismatch(const uint8_t* data, size_t size, uint64_t stream_offset) const;

    uint8_t expected(uint64_t stream_offset) const {
        return static_cast<uint8_t>(stream_offset % period_);
    }

private:
    PatternKind kind_;
    unsigned period_;
    // One period more than the largest block, so that any block is a memcmp
    // against a slice starting at (offset mod period): checking 60 MB/s must cost
    // next to nothing.
    std::vector<uint8_t> reference_;
};

} // namespace pipegauge
