// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/exitcode.h"
#include "pipegauge/base/runsettings.h"
#include "pipegauge/engine/sweepplan.h"
#include "pipegauge/results/runtally.h"
#include "usb/descriptors.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// --sweep: the same run at every transfer size and queue depth of a grid, one
// cell after another, then the table of their rates, the best queue and how
// far the default queue is from it.
namespace pipegauge {

// One cell's run, through the run path any run takes: `settings` carries the
// cell's size, depth and time; `console` holds its lines; the result is the
// run's exit status and `tally` its figures.
using CellRunner =
    std::function<ExitCode(const RunSettings& settings, Console& console, RunTally& tally)>;

class SweepPicture;

// Runs every cell of `plan` in turn with a progress line each, then prints
// the table. A cell that fails ends the sweep with its run's status, naming
// the cell; SIGINT or SIGTERM ends it with the table so far (status 0).
ExitCode run_sweep(const SweepPlan& plan, const SweepTarget& target, const RunSettings& settings,
                   Console& console, const CellRunner& run_cell, SweepPicture* picture);

} // namespace pipegauge
