// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/checkcase.h"

// The cases that stream through the loop on the loop engine's queues, as a
// loop run does: many transfers in flight, transfers cancelled in flight, and
// lengths that end in short packets or fill whole ones. Each needs the loop
// pair and SKIPs without it.
namespace pipegauge {

CheckOutcome check_queued_transfers(const CheckTarget& target);
CheckOutcome check_cancel_in_flight(const CheckTarget& target);
CheckOutcome check_varied_lengths(const CheckTarget& target);

} // namespace pipegauge
