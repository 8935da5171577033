// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/runend.h"

#include "pipegauge/stopsignal.h"
#include "usb/claimedinterface.h"

#include <cstdio>

namespace pipegauge {

// Decides how a run ends and puts it in words. common_end finds the reason to stop,
// confirm_disconnect may then turn a transfer error into a disconnect, and exit_code maps the
// final outcome to the process's status; the rest builds text for the messages. Nothing is kept
// between calls: outcome and message belong to the caller and are changed in place.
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
    // TransferError, Disconnected and OutputClosed land here, as does any outcome added without a
    // case of its own.
    default:
        return ExitTransferFailed;
    }
}

std::optional<Outcome> common_end(const std::optional<EngineFailure>& failure,
                                  const Console& console, double elapsed, double run_seconds,
                                  std::string& message) {
    // Checked first, so a failure that coincides with a stop request is still reported. No other
    // end writes message.
    if (failure) {
        message = failure->message;
        return failure->outcome;
    }
    if (console.output_closed())
        return Outcome::OutputClosed;
    if (StopSignal::requested())
        return Outcome::Interrupted;
    if (elapsed >= run_seconds)
        return Outcome::Completed;
    return std::nullopt;
}

void confirm_disconnect(libusb_device_handle* handle, Outcome& outcome, std::string& message) {
    if (outcome != Outcome::TransferError || !usb::device_has_gone(handle))
        return;
    outcome = Outcome::Disconnected;
    message = kDisconnectedDuringRun;
}

std::string stall_recovery_note(const StallRecovery& recovery) {
    const std::string reset =
        "interface " + std::to_string(recovery.interface_number) + " reset (SET_INTERFACE)";
    std::string note = recovery.cleared == 0 ? "; the halt was cleared"
                                             : std::string("; clearing the halt failed: ") +
                                                   libusb_strerror(recovery.cleared);
    // With reselected empty, the note ends after the halt. If clearing failed but the reset
    // worked, "; " joins the two instead of " and ", as they went different ways.
    if (recovery.reselected && *recovery.reselected == 0)
        note += (recovery.cleared == 0 ? " and " : "; ") + reset;
    else if (recovery.reselected)
        note += "; " + reset + " failed: " + libusb_strerror(*recovery.reselected);
    return note;
}

std::string seconds_text(double seconds) {
    char text[32];
    // %g drops trailing zeros: 5.0 gives "5 s" and 1.9 gives "1.9 s".
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

std::string failed_transfers_message(Outcome ended_as, uint64_t errors) {
    return how_it_ended(ended_as) + ", but " + std::to_string(errors) +
           (errors == 1 ? " transfer failed" : " transfers failed");
}

} // namespace pipegauge
