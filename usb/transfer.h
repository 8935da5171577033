// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/descriptors.h"

#include <cstdint>
#include <functional>

#include <libusb.h>

// Synchronous transfers on a bulk or interrupt endpoint, as both programs use
// them outside their measured streams.
namespace usb {

// One synchronous transfer on a bulk or interrupt endpoint, as its `type`
// asks (any type but interrupt goes as bulk). `transferred` gets the bytes
// that moved, on a time-out too. Returns libusb's result rather than an
// error, as callers go on after some of them: a read that timed out with
// data, the stall a halted endpoint must answer.
int bulk_or_interrupt_transfer(libusb_device_handle* handle, uint8_t endpoint, TransferType type,
                               unsigned char* data, int length, int* transferred,
                               unsigned timeout_ms);

// How long emptying an IN endpoint may go on. A loop's leftovers (an echo
// that came after its read had timed out, the data of a write nobody read
// back) fit in a device's buffer many times over and come back within a
// read's time-out each; a device that is still sending after this much is a
// source, and what it sends is the run's to meet.
struct StaleInputLimits {
    unsigned read_timeout_ms = 50; // a read that brings nothing in this time: the endpoint is empty
    uint64_t max_bytes = uint64_t{1} << 20;
    unsigned max_ms = 2000;
};

// What a stall met while emptying an IN endpoint does. The window clears it
// and goes on, as its test would meet the halt first; pipegauge leaves it for
// the run, which reports a stall and recovers from it in its own words.
enum class OnStaleHalt { Stop, ClearAndGoOn };

struct StaleInput {
    uint64_t discarded = 0; // bytes read and thrown away
    bool halted = false;    // a read met a stall (cleared with OnStaleHalt::ClearAndGoOn)
};

// Empties the IN endpoint of what an earlier run left there, as those bytes
// would be taken for this run's first answer: reads of `read_size` until one
// brings nothing, fails, or `stop_requested` says so (asked before each
// read), within `limits`. With ClearAndGoOn a stall clears the halt and the
// reads go on; a second stall ends them (the halt cleared too), as a device
// that stalls again is the run's to report. Any other failure ends the
// emptying and is left for the run to meet.
StaleInput discard_stale_input(libusb_device_handle* handle, uint8_t endpoint, TransferType type,
                               unsigned read_size, OnStaleHalt on_halt,
                               const std::function<bool()>& stop_requested,
                               const StaleInputLimits& limits = {});

} // namespace usb
