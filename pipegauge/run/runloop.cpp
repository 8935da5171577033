// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/run/runloop.h"

#include "pipegauge/base/stopsignal.h"
#include "pipegauge/report/runpicture.h"
#include "usb/claimedinterface.h"

#include <cstdio>

namespace pipegauge {

// Turns the way a run ends into an outcome, a message and an exit status. common_end picks the
// first end condition while the run still goes on. After that, confirm_disconnect,
// settle_incidents and some_transfers_failed may replace the outcome and its message, both through
// the references they are given. write_picture has to come after those, because the status it
// gives the picture is derived from the outcome as it stands then. No state is kept here between
// calls.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ExitCode exit_code(Outcome outcome) {
    switch (outcome) {
    case Outcome::Completed:
    case Outcome::Interrupted:
        return ExitOk;
    case Outcome::NoData:
        return ExitNoData;
    case Outcome::VerifyFailed:
    case Outcome::DataLost:
    case Outcome::DataOutstanding:
        return ExitVerifyFailed;
    case Outcome::SomeFailed:
        return ExitSomeFailed;
    case Outcome::Reconnected:
        return ExitReconnected;
    case Outcome::PacketsLost:
        return ExitPacketsLost;
    // TransferError, Stall, Disconnected, OutputClosed and ReportFailed land here, and so does a
    // new outcome until it gets a case of its own.
    default:
        return ExitTransferFailed;
    }
}

std::optional<Outcome> common_end(const std::optional<EngineFailure>& failure,
                                  const Console& console, double elapsed, double run_seconds,
                                  std::string& message) {
    // A failure outranks the run time: one noticed in the same tick in which the time runs out
    // still ends the run as a failure, not as Completed.
    if (failure) {
        message = failure->message;
        return failure->outcome;
    }
    if (console.output_closed())
        return Outcome::OutputClosed;
    if (StopSignal::requested())
        return Outcome::Interrupted;
    // A run time of 0 runs until a signal stops it.
    if (run_seconds > 0 && elapsed >= run_seconds)
        return Outcome::Completed;
    return std::nullopt;
}

void confirm_disconnect(libusb_device_handle* handle, Outcome& outcome, std::string& message) {
    // libusb's Windows backend reports an unplug's ERROR_GEN_FAILURE as a
    // stall; a device that answers its status request is still there.
    const bool may_have_gone = outcome == Outcome::TransferError || outcome == Outcome::Stall;
    // The device is asked only where the outcome leaves a doubt: Completed or NoData pass through
    // without the handle being used.
    if (may_have_gone && usb::device_has_gone(handle)) {
        outcome = Outcome::Disconnected;
        message = kDisconnectedDuringRun;
    } else if (outcome == Outcome::Disconnected && !usb::device_has_gone(handle)) {
        // Not a departure: the device is still where it was.
        libusb_device* device = libusb_get_device(handle);
        outcome = Outcome::TransferError;
        // Replaces the message that came in, as a line about a disconnect would contradict the new
        // outcome.
        message = "transfers failed with \"" +
                  std::string(libusb_strerror(LIBUSB_ERROR_NO_DEVICE)) +
                  "\", but the device never left: it is still at bus " +
                  std::to_string(libusb_get_bus_number(device)) + ", address " +
                  std::to_string(libusb_get_device_address(device));
    }
}

std::string stall_recovery_note(const StallRecovery& recovery) {
    const std::string reset =
        "interface " + std::to_string(recovery.interface_number) + " reset (SET_INTERFACE)";
    std::string note = recovery.cleared == 0 ? "; the halt was cleared"
                                             : std::string("; clearing the halt failed: ") +
                                                   libusb_strerror(recovery.cleared);
    // Two successes join into one clause with "and". A halt that stayed and a reset that worked
    // give "; clearing the halt failed: ...; interface 1 reset (SET_INTERFACE)". With `reselected`
    // empty, the note says nothing of a reset.
    if (recovery.reselected && *recovery.reselected == 0)
        note += (recovery.cleared == 0 ? " and " : "; ") + reset;
    else if (recovery.reselected)
        note += "; " + reset + " failed: " + libusb_strerror(*recovery.reselected);
    return note;
}

std::string seconds_text(double seconds) {
    char text[32];
    // %g drops trailing zeros, so 2.0 gives "2 s", and its six significant digits keep the text
    // well within the buffer.
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

WindDownLimits loop_wind_down_limits() {
    WindDownLimits limits;
    limits.quiet = kNoDataLimit;
    limits.bound = kWindDownLimit;
    limits.stop_grace = kStopGrace;
    limits.settle = kDrainLimit;
    limits.event_wait_ms = kEventWaitMs;
    return limits;
}

void settle_incidents(const std::vector<Incident>& incidents, Outcome ended_as, uint64_t errors,
                      Outcome& outcome, std::string& message) {
    if (incidents.empty() || incidents.back().open())
        return;
    // A stall or a mismatch keeps its own outcome and message, even after resets that the run
    // outlived.
    if (!ended_well(outcome) && outcome != Outcome::SomeFailed && outcome != Outcome::PacketsLost)
        return;
    // Words `ended_as`, not `outcome`: the latter may already be SomeFailed, which no longer tells
    // a run time that was over from a stop request. The failed transfers are added again below
    // because this line overwrites the message that named them.
    message = outlived_message(how_it_ended(ended_as), incidents.size());
    if (errors > 0)
        message += ", and " + std::to_string(errors) +
                   (errors == 1 ? " transfer failed" : " transfers failed");
    outcome = Outcome::Reconnected;
}

void write_picture(RunPicture* picture, Outcome& outcome, std::string& message) {
    if (!picture)
        return;
    // The picture gets its status before it is written, so it cannot show that its own writing
    // failed.
    picture->conclude(exit_code(outcome), cut_short(outcome));
    const std::optional<std::string> problem = picture->write_file();
    if (!problem)
        return;
    // Interrupted also exits with ExitOk and so becomes ReportFailed. Reconnected has another
    // status and keeps it, with the reason added to its message.
    if (exit_code(outcome) == ExitOk) {
        outcome = Outcome::ReportFailed;
        message = *problem;
    } else {
        message += (message.empty() ? "" : "; ") + *problem;
    }
}

bool cut_short(Outcome outcome) {
    switch (outcome) {
    case Outcome::OutputClosed:
    case Outcome::Stall:
    case Outcome::Disconnected:
    case Outcome::TransferError:
    case Outcome::NoData:
    case Outcome::VerifyFailed:
        return true;
    default:
        return false;
    }
}

std::string failed_transfers_message(Outcome ended_as, uint64_t errors) {
    return how_it_ended(ended_as) + ", but " + std::to_string(errors) +
           (errors == 1 ? " transfer failed" : " transfers failed");
}

bool some_transfers_failed(Outcome& outcome, std::string& message, uint64_t errors) {
    if (errors == 0 || !ended_well(outcome))
        return false;
    // Built before `outcome` changes, since it words the end that SomeFailed replaces.
    message = failed_transfers_message(outcome, errors);
    outcome = Outcome::SomeFailed;
    return true;
}

} // namespace pipegauge
