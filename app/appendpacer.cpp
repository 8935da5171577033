// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/appendpacer.h"

#include <algorithm>

namespace app {

// Until an append has been timed, an eighth of the ceiling: the first append
// of a flood on a loaded machine must not be the one that blocks.
AppendPacer::AppendPacer(const Limits& limits)
    : limits_(limits),
      budget_(std::max(limits.min_characters, cost(limits.max_lines, limits.max_characters) / 8)) {}

bool AppendPacer::fits(qint64 lines, qint64 characters) const {
    if (lines <= 1)
        return true;
    return lines <= limits_.max_lines && characters <= limits_.max_characters &&
           cost(lines, characters) <= budget_;
}

void AppendPacer::laid_out(qint64 lines, qint64 characters, qint64 elapsed_ns) {
    const qint64 appended = cost(lines, characters);
    // Small appends say more about the timer's grain than about the layout.
    if (appended < limits_.min_characters)
        return;
    const double sample = double(elapsed_ns) / double(appended);
    ns_per_character_ =
        sample >= ns_per_character_ ? sample : 0.75 * ns_per_character_ + 0.25 * sample;
    const qint64 ceiling = cost(limits_.max_lines, limits_.max_characters);
    const double affordable = double(limits_.goal_ns) / std::max(ns_per_character_, 1e-3);
    budget_ =
        std::clamp(qint64(std::min(affordable, double(ceiling))), limits_.min_characters, ceiling);
}

} // namespace app
