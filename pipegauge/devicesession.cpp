/*
 * Opens a device and brings it to the state that an endpoint location describes, in a fixed order:
 * configuration, interface claim, alternate setting. Each step reports its failure as a SetupError
 * whose exit status depends on the libusb code. Whatever was acquired is undone by close(), which
 * the destructor and a failed constructor share.
 */
#include "devicesession.h"

#include "setuperror.h"

#include <libusb.h>

namespace pipegauge {

namespace {

const char* kAccessHint = "add a udev rule that gives your user access to the device "
                          "(see \"USB access for a non-root user\" in the README)";

// Missing permission gets the udev hint, a vanished device exits as not found, and other codes
// carry libusb's own text with ExitNoAccess. It never returns, so callers need no return after it.
[[noreturn]] void fail(int rc, const std::string& what) {
    if (rc == LIBUSB_ERROR_ACCESS)
        throw SetupError(ExitNoAccess, "permission denied: " + what + "; " + kAccessHint);
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        throw SetupError(ExitNotFound, what + ": the device has gone away");
    throw SetupError(ExitNoAccess, what + ": " + libusb_strerror(rc));
}

} // namespace

DeviceSession::DeviceSession(libusb_device* device, const EndpointLocation& location,
                             const std::string& name) {
    const int rc = libusb_open(device, &handle_);
    if (rc != 0) {
        handle_ = nullptr;
        fail(rc, "cannot open " + name);
    }
    // The destructor does not run for an object whose constructor throws, so the handle and a
    // claimed interface must be given back here.
    try {
        prepare(location, name);
    } catch (...) {
        close();
        throw;
    }
}

DeviceSession::~DeviceSession() {
    close();
}

void DeviceSession::close() {
    if (!handle_)
        return;
    // The release needs an open handle, so it comes before libusb_close(); -1 means that no claim
    // succeeded.
    if (claimed_interface_ >= 0)
        libusb_release_interface(handle_, claimed_interface_);
    claimed_interface_ = -1;
    libusb_close(handle_);
    handle_ = nullptr;
}

void DeviceSession::prepare(const EndpointLocation& location, const std::string& name) {
    // Where the platform cannot detach kernel drivers, claiming reports the busy
    // interface itself, so a failure here is not worth a message.
    libusb_set_auto_detach_kernel_driver(handle_, 1);

    int active = 0;
    int rc = libusb_get_configuration(handle_, &active);
    if (rc != 0)
        fail(rc, "cannot read the active configuration of " + name);
    // Select only on a difference, since setting the current configuration again can reset device
    // state. It has to precede the claim: libusb refuses to change configuration while interfaces
    // are claimed.
    if (active != location.configuration_value) {
        rc = libusb_set_configuration(handle_, location.configuration_value);
        if (rc == LIBUSB_ERROR_BUSY)
            throw SetupError(ExitNoAccess, "cannot select configuration " +
                                               std::to_string(location.configuration_value) +
                                               " of " + name +
                                               ": another program or driver uses the device");
        if (rc != 0)
            fail(rc, "cannot select configuration " + std::to_string(location.configuration_value) +
                         " of " + name);
    }

    const std::string interface_text =
        "interface " + std::to_string(location.interface_number) + " of " + name;
    rc = libusb_claim_interface(handle_, location.interface_number);
    if (rc == LIBUSB_ERROR_BUSY)
        throw SetupError(ExitNoAccess,
                         interface_text + " is busy: another program or driver holds it");
    if (rc != 0)
        fail(rc, "cannot claim " + interface_text);
    // Recorded only once the claim has succeeded, so that a failure in the next step still
    // releases it.
    claimed_interface_ = location.interface_number;

    // Only interfaces with a choice get SET_INTERFACE: some devices do not expect
    // the request on an interface that has a single setting.
    if (location.alt_setting != 0 || location.alt_setting_count > 1) {
        // libusb requires the interface to be claimed first. Setting 0 of 3 is still requested,
        // because another setting may be selected now.
        rc = libusb_set_interface_alt_setting(handle_, location.interface_number,
                                              location.alt_setting);
        if (rc != 0)
            fail(rc, "cannot select alternate setting " + std::to_string(location.alt_setting) +
                         " of " + interface_text);
    }
}

} // namespace pipegauge
