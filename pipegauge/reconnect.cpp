// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/reconnect.h"

#include "pipegauge/outcomewords.h"
#include "pipegauge/runpicture.h"
#include "pipegauge/setuperror.h"
#include "pipegauge/stopsignal.h"
#include "pipegauge/textformat.h"
#include "pipegauge/transferqueue.h"
#include "usb/usberror.h"

namespace pipegauge {

namespace {

// Where hotplug events tell of an arrival, the list is read at once; a list is
// still read this often, for an arrival that came before the watch was set up,
// and where there are no events at all.
constexpr double kPollInterval = 0.25;

} // namespace

Reconnector::Reconnector(libusb_context* context, const Options& options,
                         const usb::DeviceRef& device, const RunEndpoints& endpoints,
                         std::unique_ptr<ClaimedEndpoints> claimed, Console& console)
    : context_(context), options_(options),
      identity_(usb::identity_of(device.get(), claimed->handle())), endpoints_(endpoints),
      device_(device), claimed_(std::move(claimed)), console_(console) {}

Reconnector::~Reconnector() = default;

libusb_device_handle* Reconnector::handle() const {
    return claimed_ ? claimed_->handle() : nullptr;
}

bool Reconnector::board_went_away(libusb_device_handle* handle, Outcome& outcome,
                                  std::string& message) {
    confirm_disconnect(handle, outcome, message);
    return outcome == Outcome::Disconnected;
}

bool Reconnector::try_to_claim(const usb::DeviceRef& device) {
    try {
        // The board that comes back may be another firmware: its endpoints are
        // looked up anew, and the run's refused as at the start.
        const RunEndpoints endpoints = find_run_endpoints(device.get(), options_);
        claimed_ = std::make_unique<ClaimedEndpoints>(
            device, endpoints, device_name(options_, device), stack_of(options_));
        endpoints_ = endpoints;
        device_ = device;
        return true;
    } catch (const SetupError& error) {
        // Often only for a moment: the system may not yet have given the new
        // device node its permissions, or a driver holds it while it probes.
        last_claim_error_ = error.what();
        return false;
    }
}

bool Reconnector::wait_for_board(Clock::time_point start, double at, const InFlightLoss& loss,
                                 const std::function<bool(double)>& go_on) {
    ++begun_;
    Incident incident;
    incident.number = static_cast<unsigned>(incidents_.size() + 1);
    incident.at = at;
    incident.transfers_in_flight = loss.transfers;
    incident.transfer_size = loss.transfer_size;
    incident.bytes_not_back = loss.bytes_not_back;
    incident.each_way = loss.each_way;
    incident.stream_restarts = loss.stream_restarts;
    // The handle of a board that has gone is of no more use; closing it lets
    // the system forget the old device.
    claimed_.reset();
    device_ = usb::DeviceRef();

    usb::ArrivalWatch watch(context_, identity_.vendor_id, identity_.product_id);
    double looked_at = -kPollInterval;
    bool back = false;
    for (;;) {
        wait_for_events(context_, kEventWaitMs);
        const double elapsed = seconds_since(start);
        if (!go_on(elapsed)) {
            incident.waited_until = elapsed;
            incident.wait_ended = StopSignal::requested()    ? kStoppedBySignal
                                  : console_.output_closed() ? "output closed"
                                                             : kRunTimeOver;
            break;
        }
        if (!watch.take_arrival() && elapsed - looked_at < kPollInterval)
            continue;
        looked_at = elapsed;
        usb::DeviceRef found;
        try {
            found = usb::find_same_device(context_, identity_);
        } catch (const usb::UsbError&) {
            continue; // the list may be readable again in a moment
        }
        if (found && try_to_claim(found)) {
            back = true;
            break;
        }
    }
    if (back) {
        incident.stale_bytes = rebuild_ ? rebuild_(claimed_->handle()) : 0;
        incident.back_at = seconds_since(start);
        const usb::DeviceIdentity now = usb::identity_of(device_.get(), claimed_->handle());
        incident.bus = device_.bus();
        incident.address = device_.address();
        incident.port_path = now.port_path();
        incident.place = format("bus %u, address %u, port %s", incident.bus, incident.address,
                                incident.port_path.c_str());
    }
    incidents_.push_back(incident);
    if (picture_)
        picture_->add_incident(incident.at, incident.gone_seconds(),
                               format("incident %u", incident.number));
    if (!console_.output_closed())
        console_.out(incident_line(incident, options_.json));
    if (!back && !last_claim_error_.empty())
        console_.error("the device came back but could not be claimed again: " + last_claim_error_);
    return back;
}

std::string Reconnector::open_message() const {
    if (incidents_.empty() || !incidents_.back().open())
        return {};
    const Incident& last = incidents_.back();
    return format("the device went away at %.2f s and had not come back when the wait ended "
                  "(%s)",
                  last.at, last.wait_ended.c_str());
}

} // namespace pipegauge
