#include "devicehandle.h"

#include "usberror.h"

#include <libusb.h>

namespace usb {

DeviceHandle::DeviceHandle(libusb_device_handle* handle) : handle_(handle) {
    // Not every platform can detach kernel drivers; where it cannot, claiming
    // reports the busy interface itself.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
}

DeviceHandle::~DeviceHandle() {
    for (const auto& [number, alt] : claimed_) {
        (void)alt;
        libusb_release_interface(handle_, number);
    }
    libusb_close(handle_);
}

void DeviceHandle::prepare(uint8_t configuration, uint8_t interface_number, uint8_t alt_setting) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto claimed = claimed_.find(interface_number);
    if (claimed == claimed_.end()) {
        int active = 0;
        check(libusb_get_configuration(handle_, &active));
        if (active != configuration) {
            if (!claimed_.empty()) {
                throw UsbError(LIBUSB_ERROR_BUSY,
                               "Configuration " + std::to_string(configuration) +
                                   " cannot be selected while another configuration's "
                                   "interface is in use");
            }
            check(libusb_set_configuration(handle_, configuration));
        }
        check(libusb_claim_interface(handle_, interface_number));
        // A fresh claim starts in setting 0 only by convention; select it explicitly
        // when another is wanted.
        if (alt_setting != 0) {
            int rc = libusb_set_interface_alt_setting(handle_, interface_number, alt_setting);
            if (rc < 0) {
                libusb_release_interface(handle_, interface_number);
                throw UsbError::fromLibusb(rc);
            }
        }
        claimed_[interface_number] = alt_setting;
        return;
    }
    if (claimed->second != alt_setting) {
        check(libusb_set_interface_alt_setting(handle_, interface_number, alt_setting));
        claimed->second = alt_setting;
    }
}

} // namespace usb
