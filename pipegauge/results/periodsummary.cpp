// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/results/periodsummary.h"

#include "pipegauge/base/jsonline.h"
#include "pipegauge/base/textformat.h"

#include <algorithm>

namespace pipegauge {

namespace {

// As the run's own lowest and highest: a sliver of a second says nothing of
// the rate.
constexpr double kShortestRatedSecond = 0.5;

// A period whose intervals were all shorter than half a second has no rate, and says "n/a" rather
// than a zero that would read as a stall.
std::string rate_text(const std::optional<double>& rate) {
    return rate ? format("%.2f", *rate) : std::string("n/a");
}

} // namespace

// Each interval is added to the running period before the end is tested, so the interval that
// closes a period counts in it and not in the next. `errors` and `incidents` are totals since the
// start of the run and must not go down between calls.
std::optional<PeriodFigures> PeriodSummaries::add(const IntervalSample& sample, uint64_t errors,
                                                  uint64_t incidents, bool last) {
    if (!active())
        return std::nullopt;
    current_.bytes += sample.bytes;
    if (sample.duration >= kShortestRatedSecond) {
        const double rate = sample.megabytes_per_second();
        // The first rated interval finds no minimum and is compared with itself, so it sets both
        // figures.
        current_.min_mb_per_s = std::min(current_.min_mb_per_s.value_or(rate), rate);
        current_.max_mb_per_s = std::max(current_.max_mb_per_s.value_or(rate), rate);
    }
    // Intervals close a little after their whole second: the period closes
    // with the interval that reaches its end.
    if (sample.elapsed < next_ - 0.5 && !last)
        return std::nullopt;
    PeriodFigures period = current_;
    period.to = sample.elapsed;
    const double length = period.to - period.from;
    // Over the period's measured length, not `every_`: 6,000,000,000 bytes from 0 to 60 s give 100
    // MB/s.
    period.mean_mb_per_s = length > 0 ? static_cast<double>(period.bytes) / length / 1e6 : 0.0;
    // Totals of 7 now and 5 at the last close leave 2 errors for this period.
    period.errors = errors - errors_before_;
    period.incidents = incidents - incidents_before_;
    errors_before_ = errors;
    incidents_before_ = incidents;
    current_ = PeriodFigures{};
    // The next period starts where this one really ended, so no time falls between them.
    current_.from = sample.elapsed;
    // Counted from the planned end, not from `elapsed`, so late closes do not add up.
    next_ += every_;
    return period;
}

std::string period_line(const PeriodFigures& period, bool json) {
    using ull = unsigned long long;
    if (json)
        return JsonLine()
            .text("event", "period")
            .fixed("from", period.from, 3)
            .fixed("to", period.to, 3)
            .number("bytes", period.bytes)
            .fixed("mean_mb_per_s", period.mean_mb_per_s, 3)
            .fixed_or_null("min_mb_per_s", period.min_mb_per_s, 3)
            .fixed_or_null("max_mb_per_s", period.max_mb_per_s, 3)
            .number("errors", period.errors)
            .number("incidents", period.incidents)
            .str();
    // The casts match %llu whatever type uint64_t is on the platform.
    return format("period %.2f-%.2f s: %llu bytes, %.2f MB/s mean, one-second rates %s to %s "
                  "MB/s, %llu errors, %llu incidents",
                  period.from, period.to, ull(period.bytes), period.mean_mb_per_s,
                  rate_text(period.min_mb_per_s).c_str(), rate_text(period.max_mb_per_s).c_str(),
                  ull(period.errors), ull(period.incidents));
}

} // namespace pipegauge
