// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/exitcode.h"
#include "pipegauge/base/runsettings.h"

#include <libusb.h>

// What a user asks before measuring: the devices attached (list), and one
// device's descriptors as the host read them (describe), with the loops that
// loop and check would run through. Nothing is claimed and no data moves.
namespace pipegauge {

// Every attached device, by bus and address: IDs, port path, speed and the
// manufacturer, product and serial strings.
ExitCode list_devices(libusb_context* context, const RunSettings& settings, Console& console);

// The configurations, interfaces, alternate settings and endpoints of the
// device the settings name, and the loops its OUT endpoints pair into.
ExitCode describe_device(libusb_context* context, const RunSettings& settings, Console& console);

} // namespace pipegauge
