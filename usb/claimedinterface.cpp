// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/claimedinterface.h"

#include "usb/boardpresence.h"
#include "usb/usberror.h"

#include <chrono>
#include <thread>

namespace usb {

// Opens a device, claims one interface in the setting an endpoint needs, and undoes both in
// destructors; the rest finds out whether a failed transfer means the device has left.
// ClaimedInterface only borrows the handle, so it must be destroyed before its OpenDevice.
// disconnect_if_gone relies on device_has_gone, which polls through look_at_board and judge_board,
// while device_leaves polls fresh lists alone.
OpenDevice::OpenDevice(libusb_device* device) {
    if (const int rc = libusb_open(device, &handle_); rc != 0) {
        handle_ = nullptr;
        throw ClaimError(ClaimStep::Open, rc);
    }
    libusb_set_auto_detach_kernel_driver(handle_, 1);
}

OpenDevice::~OpenDevice() {
    libusb_close(handle_);
}

ClaimedInterface::ClaimedInterface(libusb_device_handle* handle, const EndpointLocation& location)
    : handle_(handle), location_(location) {
    int active = 0;
    if (const int rc = libusb_get_configuration(handle_, &active); rc != 0)
        throw ClaimError(ClaimStep::ReadConfiguration, rc);
    // This has to precede the claim, since a configuration cannot be changed while interfaces are
    // claimed. An unconfigured device reports 0 and so gets its configuration here.
    if (active != location_.configuration) {
        if (const int rc = libusb_set_configuration(handle_, location_.configuration); rc != 0)
            throw ClaimError(ClaimStep::SetConfiguration, rc);
    }
    if (const int rc = libusb_claim_interface(handle_, location_.interface_number); rc != 0)
        throw ClaimError(ClaimStep::Claim, rc);
    // Setting 0 of 1 sends nothing; setting 0 of 3 is sent, because an earlier user may have left
    // another one selected.
    if (location_.alt_setting != 0 || location_.alt_setting_count > 1) {
        const int rc = libusb_set_interface_alt_setting(handle_, location_.interface_number,
                                                        location_.alt_setting);
        if (rc != 0) {
            // No destructor runs after a throw from here, so the claim is given back by hand.
            libusb_release_interface(handle_, location_.interface_number);
            throw ClaimError(ClaimStep::SelectAltSetting, rc);
        }
    }
}

ClaimedInterface::~ClaimedInterface() {
    libusb_release_interface(handle_, location_.interface_number);
}

void ClaimedInterface::select_alt_setting(uint8_t alt_setting) {
    if (alt_setting == location_.alt_setting)
        return;
    const int rc =
        libusb_set_interface_alt_setting(handle_, location_.interface_number, alt_setting);
    if (rc != 0)
        throw ClaimError(ClaimStep::SelectAltSetting, rc);
    // Updated only after success, so a failed switch leaves location() at the old setting and a
    // repeated call tries again.
    location_.alt_setting = alt_setting;
}

bool device_has_gone(libusb_device_handle* handle, unsigned patience_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    const BoardRecord board = record_of(handle);
    for (;;) {
        const BoardSighting seen = look_at_board(handle, board);
        // Present also stands for a silent board that is still listed; only an answer ends the
        // wait early, silence leads to another look.
        if (seen.answered)
            return false;
        // Back counts as gone too, as the handle belongs to the earlier connection.
        if (judge_board(board, seen).state != BoardState::Present)
            return true;
        // Tested after the look, so a patience of 0 still gives one look.
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool device_leaves(libusb_device_handle* handle, unsigned within_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    const BoardRecord board = record_of(handle);
    for (;;) {
        try {
            // `answered` stays false, which leaves the verdict to the list.
            BoardSighting seen;
            seen.listed =
                FreshList(board.identity.vendor_id, board.identity.product_id, false).listed();
            if (judge_board(board, seen).state != BoardState::Present)
                return true;
        } catch (const UsbError&) {
            // A list that cannot be read says nothing; the next one may.
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int disconnect_if_gone(libusb_device_handle* handle, int rc, int cleared) {
    // A stall whose halt was cleared was the board's answer; "No such device"
    // is taken as libusb gives it.
    const bool departure_may_cause_it = rc == LIBUSB_ERROR_PIPE
                                            ? cleared != 0
                                            : rc != LIBUSB_ERROR_NO_DEVICE && may_be_departure(rc);
    // The wait of up to about 1.5 s is spent only where a departure is possible: a time-out, or a
    // stall with `cleared` 0, returns at once.
    return departure_may_cause_it && device_has_gone(handle) ? LIBUSB_ERROR_NO_DEVICE : rc;
}

int clear_halt(libusb_device_handle* handle, uint8_t endpoint) {
    return libusb_clear_halt(handle, endpoint);
}

} // namespace usb
