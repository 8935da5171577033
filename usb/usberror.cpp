#include "usberror.h"

#include <libusb.h>

namespace usb {

UsbError UsbError::fromLibusb(int code) {
    return UsbError(code, libusb_strerror(code));
}

int check(int rc) {
    if (rc < 0)
        throw UsbError::fromLibusb(rc);
    return rc;
}

} // namespace usb
