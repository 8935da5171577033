// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <stdexcept>
#include <string>

namespace usb {

// A failed USB operation. what() is the text shown to the user: libusb's own
// description of the failure, or, for the few checks this layer makes itself,
// a sentence in the same spirit.
class UsbError : public std::runtime_error {
public:
    UsbError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}

    // libusb error code (LIBUSB_ERROR_*), or 0 where the error is our own check.
    int code() const { return code_; }

    static UsbError from_libusb(int code);

private:
    int code_;
};

// The step of opening a device and taking one of its interfaces that failed, so
// that each program can word the failure its own way.
enum class ClaimStep { Open, ReadConfiguration, SetConfiguration, Claim, SelectAltSetting };

class ClaimError : public UsbError {
public:
    ClaimError(ClaimStep step, int code) : UsbError(from_libusb(code)), step_(step) {}
    ClaimError(ClaimStep step, int code, const std::string& text)
        : UsbError(code, text), step_(step) {}

    ClaimStep step() const { return step_; }

private:
    ClaimStep step_;
};

// Throws UsbError for a negative libusb result and passes anything else through.
int check(int rc);

// What an asynchronous transfer's status (LIBUSB_TRANSFER_*) means, in words.
std::string transfer_status_text(int status);

// What a user does about LIBUSB_ERROR_ACCESS on Linux.
extern const char* const kAccessHint;

} // namespace usb
