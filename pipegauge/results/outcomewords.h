// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/results/runresults.h"

#include <string>

// How a run ended, in the words every line and summary of this program uses:
// the error line, the summary's "ended:" and JSON message, the check's
// closing line.
namespace pipegauge {

constexpr const char* kRunTimeOver = "run time over";
constexpr const char* kStoppedBySignal = "stopped by signal";
constexpr const char* kDisconnectedDuringRun = "the device was disconnected during the run";

// The outcome's name, as the JSON summary's "outcome" gives it: "completed",
// "stall", "some transfers failed".
std::string outcome_name(Outcome outcome);

// How a run ended, as the summary's "ended:" says it: how_it_ended() for a
// run that ended well, else `message`, or the outcome's name when there is
// none.
std::string outcome_text(Outcome outcome, const std::string& message);

// How a run that ended well (Completed or Interrupted) ended, in words: "run
// time over" or "stopped by signal".
inline std::string how_it_ended(Outcome ended_as) {
    return ended_as == Outcome::Interrupted ? kStoppedBySignal : kRunTimeOver;
}

} // namespace pipegauge
