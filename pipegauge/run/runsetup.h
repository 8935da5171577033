// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/runsettings.h"
#include "pipegauge/engine/transferqueue.h"

#include "usb/claimedinterface.h"
#include "usb/descriptors.h"
#include "usb/devicelist.h"
#include "usb/usbstack.h"

#include <libusb.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The steps before a run, each of which ends the program with one line and
// its exit status (a SetupError) when it cannot be taken: the device, its
// endpoints, their interfaces and the queues of transfers.
namespace pipegauge {

std::string device_name(const RunSettings& settings, const usb::DeviceRef& device);

// The stack under libusb that the run goes through, as the settings choose it.
usb::UsbStack stack_of(const RunSettings& settings);

// The device with the wanted IDs: the one at the asked bus and address, or,
// when none is asked, the first by bus and address so that repeated runs pick
// the same one.
usb::DeviceRef choose_device(libusb_context* context, const RunSettings& settings,
                             Console& console);

// The endpoints of a run: the one named, and for a loop the IN endpoint that
// the data comes back on.
struct RunEndpoints {
    usb::EndpointInfo first;
    std::optional<usb::EndpointInfo> in; // loop only
    bool in_default = false;
    // One-way only: the endpoint of the other direction that this one would
    // be looped with, if the device is a loopback.
    std::optional<uint8_t> loop_partner;

    bool shared_interface() const {
        return in && in->location.configuration == first.location.configuration &&
               in->location.interface_number == first.location.interface_number;
    }
};

// Finds the run's endpoints and refuses what cannot be measured.
RunEndpoints find_run_endpoints(libusb_device* device, const RunSettings& settings);

// The device opened and the interfaces of the run's endpoints claimed, for as
// long as this lives; both endpoints of a loop usually live on one interface,
// which is claimed once.
class ClaimedEndpoints {
public:
    // Throws SetupError with the line and status for what failed.
    ClaimedEndpoints(const usb::DeviceRef& device, const RunEndpoints& endpoints,
                     const std::string& name, usb::UsbStack stack);
    ClaimedEndpoints(const ClaimedEndpoints&) = delete;
    ClaimedEndpoints& operator=(const ClaimedEndpoints&) = delete;

    libusb_device_handle* handle() const { return open_->get(); }

private:
    std::optional<usb::OpenDevice> open_;
    std::optional<usb::ClaimedInterface> first_;
    std::optional<usb::ClaimedInterface> second_;
};

// The device opened with every interface of its active configuration claimed
// in setting 0, for as long as this lives: what the check mode works on. An
// interface the stack cannot take because another driver has it (on WinUSB,
// one interface of a composite board) is passed over, with its endpoints.
class ClaimedConfiguration {
public:
    // Throws SetupError with the line and status for what failed.
    ClaimedConfiguration(const usb::DeviceRef& device, const std::string& name,
                         usb::UsbStack stack);
    ClaimedConfiguration(const ClaimedConfiguration&) = delete;
    ClaimedConfiguration& operator=(const ClaimedConfiguration&) = delete;

    libusb_device_handle* handle() const { return open_->get(); }
    // The bulk and interrupt endpoints of the claimed settings, in descriptor order.
    const std::vector<usb::EndpointInfo>& endpoints() const { return endpoints_; }
    // The interfaces passed over, by number.
    const std::vector<uint8_t>& passed_over() const { return passed_over_; }

private:
    std::optional<usb::OpenDevice> open_;
    std::vector<std::unique_ptr<usb::ClaimedInterface>> claimed_;
    std::vector<usb::EndpointInfo> endpoints_;
    std::vector<uint8_t> passed_over_;
};

// One endpoint's queue of transfers as the settings and the endpoint make it.
QueueSettings queue_for(const RunSettings& settings, const usb::DeviceRef& device,
                        const usb::EndpointInfo& endpoint, libusb_device_handle* handle,
                        Console& console);

// SIGINT and SIGTERM end the set-up too (emptying stale data, allocating
// buffers): between its steps, before anything of the run.
void stop_if_asked();

} // namespace pipegauge
