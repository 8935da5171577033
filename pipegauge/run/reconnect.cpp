// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/run/reconnect.h"

#include "pipegauge/base/setuperror.h"
#include "pipegauge/base/stopsignal.h"
#include "pipegauge/base/textformat.h"
#include "pipegauge/engine/transferqueue.h"
#include "pipegauge/report/runpicture.h"
#include "pipegauge/results/outcomewords.h"
#include "usb/usberror.h"

#include <chrono>

namespace pipegauge {

namespace {

// Where hotplug events tell of an arrival, a list is read at once; one is
// still read afresh this often, for an arrival that came before the watch was
// set up, and where there are no events at all.
constexpr double kPollInterval = 0.25;

} // namespace

Reconnector::Reconnector(libusb_context* context, const RunSettings& settings,
                         const usb::DeviceRef& device, const RunEndpoints& endpoints,
                         std::unique_ptr<ClaimedEndpoints> claimed, Console& console)
    : context_(context), settings_(settings), claimed_at_(Clock::now()), endpoints_(endpoints),
      device_(device), claimed_(std::move(claimed)), console_(console) {
    board_.identity = usb::identity_of(device.get(), claimed_->handle());
    board_.address = device.address();
}

Reconnector::~Reconnector() {
    claimed_.reset();
    device_ = usb::DeviceRef();
    let_go_of(retired_context_);
    let_go_of(owned_context_);
}

void Reconnector::let_go_of(libusb_context*& context) {
    if (context)
        libusb_exit(context);
    context = nullptr;
}

libusb_device_handle* Reconnector::handle() const {
    return claimed_ ? claimed_->handle() : nullptr;
}

bool Reconnector::board_went_away(libusb_device_handle* handle, Outcome& outcome,
                                  std::string& message) {
    confirm_disconnect(handle, outcome, message);
    return outcome == Outcome::Disconnected;
}

bool Reconnector::try_to_claim(usb::FreshList& list, size_t index) {
    const usb::DeviceRef& device = list.device(index);
    try {
        // The board that comes back may be another firmware: its endpoints are
        // looked up anew, and the run's refused as at the start.
        const RunEndpoints endpoints = find_run_endpoints(device.get(), settings_);
        claimed_ = std::make_unique<ClaimedEndpoints>(
            device, endpoints, device_name(settings_, device), stack_of(settings_));
        endpoints_ = endpoints;
        device_ = device;
    } catch (const SetupError& error) {
        // Often only for a moment: the system may not yet have given the new
        // device node its permissions, or a driver holds it while it probes.
        last_claim_error_ = error.what();
        return false;
    }
    // The engine on the old context goes when the run's is made afresh.
    retired_context_ = owned_context_;
    owned_context_ = list.release_context();
    context_ = owned_context_;
    return true;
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
    // Its going was decided by a fresh list without it where it was: a board
    // listed there again has come back.
    board_.seen_absent = true;
    last_claim_error_.clear();

    bool back = false;
    {
        // Deregistered before the context it watches may be let go of.
        usb::ArrivalWatch watch(context_, board_.identity.vendor_id, board_.identity.product_id);
        const Clock::time_point earliest =
            claimed_at_ + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(kReclaimInterval));
        double looked_at = -kPollInterval;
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
            if ((!watch.take_arrival() && elapsed - looked_at < kPollInterval) ||
                Clock::now() < earliest)
                continue;
            looked_at = elapsed;
            std::unique_ptr<usb::FreshList> list;
            try {
                list = std::make_unique<usb::FreshList>(board_.identity.vendor_id,
                                                        board_.identity.product_id,
                                                        !board_.identity.serial.empty());
            } catch (const usb::UsbError&) {
                continue; // the list may be readable again in a moment
            }
            const usb::BoardVerdict verdict = usb::judge_board(board_, {false, list->listed()});
            if (verdict.state == usb::BoardState::Back && try_to_claim(*list, verdict.back)) {
                back = true;
                break;
            }
        }
    }
    if (back) {
        incident.stale_bytes = rebuild_ ? rebuild_(context_, claimed_->handle()) : 0;
        let_go_of(retired_context_);
        claimed_at_ = Clock::now();
        incident.back_at = seconds_since(start);
        const usb::DeviceIdentity now = usb::identity_of(device_.get(), claimed_->handle());
        // Where it is now; the serial number it must have stays the one it had.
        board_.identity.bus = now.bus;
        board_.identity.ports = now.ports;
        board_.address = device_.address();
        board_.seen_absent = false;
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
        console_.out(incident_line(incident, settings_.json));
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
