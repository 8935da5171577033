// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/results/ratemeter.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pipegauge {

// One period of a long run (--summary-every): what moved in it, its one-second
// rates, and the errors and incidents that fell in it.
struct PeriodFigures {
    double from = 0;
    double to = 0;
    uint64_t bytes = 0;
    double mean_mb_per_s = 0;
    std::optional<double> min_mb_per_s; // of the seconds of at least half a second
    std::optional<double> max_mb_per_s;
    uint64_t errors = 0;
    uint64_t incidents = 0;
};

// Gathers a run's one-second intervals into periods of `every` seconds, so that
// a run left going overnight says how each stretch of it went, not only how
// the whole did. Keeps running figures only: a week-long run does not grow it.
class PeriodSummaries {
public:
    // `every` 0: no periods.
    explicit PeriodSummaries(double every) : every_(every), next_(every) {}

    bool active() const { return every_ > 0; }
    // One interval of the run, and the run's error and incident counts so far;
    // the period it closes, if it reaches the period's end or is the run's
    // `last`, so that the periods add up to the whole run.
    std::optional<PeriodFigures> add(const IntervalSample& sample, uint64_t errors,
                                     uint64_t incidents, bool last = false);

private:
    double every_;
    double next_;
    PeriodFigures current_;
    uint64_t errors_before_ = 0;
    uint64_t incidents_before_ = 0;
};

// "period 60.00-120.00 s: ..." or its JSON object, one line.
std::string period_line(const PeriodFigures& period, bool json);

} // namespace pipegauge
