// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/runsettings.h"
#include "pipegauge/results/incident.h"
#include "pipegauge/run/runloop.h"
#include "pipegauge/run/runsetup.h"

#include "usb/boardpresence.h"
#include "usb/devicelist.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libusb.h>

namespace pipegauge {

class RunPicture;

// What an incident took with it, as the run's engine knew it when the board went.
struct InFlightLoss {
    unsigned transfers = 0; // the queue's depth (each way for a loop)
    unsigned transfer_size = 0;
    uint64_t bytes_not_back = 0;  // loop: taken by the board, never back
    bool each_way = false;        // a loop
    bool stream_restarts = false; // written or checked: it starts again at its first byte
};

// The shortest time from one claim of the board to the next: a board that
// resets over and over (a firmware that crashes at once) is claimed again,
// and its queue written into it again, at most once a second.
constexpr double kReclaimInterval = 1.0;

// --reconnect: holds the board claimed for the run, and when it goes away,
// lets go of it, waits for the same board to come back (the same place on the
// bus, or the same serial number; where it had a serial number, that one),
// claims it again and has the run's engine made afresh on it. Whether it went
// and whether it is back are read from fresh device lists (usb/boardpresence.h),
// so that a system without udev events finds it too; the run then goes on in
// the libusb context that found it. Keeps the run's incidents and prints each
// as one line.
class Reconnector {
public:
    // Makes the run's engine afresh on the board's new handle, in `context`,
    // after emptying what the board holds; returns the stale bytes emptied.
    using Rebuild = std::function<uint64_t(libusb_context*, libusb_device_handle*)>;

    Reconnector(libusb_context* context, const RunSettings& settings, const usb::DeviceRef& device,
                const RunEndpoints& endpoints, std::unique_ptr<ClaimedEndpoints> claimed,
                Console& console);
    ~Reconnector();
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    libusb_device_handle* handle() const;
    void rebuild_with(Rebuild rebuild) { rebuild_ = std::move(rebuild); }
    void draw_into(RunPicture* picture) { picture_ = picture; }

    // Whether a run part that ended as `outcome` ended because the board went
    // away: a disconnect, or transfer errors behind which the board has gone
    // (see confirm_disconnect, which words `message`; "No such device" from a
    // board that never left is a transfer error).
    static bool board_went_away(libusb_device_handle* handle, Outcome& outcome,
                                std::string& message);

    // The board went away at `at` (run time) taking `loss` with it: waits for it
    // until `go_on(elapsed)` says no more (the run's time, a signal, a closed
    // output; it is asked after every wait for events, which also keeps the
    // run's lines going). True with the board claimed and the engine rebuilt;
    // false with the incident left open. Either way its line is printed.
    bool wait_for_board(Clock::time_point start, double at, const InFlightLoss& loss,
                        const std::function<bool(double)>& go_on);

    const std::vector<Incident>& incidents() const { return incidents_; }
    // Incidents begun so far, the one waited for included: a period counts
    // the incidents that began in it.
    size_t incidents_begun() const { return begun_; }
    // For a run whose last incident is open: "the device went away at 12.34 s
    // and had not come back when the run time was over".
    std::string open_message() const;

private:
    bool try_to_claim(usb::FreshList& list, size_t index);
    // The libusb context of the run, made by a fresh list: let go once the
    // run has moved to another.
    void let_go_of(libusb_context*& context);

    libusb_context* context_;
    libusb_context* owned_context_ = nullptr; // context_ when a fresh list made it
    libusb_context* retired_context_ = nullptr;
    RunSettings settings_;
    usb::BoardRecord board_;
    Clock::time_point claimed_at_;
    RunEndpoints endpoints_;
    usb::DeviceRef device_;
    std::unique_ptr<ClaimedEndpoints> claimed_;
    Console& console_;
    Rebuild rebuild_;
    RunPicture* picture_ = nullptr;
    std::vector<Incident> incidents_;
    std::string last_claim_error_;
    size_t begun_ = 0;
};

} // namespace pipegauge
