// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/check/checkcase.h"

// Enumeration robustness (check --resets N): the board reset N times, where
// the system lets a program reset a device (Linux); each time it must come
// back with the descriptors it had before the first reset and a loop that
// works. The first failure says at which reset and what differed.
namespace pipegauge {

CheckOutcome check_resets(const CheckTarget& target, unsigned count);

} // namespace pipegauge
