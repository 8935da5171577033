// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>

namespace pipegauge {

// Bytes moved in one reporting interval. `elapsed` is the time since the start
// at which the interval closed, `duration` its true length: the event loop closes
// an interval a little after the whole second, and the rate uses the real time.
struct IntervalSample {
    double elapsed = 0;
    double duration = 0;
    uint64_t bytes = 0;

    double megabytes_per_second() const {
        return duration > 0 ? static_cast<double>(bytes) / duration / 1e6 : 0.0;
    }
};

// Splits a run into about one-second intervals and keeps the figures of the
// summary. Time is given by the caller, in seconds since the start of the run,
// so that the splitting can be tested without a clock.
class RateMeter {
public:
    void add(uint64_t bytes, double elapsed);

    // Closes the current interval if a whole second has passed since the start
    // of the run: the next sample, or nothing yet.
    std::optional<IntervalSample> advance(double elapsed);

    // Closes the run at `elapsed`. The last interval holds whatever moved since
    // the previous one closed, including transfers that completed while the run
    // was being wound down; it is returned unless it is empty and short.
    std::optional<IntervalSample> finish(double elapsed);

    uint64_t total_bytes() const { return total_bytes_; }
    double total_seconds() const { return end_; }
    double average_megabytes_per_second() const;

    // Lowest and highest rate over intervals of at least half a second: a sliver
    // at the end of an interrupted run would make either figure meaningless.
    std::optional<double> min_megabytes_per_second() const { return min_; }
    std::optional<double> max_megabytes_per_second() const { return max_; }

    // Intervals closed so far; the meter keeps only its running figures, so a
    // long run does not grow it.
    uint64_t interval_count() const { return interval_count_; }

    // Time since data last moved (since the start if none has).
    double seconds_without_data(double elapsed) const { return elapsed - last_data_; }

private:
    IntervalSample close_interval(double elapsed);

    uint64_t total_bytes_ = 0;
    uint64_t pending_bytes_ = 0;
    double interval_start_ = 0;
    double next_boundary_ = 1.0;
    double last_data_ = 0;
    double end_ = 0;
    std::optional<double> min_;
    std::optional<double> max_;
    uint64_t interval_count_ = 0;
};

} // namespace pipegauge
