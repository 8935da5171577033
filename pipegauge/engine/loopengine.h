// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/engine/ring.h"
#include "pipegauge/engine/streampattern.h"
#include "pipegauge/engine/transferqueue.h"
#include "pipegauge/results/latency.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

namespace pipegauge {

struct LoopSettings {
    QueueSettings out; // bulk or interrupt, both; each with the loop's depth
    QueueSettings in;
    const StreamPattern* pattern = nullptr;
    bool verify = true;
};

// The first byte that came back wrong, with the bytes around it in both
// streams. Offsets count the bytes that came back before, so they name the
// same byte whatever packet sizes the device cut the stream into.
struct LoopMismatch {
    uint64_t offset = 0;
    bool unexpected = false; // more bytes came back than were written
    uint8_t expected = 0;
    uint8_t received = 0;
    uint64_t dump_offset = 0; // offset of the first byte of both dumps
    std::vector<uint8_t> expected_bytes;
    std::vector<uint8_t> received_bytes;
};

// Bytes moved since the previous take.
struct LoopProgress {
    uint64_t written = 0; // accepted by the OUT endpoint
    uint64_t read = 0;    // returned by the IN endpoint
    uint64_t looped = 0;  // returned in order (and checked, when verifying)
};

// The bounds of a loop's wind-down, in seconds: a run's own are
// loop_wind_down_limits() (runloop.h).
struct WindDownLimits {
    double quiet = 0;      // nothing came for this long: what has not come back will not
    double bound = 0;      // the longest the wait goes on, however slowly bytes still come
    double stop_grace = 0; // after a stop request, how long bytes on their way may still come
    double settle = 0;     // cancelled transfers not back after this long never will be
    int event_wait_ms = 0; // one wait for events: how late an end is noticed
};

// How the wait for the bytes on their way back ended.
enum class WindDownEnd {
    AllBack,   // every write done and every byte the device took came back
    Quiet,     // nothing came for `quiet`: what has not come back is lost
    Bounded,   // `bound` passed while bytes were still coming
    Stopped,   // a stop request came, and its grace passed
    Failed,    // the engine failed: a transfer, a stall, a byte that came back wrong
    Cut,       // the watch cut it short
    Cancelled, // nothing was waited for: everything was cancelled at once
};

// What a loop's wind-down found: how the wait ended, and, once everything in
// flight was cancelled and came back, what had not come back.
struct LoopEnd {
    WindDownEnd how = WindDownEnd::Cancelled;
    // Writes were still in flight when the wait ended: the device had
    // stopped taking them, however much of what it took came back.
    bool writes_stuck = false;
    uint64_t outstanding = 0; // bytes the device took that did not come back
    bool settled = true;      // every cancelled transfer came back
};

// What the one who drives a wind-down sees of it at every wake-up.
struct WindDownWatch {
    std::function<void(const LoopProgress&)> moved; // what moved since the last wake-up
    std::function<bool()> cut;                      // true: end the wait now
};

// The loss, in words: "N bytes written never came back"; against what the
// device took, "N of the M bytes the device took never came back"; with the
// `quiet` seconds that the wait for them ended on, " (nothing came for 2 s)".
std::string lost_bytes_text(uint64_t lost, std::optional<uint64_t> accepted = std::nullopt,
                            std::optional<double> quiet = std::nullopt);

// Writes a stream to an OUT endpoint and reads it back from an IN endpoint, each
// direction with its own queue of asynchronous transfers, and matches what comes
// back against what was sent as one stream. Writes never run further ahead of
// the reads than the reads in flight can take, so a write waits only for reads
// that are already queued and none has to outlast the device's buffer. Events
// are handled on the caller's thread, as in OneWayEngine.
class LoopEngine : public EngineCore {
public:
    using Clock = std::chrono::steady_clock;

    LoopEngine(libusb_context* context, const LoopSettings& settings);

    void start();
    // The run is over: no new writes; reads go on so that what is on its way
    // back still arrives.
    void stop_writing();
    // Cancels everything in flight.
    void stop();
    // After stop(): reads go on again, writes do not, so that what the device
    // still holds of the stream comes back and is matched like the rest.
    void resume_reading();
    bool busy() const { return writes_.in_flight() + reads_.in_flight() > 0; }
    // The stream is over: no more writes, and what is on its way back is
    // waited for, within `limits`; a read left waiting for more at a packet's
    // end hands over what it holds once nothing has come for a moment. Then
    // everything in flight is cancelled and waited for.
    LoopEnd wind_down(const WindDownLimits& limits, const WindDownWatch& watch = {});
    // Cancels everything in flight at once and waits for it to come back.
    LoopEnd stop_and_settle(const WindDownLimits& limits, const WindDownWatch& watch = {});
    unsigned writes_in_flight() const { return writes_.in_flight(); }
    unsigned reads_in_flight() const { return reads_.in_flight(); }
    bool writes_busy() const { return writes_.in_flight() > 0; }
    // Bytes the device accepted that have not come back; none can be named
    // once the stream could no longer be followed.
    uint64_t outstanding() const { return stream_lost_ ? 0 : accepted_ - looped_; }

    LoopProgress take_progress();
    uint64_t looped() const { return looped_; }
    uint64_t accepted() const { return accepted_; }
    // Writes that came back cancelled rather than complete, and the bytes the
    // device took of them.
    uint64_t cut_writes() const { return cut_writes_; }
    uint64_t cut_write_bytes() const { return cut_write_bytes_; }
    const std::optional<LoopMismatch>& mismatch() const { return mismatch_; }
    const LatencyHistogram& latency() const { return latency_; }
    // Recovers the endpoint that answered STALL, if one did.
    std::optional<StallRecovery> recover_stalled_endpoint() const;
    libusb_device_handle* handle() const { return settings_.out.handle; }

private:
    // A write's tag is the id of the stream piece it carries.
    using Slot = TransferQueue::Slot;
    // One write's piece of the stream, from submission until all its bytes came
    // back (or the device took fewer than were sent).
    struct Record {
        uint64_t pattern_offset = 0;
        size_t length = 0;
        size_t accepted = 0;
        bool done = false;
        Clock::time_point done_at;
        uint64_t read_early = 0; // bytes back before the write's completion was seen
    };

    void complete_write(Slot& slot);
    void complete_read(Slot& slot);
    void consume(const uint8_t* data, size_t size, Clock::time_point now);
    void report_mismatch(const uint8_t* data, size_t size, size_t at, const Record* record,
                         size_t record_position);
    void remember_tail(const uint8_t* data, size_t size);
    void submit_writes();
    WindDownEnd wait_for_outstanding(const WindDownLimits& limits, const WindDownWatch& watch);
    // After stop(): handles events until every transfer is back or
    // `limits.settle` has passed; true when all came back.
    bool settle(const WindDownLimits& limits, const WindDownWatch& watch);
    // Takes what moved since the last wake-up and shows it to `watch`; true
    // when anything did.
    bool pass_progress(const WindDownWatch& watch);

    LoopSettings settings_;
    TransferQueue writes_;
    TransferQueue reads_;
    bool writing_ = true;
    bool stream_lost_ = false; // a read's count was not to be trusted

    // Reserved for the pieces a run of whole transfers keeps at once, so
    // that the stream allocates nothing per write (see the constructor).
    Ring<Record> records_;
    uint64_t front_id_ = 0;    // id of records_.front()
    size_t read_index_ = 0;    // the record the next byte back belongs to
    size_t read_position_ = 0; // and its position in that record
    uint64_t window_ = 0;
    uint64_t committed_ = 0; // bytes written or being written that should come back
    uint64_t write_offset_ = 0;
    std::optional<size_t> next_write_length_; // drawn, not yet submitted
    uint64_t accepted_ = 0;
    uint64_t looped_ = 0;
    uint64_t cut_writes_ = 0;
    uint64_t cut_write_bytes_ = 0;
    std::vector<uint8_t> tail_; // the last bytes that came back, for a mismatch dump

    LoopProgress progress_;
    std::optional<LoopMismatch> mismatch_;
    LatencyHistogram latency_;
};

} // namespace pipegauge
