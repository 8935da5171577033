// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/console.h"
#include "pipegauge/exitcode.h"
#include "pipegauge/ratemeter.h"
#include "pipegauge/report.h"
#include "pipegauge/runend.h"
#include "pipegauge/transferengine.h"

namespace pipegauge {

class RunPicture;

// One measurement from first submission to summary: handles events, prints a
// line per second, and ends on the run time, a signal, a failure, a closed
// output or two seconds without data (or a shorter run without any), always
// winding the transfers down first.
class GaugeRun {
public:
    GaugeRun(TransferEngine& engine, Console& console, const Report& report,
             const RunDescription& description);

    ExitCode run();
    // Also hands every second and the summary to `picture`.
    void draw_into(RunPicture* picture) { picture_ = picture; }

private:
    // Why the loop ended, or nothing while it should go on.
    std::optional<Outcome> check_end(double elapsed);
    // `whole_run`: the run time ended a run that moved nothing, before the
    // watch could.
    std::string no_data_message(bool whole_run) const;
    ExitCode finish(Outcome outcome, double elapsed_at_stop, Clock::time_point start);

    TransferEngine& engine_;
    Console& console_;
    const Report& report_;
    const RunDescription& description_;
    RateMeter meter_;
    std::string failure_message_;
    RunPicture* picture_ = nullptr;
};

} // namespace pipegauge
