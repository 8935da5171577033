// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <optional>

// The fill schedule of the random consistency test: sixteen fill phases, then
// a tail of random blocks.
namespace loopback::pattern_schedule {

constexpr int kPhases = 16;
constexpr int kDivisor = 20;
constexpr std::array<uint8_t, kPhases> kFillBytes = {
    0x00, 0xAA, 0x55, 0xF3, 0xF7, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x3F, 0x7F, 0xBF, 0xCF, 0xDF, 0xEF};

// Phase 1..16 of test index `index` (0-based) in a run of `total` tests, or
// no value in the random tail. The phase is the first k with 20*index <= k*total.
std::optional<int> phase(int64_t index, int64_t total);

// The fill byte of test index `index`, or no value in the random tail.
std::optional<uint8_t> fill_byte(int64_t index, int64_t total);

// The last test index of phase k (1..16), that is floor(k*total/20).
int64_t last_index_of_phase(int k, int64_t total);

} // namespace loopback::pattern_schedule
