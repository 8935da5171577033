// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/results/runresults.h"

#include <cstdint>

namespace pipegauge {

// What a run came to, for a caller that runs it as one of many (a sweep's
// cell): the figures its summary line gives. A loop's are of the bytes that
// came back in order.
struct RunTally {
    Outcome outcome = Outcome::Completed;
    uint64_t bytes = 0;
    double seconds = 0;
    double mb_per_s = 0;
};

} // namespace pipegauge
