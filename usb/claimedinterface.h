// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/descriptors.h"

#include <cstdint>

#include <libusb.h>

namespace usb {

// An open device. Kernel drivers are detached automatically on claim where the
// platform can; where it cannot, claiming reports the busy interface itself.
class OpenDevice {
public:
    explicit OpenDevice(libusb_device* device); // throws ClaimError(ClaimStep::Open)
    ~OpenDevice();

    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;

    libusb_device_handle* get() const { return handle_; }

private:
    libusb_device_handle* handle_ = nullptr;
};

// One claimed interface of an open device, in the setting an endpoint needs.
// Taking it: make the configuration active if it is not, claim the interface
// (detaching a kernel driver), and select the alternate setting, which is sent
// only to interfaces that have a choice or when a setting other than 0 is
// wanted, as some devices do not expect SET_INTERFACE on a single-setting
// interface. Letting go releases the interface; libusb then gives a detached
// kernel driver its interface back.
class ClaimedInterface {
public:
    // Throws ClaimError naming the step that failed; nothing stays claimed then.
    ClaimedInterface(libusb_device_handle* handle, const EndpointLocation& location);
    ~ClaimedInterface();

    ClaimedInterface(const ClaimedInterface&) = delete;
    ClaimedInterface& operator=(const ClaimedInterface&) = delete;

    const EndpointLocation& location() const { return location_; }

    // Switches the claimed interface to another of its settings. Throws
    // ClaimError(ClaimStep::SelectAltSetting).
    void select_alt_setting(uint8_t alt_setting);

private:
    libusb_device_handle* handle_;
    EndpointLocation location_;
};

// Sends CLEAR_FEATURE(ENDPOINT_HALT): a stalled endpoint stays halted until
// the host clears it. Returns libusb's result.
int clear_halt(libusb_device_handle* handle, uint8_t endpoint);

// True when the device behind `handle` has gone: it does not answer a status
// request (GET_STATUS), and a fresh device list shows it no more where it was
// (see usb/boardpresence.h). A device that is being unplugged often fails its
// requests for a while before the system removes it, so this looks again
// until it answers, the list shows it gone, or `patience_ms` have passed: a
// device that neither answers nor goes within that time counts as still there.
bool device_has_gone(libusb_device_handle* handle, unsigned patience_ms = 1500);

// True when the device behind `handle` has gone, or goes within `within_ms`,
// as fresh device lists show it, whether or not it still answers meanwhile:
// for a fault that a departure right after it would explain (bytes of a loop
// lost as the board resets), where an answer says nothing.
bool device_leaves(libusb_device_handle* handle, unsigned within_ms = 1500);

// A failed transfer's result as the user should hear it: an error that a
// device on its way out gives (an I/O, protocol or overflow error: on Linux, a
// gadget unbound from its controller ends its transfers with -EPROTO until the
// system notices it has gone; on Windows, any request to a gone device; or a
// stall whose halt could not be cleared, as Windows reports an unplug's
// ERROR_GEN_FAILURE) is LIBUSB_ERROR_NO_DEVICE when the device behind `handle`
// has indeed gone (device_has_gone). `cleared`: for a stall, libusb's result
// of clearing the halt. Every other result, a time-out among them, passes
// through unchanged.
int disconnect_if_gone(libusb_device_handle* handle, int rc, int cleared = 0);

} // namespace usb
