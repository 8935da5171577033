// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/check/checkcase.h"

#include <cstdint>
#include <set>

// The standard requests on endpoint 0 that the USB-IF's Command Verifier
// checks beside the descriptors: requests for what the device does not have,
// which must stall and leave endpoint 0 working; the descriptors of the other
// speed and the BOS; the configuration and the alternate settings read back
// and switched, with the loop verified after; and the data toggle after a
// clear of an endpoint that was not halted.
namespace pipegauge {

// GET_DESCRIPTOR of a type no device has, of the configuration and string
// after the last ones (`configurations` of them, the strings named
// `string_indexes`): each must stall, and the device must answer its device
// descriptor after each.
CheckOutcome check_bad_descriptor(const CheckTarget& target, unsigned configurations,
                                  const std::set<uint8_t>& string_indexes);
// The device qualifier and the other-speed configurations.
CheckOutcome check_other_speed(const CheckTarget& target);
// The BOS descriptor and its capabilities.
CheckOutcome check_bos(const CheckTarget& target);
// GET_STATUS and CLEAR_FEATURE of an interface and an endpoint that do not
// exist and an unknown standard request, queued with good requests between
// them: each must stall, and every good request after it must be answered.
CheckOutcome check_requests_that_fail(const CheckTarget& target);
// GET_CONFIGURATION, GET_INTERFACE and SET_INTERFACE to every setting of the
// loop's interface and back, the loop verified after.
CheckOutcome check_alternate_settings(const CheckTarget& target);
// The kernel's usbtest case 29: an odd number of packets, a clear of the
// endpoints that are not halted, and the loop verified after.
CheckOutcome check_toggle_after_clear(const CheckTarget& target);

} // namespace pipegauge
