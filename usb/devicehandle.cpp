// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/devicehandle.h"

#include "usb/usberror.h"

namespace usb {

// Keeps the claimed interfaces of one device, keyed by interface number, and readies them for
// endpoints on request. The mutex is held for the whole of prepare, so two callers cannot claim
// the same interface twice.
DeviceHandle::DeviceHandle(libusb_device* device) : device_(device) {}

void DeviceHandle::prepare(const EndpointLocation& location) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto claimed = claimed_.find(location.interface_number); claimed != claimed_.end()) {
        claimed->second->select_alt_setting(location.alt_setting);
        return;
    }
    // Changing the configuration would pull the claimed interfaces from under
    // the endpoints that use them.
    if (!claimed_.empty() &&
        claimed_.begin()->second->location().configuration != location.configuration) {
        throw UsbError(LIBUSB_ERROR_BUSY, "Configuration " +
                                              std::to_string(location.configuration) +
                                              " cannot be selected while another "
                                              "configuration's interface is in use");
    }
    // The right side is evaluated first, so a ClaimError from the constructor leaves no empty
    // entry for a later call to find.
    claimed_[location.interface_number] =
        std::make_unique<ClaimedInterface>(device_.get(), location);
}

} // namespace usb
