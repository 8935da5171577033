// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/usberror.h"

#include <libusb.h>

namespace usb {

// Turns libusb's numeric results into text and exceptions, with separate routes for negative
// return codes and asynchronous transfer statuses.
const char* const kAccessHint = "add a udev rule that gives your user access to the device "
                                "(see \"USB access for a non-root user\" in the README, "
                                "or FILES in pipegauge(1))";

UsbError UsbError::from_libusb(int code) {
    return UsbError(code, libusb_strerror(code));
}

// Takes statuses, not return codes: LIBUSB_TRANSFER_ERROR is 1, which check() would pass through
// as a success.
std::string transfer_status_text(int status) {
    switch (status) {
    case LIBUSB_TRANSFER_ERROR:
        return "transfer failed (I/O error)";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "transfer timed out";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "overflow: the device sent more data than asked for";
    default:
        return libusb_error_name(status);
    }
}

int check(int rc) {
    // Zero and positive results survive, so a call returning a count of 5 yields 5, while -4
    // throws.
    if (rc < 0)
        throw UsbError::from_libusb(rc);
    return rc;
}

} // namespace usb
