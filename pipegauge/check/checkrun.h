// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/exitcode.h"
#include "pipegauge/base/runsettings.h"

#include <libusb.h>

namespace pipegauge {

// The check mode: claims every interface of the device's active
// configuration, finds the loop to send data through (the OUT endpoint named,
// or the first one that pairs with an IN endpoint), runs the catalogue of
// checks with one line for each, and ends with a summary. ExitChecksFailed
// when any check failed.
ExitCode run_checks(libusb_context* context, const RunSettings& settings, Console& console);

} // namespace pipegauge
