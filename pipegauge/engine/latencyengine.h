// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/engine/loopengine.h"
#include "pipegauge/engine/streampattern.h"
#include "pipegauge/engine/transferqueue.h"
#include "pipegauge/results/latency.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include <libusb.h>

namespace pipegauge {

struct LatencySettings {
    QueueSettings out; // one transfer of the round trip's bytes
    QueueSettings in;  // one read of whole packets that holds the echo
    const StreamPattern* pattern = nullptr;
    std::optional<uint64_t> round_trips; // none: until told to stop
};

// Since the previous take.
struct LatencyProgress {
    uint64_t round_trips = 0;
    uint64_t bytes = 0;   // echoed and checked
    uint64_t written = 0; // taken by the OUT endpoint
    uint64_t read = 0;    // returned by the IN endpoint
};

// One transfer round the loop at a time, on the loop's own two queues, each
// one transfer deep: the read is queued first so that the echo finds it
// waiting, the write goes, and the round trip ends when the device has said
// how much it took and all of that came back and matched. Its time runs from
// the write's submission to the completion of the read that brought the last
// byte back; then the next round trip (see start_next) sends the next piece of
// the stream, so a late or repeated echo cannot pass for the one awaited. Events are handled on
// the caller's thread, as in the other engines.
class LatencyEngine : public EngineCore {
public:
    using Clock = std::chrono::steady_clock;

    LatencyEngine(libusb_context* context, const LatencySettings& settings);

    void start();
    // Handles libusb events for at most `timeout_ms`, and while a round trip
    // is in flight goes on until it has ended, within the same bound: the
    // write's completion alone does not hand back to the run, so the run's
    // own work (the second's line and its flush, the end checks) never falls
    // between a round trip's write and its echo. A stop request ends the wait.
    void handle_events(int timeout_ms);
    // The next round trip, once the one before has ended. A round trip ends
    // in libusb's callback, but the next one starts only when the run calls
    // this between its waits, so that the run's own work (the second's line,
    // its flush, the end checks) falls between round trips and never delays
    // the completion of one that is being timed.
    void start_next() { start_round_trip(); }
    // The run is over: the round trip in flight goes on, no new one starts.
    void stop_starting() { starting_ = false; }
    // Cancels everything in flight.
    void stop();
    bool busy() const { return writes_.in_flight() + reads_.in_flight() > 0; }
    // A round trip started and not yet ended.
    bool in_round_trip() const { return active_; }
    // All the round trips asked for are done.
    bool finished() const {
        return settings_.round_trips && round_trips_ >= *settings_.round_trips;
    }
    // Bytes of the round trip in flight that the device took (or was sent,
    // before it said) and that have not come back.
    uint64_t outstanding() const;

    LatencyProgress take_progress();
    // Round-trip times of the whole run, and of the round trips since the
    // previous take (for the line of each second).
    const LatencyHistogram& latency() const { return latency_; }
    LatencyHistogram take_interval_latency();
    uint64_t round_trips() const { return round_trips_; }
    const std::optional<LoopMismatch>& mismatch() const { return mismatch_; }
    std::optional<StallRecovery> recover_stalled_endpoint() const;
    libusb_device_handle* handle() const { return settings_.out.handle; }

private:
    using Slot = TransferQueue::Slot;

    void start_round_trip();
    void complete_write(Slot& slot);
    void complete_read(Slot& slot);
    // Checks bytes that came back against the echo awaited; false on a mismatch.
    bool check_echo(const uint8_t* data, size_t size);
    void report_mismatch(const uint8_t* data, size_t size, size_t at, bool unexpected);
    void end_round_trip_if_done();
    size_t echo_length() const { return write_done_ ? accepted_ : length_; }

    LatencySettings settings_;
    TransferQueue writes_;
    TransferQueue reads_;
    bool starting_ = true;

    // The round trip in flight.
    bool active_ = false;
    bool write_done_ = false;
    uint64_t pattern_offset_ = 0;
    size_t length_ = 0;
    size_t accepted_ = 0;
    size_t echoed_ = 0;
    Clock::time_point sent_at_;
    Clock::time_point echoed_at_;
    uint64_t echoes_before_ = 0; // bytes of echoes checked before this round trip

    uint64_t round_trips_ = 0;
    LatencyProgress progress_;
    LatencyHistogram latency_;
    LatencyHistogram interval_latency_;
    std::optional<LoopMismatch> mismatch_;
};

} // namespace pipegauge
