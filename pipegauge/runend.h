// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/console.h"
#include "pipegauge/exitcode.h"
#include "pipegauge/runrecord.h"
#include "pipegauge/transferengine.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// What the one-way and the loop run share: their clock, their waits and the
// way a run ends and says why.
namespace pipegauge {

using Clock = std::chrono::steady_clock;

// How long one wait for events may last: bounds how late a per-second line or a
// stop request can be noticed.
constexpr int kEventWaitMs = 50;
// Transfers that have not come back this long after being cancelled never will.
constexpr double kDrainLimit = 2.0;
// A run in which nothing has moved for this long ends: pipegauge's time-out.
constexpr double kNoDataLimit = 2.0;

double seconds_since(Clock::time_point start);

ExitCode exit_code(Outcome outcome);

// The end conditions every run checks first, in this order: the engine's
// failure (whose message goes to `message`), a closed output, a stop signal,
// the run time. Nothing while none of them holds.
std::optional<Outcome> common_end(const std::optional<EngineFailure>& failure,
                                  const Console& console, double elapsed, double run_seconds,
                                  std::string& message);

// A run of transfer errors is often how a device that is being unplugged first
// shows itself: when the device behind `handle` has gone, a TransferError
// outcome becomes Disconnected, with its message.
void confirm_disconnect(libusb_device_handle* handle, Outcome& outcome, std::string& message);

// Appended to a stall's message: "; the halt was cleared", after an OUT
// endpoint "...; the halt was cleared and interface 1 reset (SET_INTERFACE)",
// or what failed.
std::string stall_recovery_note(const StallRecovery& recovery);

// How a run that ended well (Completed or Interrupted) ended, in words: "run
// time over" or "stopped by signal".
std::string how_it_ended(Outcome ended_as);

// For a run that ended well but counted failed transfers: "run time over, but
// 3 transfers failed".
std::string failed_transfers_message(Outcome ended_as, uint64_t errors);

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

// Said when cancelled transfers did not come back within kDrainLimit.
constexpr const char* kNotDrainedMessage =
    "some transfers did not come back after being cancelled; the device may need to be reset";

} // namespace pipegauge
