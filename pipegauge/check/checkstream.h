// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/check/checkcase.h"

#include <vector>

// The cases that stream through the loop on the loop engine's queues, as a
// loop run does: many transfers in flight, transfers cancelled in flight, and
// lengths that end in short packets or fill whole ones. Each needs the loop
// pair and SKIPs without it.
namespace pipegauge {

CheckOutcome check_queued_transfers(const CheckTarget& target);
CheckOutcome check_cancel_in_flight(const CheckTarget& target);
CheckOutcome check_varied_lengths(const CheckTarget& target);

// The isochronous and interrupt IN endpoints of the claimed interfaces, in
// every alternate setting of the active configuration.
std::vector<usb::EndpointInfo> periodic_in_endpoints(const CheckTarget& target);

// Reads `endpoint` for about a second at its service interval: every interval
// must bring its packet (isochronous) or its completion (interrupt), and the
// data must follow the pattern. SKIPs an endpoint that is the loop's IN.
CheckOutcome check_service_interval(const CheckTarget& target, const usb::EndpointInfo& endpoint);

// The case's line on a device that has no such endpoint.
CheckOutcome no_service_interval();

} // namespace pipegauge
