// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/check/checkcase.h"

#include <functional>
#include <string>
#include <vector>

// The endpoint rules that firmware gets wrong, checked from user space: the
// standard requests on endpoint 0, halt and clear on every bulk and interrupt
// endpoint, short transfers, streams through the loop at depth, cancelled in
// flight and of varied lengths, and the control-buffer requests of the Linux
// kernel's Gadget Zero where the device answers them.
namespace pipegauge {

using CheckReporter = std::function<void(const CheckOutcome&)>;

// The cases that ended, and where the check was cut short if it was.
struct CatalogueRun {
    std::vector<CheckOutcome> ended; // judged, in order; reported as they ended
    CaseCut cut = CaseCut::None;
    // The case that was running when the check was cut; when a stop request
    // came between cases, the last one that ended, with `cut_between`.
    std::string cut_case;
    bool cut_between = false;
};

// Runs every case, in order, reporting each as it ends. Stops at once when
// the device goes away or a stop is requested (SIGINT, SIGTERM).
CatalogueRun run_catalogue(const CheckTarget& target, const CheckReporter& report);

const char* verdict_name(CheckVerdict verdict); // "PASS", "FAIL", "SKIP"

// Sends `size` bytes of the pattern through the loop and reads them back in
// reads of `read_size`: an empty text when they came back as sent, else what
// went wrong. Needs the loop pair.
std::string loop_round_trip(const CheckTarget& target, size_t size, size_t read_size);

} // namespace pipegauge
