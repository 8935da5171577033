// SPDX-License-Identifier: GPL-3.0-or-later
#include "loopback/patternschedule.h"

namespace loopback::pattern_schedule {

// Turns a test's place in a run into one of sixteen fill bytes, in steps of a twentieth: with 100
// tests, indexes 0 to 5 are phase 1, 6 to 10 phase 2, and from 81 on there is none.
std::optional<int> phase(int64_t index, int64_t total) {
    if (index <= 0)
        return 1;
    if (total <= 0)
        return std::nullopt;
    // ceil(20 * index / total), in whole numbers.
    const int64_t k = (kDivisor * index + total - 1) / total;
    if (k > kPhases)
        return std::nullopt;
    return static_cast<int>(k < 1 ? 1 : k);
}

std::optional<uint8_t> fill_byte(int64_t index, int64_t total) {
    // Phases count from 1, the table from 0.
    if (auto k = phase(index, total))
        return kFillBytes[static_cast<size_t>(*k - 1)];
    return std::nullopt;
}

int64_t last_index_of_phase(int k, int64_t total) {
    return k * total / kDivisor;
}

} // namespace loopback::pattern_schedule
