// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/console.h"
#include "pipegauge/exitcode.h"
#include "pipegauge/latencyengine.h"
#include "pipegauge/latencyreport.h"
#include "pipegauge/ratemeter.h"
#include "pipegauge/runloop.h"

#include <optional>
#include <string>

namespace pipegauge {

class RunPicture;

// A latency run from the first round trip to the summary: a line per second
// with the round trips that ended in it, the end conditions of the other runs
// (and the count of round trips), and a wind-down that lets the round trip in
// flight end before anything is cancelled.
class LatencyRun {
public:
    LatencyRun(LatencyEngine& engine, Console& console, const LatencyReport& report,
               const RunDescription& description);

    // Also hands every second and the summary to `picture`.
    void draw_into(RunPicture* picture) { picture_ = picture; }
    ExitCode run();

private:
    std::optional<Outcome> check_end(double elapsed);
    void take_progress(double elapsed);
    void print(const LatencySample& sample);
    bool wait_for_round_trip(Clock::time_point start);
    std::string no_data_message(bool whole_run) const;
    ExitCode finish(Outcome outcome, double elapsed_at_stop, Clock::time_point start);

    LatencyEngine& engine_;
    Console& console_;
    const LatencyReport& report_;
    const RunDescription& description_;
    RunPicture* picture_ = nullptr;
    RateMeter echoed_; // bytes of echoes checked
    uint64_t written_ = 0;
    uint64_t read_ = 0;
    uint64_t round_trips_pending_ = 0; // ended since the last line
    double last_progress_ = 0;
    double end_ = 0;
    std::string failure_message_;
};

} // namespace pipegauge
