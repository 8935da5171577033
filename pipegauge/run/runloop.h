// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/console.h"
#include "pipegauge/base/exitcode.h"
#include "pipegauge/engine/loopengine.h"
#include "pipegauge/engine/onewayengine.h"
#include "pipegauge/results/outcomewords.h"
#include "pipegauge/results/runresults.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the one-way and the loop run share: their clock, their waits and the
// way a run ends and says why.
namespace pipegauge {

class RunPicture;

using Clock = std::chrono::steady_clock;

// How long one wait for events may last: bounds how late a per-second line or a
// stop request can be noticed.
constexpr int kEventWaitMs = 50;
// Transfers that have not come back this long after being cancelled never will.
constexpr double kDrainLimit = 2.0;
// A run in which nothing has moved for this long ends: pipegauge's time-out.
// A shorter run that moved nothing in its whole time fails in the same way.
constexpr double kNoDataLimit = 2.0;
// The longest a loop waits, after its run time, for the bytes still on their
// way back: a device that returns them a little at a time keeps the watch
// above from firing, and would otherwise hold the run for as long as it
// trickles. At a tenth of USB 2.0's rate a loop's default queue comes back in
// well under a second.
constexpr double kWindDownLimit = 5.0;
// After a stop request, how long a wind-down still lets the bytes on their way
// back arrive before it cancels what is in flight: the user asked to stop, and
// the run ends within a second of it.
constexpr double kStopGrace = 0.5;

double seconds_since(Clock::time_point start);

ExitCode exit_code(Outcome outcome);

// The end conditions every run checks first, in this order: the engine's
// failure (whose message goes to `message`), a closed output, a stop signal,
// the run time. Nothing while none of them holds.
std::optional<Outcome> common_end(const std::optional<EngineFailure>& failure,
                                  const Console& console, double elapsed, double run_seconds,
                                  std::string& message);

// A run of transfer errors is often how a device that is being unplugged first
// shows itself, and on Windows a stall can be: when the device behind
// `handle` has gone, a TransferError or Stall outcome becomes Disconnected,
// with its message. And "No such device" from a device that never left (it
// answers, or is still listed where it was) is a transfer error, not a
// disconnect.
void confirm_disconnect(libusb_device_handle* handle, Outcome& outcome, std::string& message);

// Appended to a stall's message: "; the halt was cleared", after an OUT
// endpoint "...; the halt was cleared and interface 1 reset (SET_INTERFACE)",
// or what failed.
std::string stall_recovery_note(const StallRecovery& recovery);

// The latest a run that ended at `elapsed` can have lasted: its run time, or
// for a run time of 0 (until stopped) the time it was stopped.
inline double run_time_limit(double run_seconds, double elapsed) {
    return run_seconds > 0 ? run_seconds : elapsed;
}

// "1.9 s": a time the user gave, as they would write it.
std::string seconds_text(double seconds);

// Error lines that no data followed (see TransferFaults::note_error), once the
// run's outcome is known: a run that ended with the device's going away shows
// none of them, as they were its first signs.
template <class Engine>
void pass_on_held_notices(Engine& engine, Console& console, Outcome outcome) {
    const std::vector<std::string> held = engine.take_held_notices();
    if (outcome == Outcome::Disconnected)
        return;
    for (const std::string& notice : held)
        console.error(notice);
}

// Words how a run ended, once its transfers are back: a run
// that ended on its time with `nothing_came` fails as the watch would have
// failed it (`no_data_message(whole_run)` says so), a transfer error that was
// the device's going away is a disconnect, the held error lines are shown or
// dropped, and a stalled endpoint is recovered for the next run.
// `let_go`: the board went away and its handle was closed (--reconnect): its
// departure is settled already.
template <class Engine, class NoDataMessage>
void settle_outcome(Engine& engine, Console& console, bool nothing_came, Outcome& outcome,
                    std::string& message, NoDataMessage no_data_message, bool let_go = false) {
    const bool nothing_in_whole_run = outcome == Outcome::Completed && nothing_came;
    if (nothing_in_whole_run)
        outcome = Outcome::NoData;
    if (outcome == Outcome::NoData)
        message = no_data_message(nothing_in_whole_run);
    if (!let_go)
        confirm_disconnect(engine.handle(), outcome, message);
    if (outcome == Outcome::Stall) {
        // Otherwise the next run, of this program or any other, meets the halt.
        if (const std::optional<StallRecovery> recovery = engine.recover_stalled_endpoint())
            message += stall_recovery_note(*recovery);
    }
    pass_on_held_notices(engine, console, outcome);
}

// A run's failed transfers: those of the engines before the last reset
// (`before`) and the engine's. An error that no data has followed yet may
// still turn out to be the board's going away, and counts only once data
// moved after it, or at the end of a run (`settled`, its outcome) that did
// not end with the board gone: so the count only grows, and periods add up.
template <class Engine>
uint64_t run_errors(uint64_t before, const Engine& engine, std::optional<Outcome> settled) {
    const bool all = settled && *settled != Outcome::Disconnected;
    return before + engine.errors() - (all ? 0 : engine.errors_unanswered());
}

// Ended by its time or a stop request: what the run left behind may still
// fail it.
inline bool ended_well(Outcome outcome) {
    return outcome == Outcome::Completed || outcome == Outcome::Interrupted;
}

// For a run that ended well but counted failed transfers: "run time over, but
// 3 transfers failed".
std::string failed_transfers_message(Outcome ended_as, uint64_t errors);

// Errors on a run that ended well, each of which let the stream go on, still
// mean the device did not do what it was asked: not a clean run. Makes
// `outcome` SomeFailed with its message, and says whether it did.
bool some_transfers_failed(Outcome& outcome, std::string& message, uint64_t errors);

// --reconnect: a run that ended by its time or a signal (`ended_as`), or with
// counted errors, after the board went away and came back each time, ends as
// Reconnected, saying how often. A run whose last incident is open has already
// ended as a disconnect.
void settle_incidents(const std::vector<Incident>& incidents, Outcome ended_as, uint64_t errors,
                      Outcome& outcome, std::string& message);

// The measuring loop both runs share: waits for events (not once the engine
// has failed: its failure ends the run at once), then `tick` takes in what
// moved, checks the end and prints the second that has passed, returning how
// the run ended or nothing to go on. Returns that and the time it ended.
template <class Engine, class Tick>
std::pair<Outcome, double> run_until_end(Engine& engine, Clock::time_point start, Tick tick) {
    for (;;) {
        if (!engine.failure())
            engine.handle_events(kEventWaitMs);
        const double elapsed = seconds_since(start);
        if (const std::optional<Outcome> outcome = tick(elapsed))
            return {*outcome, elapsed};
    }
}

// Once the engine has cancelled its transfers: handles events until they are
// all back or kDrainLimit has passed since `from` (seconds since start), with
// `take` taking in what they bring at each wake-up. True when all came back.
template <class Engine, class Take>
bool drain(Engine& engine, Clock::time_point start, double from, Take take) {
    while (engine.busy() && seconds_since(start) < from + kDrainLimit) {
        engine.handle_events(kEventWaitMs);
        take(seconds_since(start));
    }
    return !engine.busy();
}

template <class Engine> void pass_on_notices(Engine& engine, Console& console) {
    for (const std::string& notice : engine.take_notices())
        console.error(notice);
}

// A loop's wind-down with a run's limits: its watch, kWindDownLimit, kStopGrace
// and kDrainLimit.
WindDownLimits loop_wind_down_limits();

// --report: writes the picture (after its summary is set, before the summary
// is printed), so that the summary and the status say when it could not be
// written: a run that ended well ends as ReportFailed with the reason as its
// message, another keeps its outcome and adds the reason to its message.
void write_picture(RunPicture* picture, Outcome& outcome, std::string& message);

// Whether a failure stopped the run where it stood (a stall, an error, a
// mismatch, the watch), rather than the run failing on what its full time
// showed (failed transfers, bytes lost, packets lost).
bool cut_short(Outcome outcome);

// Said when cancelled transfers did not come back within kDrainLimit.
constexpr const char* kNotDrainedMessage =
    "some transfers did not come back after being cancelled; the device may need to be reset";

} // namespace pipegauge
