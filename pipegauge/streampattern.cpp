#include "pipegauge/streampattern.h"

#include <algorithm>
#include <cstring>

namespace pipegauge {

StreamPattern::StreamPattern(PatternKind kind, size_t max_block)
    : kind_(kind), period_(kind == PatternKind::Mod63 ? 63u : 256u),
      reference_(max_block + period_) {
    for (size_t i = 0; i < reference_.size(); ++i)
        reference_[i] = static_cast<uint8_t>(i % period_);
}

const char* StreamPattern::name() const {
    return kind_ == PatternKind::Mod63 ? "mod63" : "counter";
}

void StreamPattern::fill(uint8_t* data, size_t size, uint64_t stream_offset) const {
    size_t done = 0;
    while (done < size) {
        const size_t start = static_cast<size_t>((stream_offset + done) % period_);
        const size_t chunk = std::min(size - done, reference_.size() - start);
        std::memcpy(data + done, reference_.data() + start, chunk);
        done += chunk;
    }
}

long long StreamPattern::first_mismatch(const uint8_t* data, size_t size,
                                        uint64_t stream_offset) const {
    const uint8_t* expected_bytes = reference_.data() + stream_offset % period_;
    if (size <= reference_.size() - period_ && std::memcmp(data, expected_bytes, size) == 0)
        return -1;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != expected(stream_offset + i))
            return static_cast<long long>(i);
    }
    return -1;
}

} // namespace pipegauge
