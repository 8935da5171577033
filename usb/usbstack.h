// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/descriptors.h"
#include "usb/usberror.h"

#include <cstdint>
#include <optional>
#include <string>

// What differs between the stacks under libusb that the programs run on, as
// small decisions with their inputs spelled out: the stack is an argument, not
// a build setting, so every rule runs wherever the tests run. Only
// running_stack() asks the build which system it is on.
namespace usb {

// Linux's usbfs (and any other system libusb serves as it does there); on
// Windows, WinUSB (libusb's default there) or UsbDk (asked for).
enum class UsbStack { Linux, WinUsb, UsbDk };

// The stack on `windows` with UsbDk asked for or not. Off Windows UsbDk does
// not exist, so asking for it changes nothing here (the programs refuse it first).
UsbStack stack_for(bool windows, bool usbdk);

// The stack this program runs on.
UsbStack running_stack(bool usbdk = false);

// Whether this program was built for Windows.
bool built_for_windows();

// A line for a board that could not be opened or claimed where the stack says
// more than libusb's text: no WinUSB driver, a board another program holds, an
// interface bound to another driver, a configuration Windows will not change.
// Nothing where the usual wording holds.
std::optional<std::string> claim_advice(UsbStack stack, ClaimStep step, int code);

// `error` with the stack's advice (claim_advice) after libusb's text, for a
// program that shows libusb's text as it is; unchanged where there is none.
ClaimError explained(const ClaimError& error, UsbStack stack);

// A claim that the check passes over rather than ends at: on WinUSB, an
// interface of a composite board bound to another driver (a serial port, a
// HID) cannot be claimed, but the others can be checked.
bool claim_passes_over_interface(UsbStack stack, int code);

// What a transfer that ended with LIBUSB_TRANSFER_STALL (or
// LIBUSB_ERROR_PIPE) means, after the endpoint's name: "stalled: the device
// answered STALL (halt)". On WinUSB a device error of any kind is reported
// as a stall, so there it says only what is known.
std::string stall_words(UsbStack stack);

// The error of a failed synchronous transfer, for a program that shows
// libusb's text as it is: on WinUSB a "Pipe error" says what it may be.
UsbError transfer_error(UsbStack stack, int code);

// Whether a read shorter than what the device sent keeps the rest for the
// next read (WinUSB's ALLOW_PARTIAL_READS, which libusb sets) instead of
// failing with an overflow.
bool keeps_read_surplus(UsbStack stack);

// What a GET_STATUS read straight after a transfer stalled on a halted
// endpoint shows.
enum class HaltAfterStall {
    StillHalted,     // the halt stays until CLEAR_FEATURE, as it must
    ClearedByWinUsb, // WinUSB's AUTO_CLEAR_STALL cleared it (libusb sets it on
                     // single-interface boards)
    ClearedByDevice, // nothing on the host clears it: the device dropped it
};
HaltAfterStall halt_after_stall(UsbStack stack, bool halted);

// Isochronous transfers on WinUSB span whole frames: at high speed and above
// an IN transfer that is not a whole number of frames is refused ("Invalid
// parameter"). The number of packets a transfer's count must be a multiple of,
// for an endpoint of `b_interval` at `speed` (a libusb_speed); 1 where any
// count goes.
unsigned iso_packets_multiple(UsbStack stack, int speed, uint8_t b_interval);

// Said once before an isochronous run where the packet figures are not the
// device's own: on WinUSB libusb resubmits a failed transfer once and drops its
// result, and reports every OUT packet as sent in full without measuring it.
std::optional<std::string> iso_figures_note(UsbStack stack);

// How long an isochronous run on WinUSB may go without data before the
// device list is asked whether its board is still there: well inside the two
// seconds after which a quiet run ends as one that gets no data.
constexpr double kQuietBeforeRelist = 1.0;

// Whether a run on `type` endpoints that has moved nothing for
// `quiet_seconds` may be quiet because its board went away, so that the
// device list is asked: only an isochronous run on WinUSB, where libusb
// sends a failed transfer again once and drops its result, so that an unplug
// can leave the run quiet instead of failing it.
bool quiet_run_may_be_departure(UsbStack stack, TransferType type, double quiet_seconds);

// Why --usbdk cannot be had here, before libusb is asked: off Windows there
// is no UsbDk.
std::optional<std::string> usbdk_refusal(bool windows);

// The line for libusb's answer `code` to LIBUSB_OPTION_USE_USBDK.
std::string usbdk_failure(int code);

} // namespace usb
