// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/results/ratemeter.h"

#include <algorithm>
#include <cmath>

namespace pipegauge {

namespace {
// Cuts a stream of byte counts into intervals and keeps the run's total, lowest and highest rates.
// Bytes wait in a pending count until `advance` passes a whole second or `finish` ends the run;
// both close the interval through one helper, which starts the next at the same instant. `finish`
// must come before the average is read, as it sets the run's length.
constexpr double kShortestRatedInterval = 0.5;
constexpr double kShortestFinalInterval = 0.05;
} // namespace

void RateMeter::add(uint64_t bytes, double elapsed) {
    // An empty report must not renew the time of the last data, or a stalled run would never look
    // idle.
    if (bytes == 0)
        return;
    total_bytes_ += bytes;
    pending_bytes_ += bytes;
    last_data_ = elapsed;
}

std::optional<IntervalSample> RateMeter::advance(double elapsed) {
    if (elapsed < next_boundary_)
        return std::nullopt;
    IntervalSample sample = close_interval(elapsed);
    // Boundaries stay on whole seconds from the start, however late this call is,
    // so lateness in one interval does not shift all that follow.
    next_boundary_ = std::floor(elapsed) + 1.0;
    return sample;
}

std::optional<IntervalSample> RateMeter::finish(double elapsed) {
    // Set before the early return, so a dropped last interval still counts in the run's length.
    end_ = elapsed;
    const double duration = elapsed - interval_start_;
    if (pending_bytes_ == 0 && duration < kShortestFinalInterval)
        return std::nullopt;
    return close_interval(elapsed);
}

double RateMeter::average_megabytes_per_second() const {
    return end_ > 0 ? static_cast<double>(total_bytes_) / end_ / 1e6 : 0.0;
}

IntervalSample RateMeter::close_interval(double elapsed) {
    IntervalSample sample;
    sample.elapsed = elapsed;
    sample.duration = elapsed - interval_start_;
    sample.bytes = pending_bytes_;
    pending_bytes_ = 0;
    interval_start_ = elapsed;
    ++interval_count_;
    // 1,000,000 bytes in a 0.01 s sliver would otherwise enter as 100 MB/s.
    if (sample.duration >= kShortestRatedInterval) {
        const double rate = sample.megabytes_per_second();
        min_ = min_ ? std::min(*min_, rate) : rate;
        max_ = max_ ? std::max(*max_, rate) : rate;
    }
    return sample;
}

} // namespace pipegauge
