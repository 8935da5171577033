// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/results/runresults.h"
#include "usb/descriptors.h"
#include "usb/usbstack.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <libusb.h>

// The transfer core that both runs stand on: queues of asynchronous transfers
// on one endpoint each, and the rules by which what comes back is counted,
// shown or ends the run.
namespace pipegauge {

// Handles libusb events on the calling thread for at most `timeout_ms`.
void wait_for_events(libusb_context* context, int timeout_ms);

// A failure that ends the run.
struct EngineFailure {
    Outcome outcome = Outcome::TransferError;
    std::string message;
};

// What the transfers of a run have met, shared by all its queues (a loop's two
// directions count their errors in a row together): errors counted, the first
// few shown, and the failure that ends the run.
class TransferFaults {
public:
    // A failed transfer that lets the stream go on; enough of them in a row end
    // the run. Its line (for the first few) waits until data moves again on
    // the endpoint: a device being unplugged often fails a few transfers with
    // I/O errors before it is gone, and those are the disconnect, not errors
    // of their own.
    // `submitted`: how many transfers the endpoint's queue had submitted by
    // then, so that only data from a transfer submitted after it answers it.
    void note_error(uint8_t endpoint, const std::string& text, uint64_t submitted = 0);
    // Data moved on `endpoint`, by the transfer its queue submitted as number
    // `submitted`: the errors before it were not in a row; and those it came
    // after (a transfer already in flight when an error came back proves
    // nothing: a board on its way out finishes what it had) were errors of
    // their own, whose held lines are worth showing.
    void data_moved(uint8_t endpoint, uint64_t submitted = UINT64_MAX);
    // A transfer that ended "No such device": a failed transfer, unanswered
    // (so not counted when the device has indeed gone), and the run's end.
    void note_no_device(uint8_t endpoint);
    // Ends the run; only the first failure is the cause. `counted`: it is also
    // a failed transfer, counted among the errors.
    void fail(Outcome outcome, const std::string& message, bool counted = false);

    uint64_t errors() const { return errors_; }
    // The errors that no data followed on their endpoint: when the device went
    // away, its first signs.
    uint64_t errors_unanswered() const;
    const std::optional<EngineFailure>& failure() const { return failure_; }
    // The endpoint that answered STALL, if one did.
    std::optional<uint8_t> stalled_endpoint() const { return stalled_; }
    // `stack` words it: what a stall proves depends on who reports it.
    void stalled(uint8_t endpoint, usb::UsbStack stack);
    // Lines worth showing while the run goes on (the first few transfer
    // errors, once data moved after them).
    std::vector<std::string> take_notices();
    // At the end: the error lines that no data followed, for a run that did
    // not end with the device's going away.
    std::vector<std::string> take_held_notices();

private:
    uint64_t errors_ = 0;
    unsigned errors_in_a_row_ = 0;
    std::vector<std::string> notices_;
    struct HeldNotice {
        uint8_t endpoint;
        std::string text;
    };
    std::vector<HeldNotice> held_;
    std::optional<EngineFailure> failure_;
    std::optional<uint8_t> stalled_;
    std::map<uint8_t, uint64_t> unanswered_; // by endpoint
    std::map<uint8_t, uint64_t> submitted_at_last_error_;
};

// What was done about a stalled endpoint: libusb's results.
struct StallRecovery {
    std::optional<int> reselected; // SET_INTERFACE, for an OUT endpoint
    uint8_t interface_number = 0;
    int cleared = 0; // CLEAR_FEATURE(ENDPOINT_HALT)
};

struct QueueSettings {
    libusb_device_handle* handle = nullptr;
    uint8_t endpoint = 0;
    // Where the endpoint lives: selected again after an OUT endpoint stalled.
    uint8_t interface_number = 0;
    uint8_t alt_setting = 0;
    usb::TransferType transfer_type = usb::TransferType::Bulk;
    unsigned max_packet_size = 0; // isochronous: with SuperSpeed bursts; mod63's period
    unsigned transfer_size = 0;   // bytes per transfer
    unsigned iso_packets = 0;     // isochronous only
    unsigned iso_packet_size = 0; // isochronous only
    unsigned depth = 1;
    // Bulk and interrupt: each transfer's length drawn from `vary_seed`, from
    // one byte to transfer_size for OUT, whole packets up to it for IN.
    bool vary = false;
    uint64_t vary_seed = 0;
    bool zero_packet = false; // OUT: a write of whole packets ends with a zero-length packet
    // OUT: every transfer sends the same bytes, so all share one buffer (the
    // host only reads it): one fill, and a depth-th of the memory mapped.
    bool one_buffer = false;
    usb::UsbStack stack = usb::UsbStack::Linux; // what reports its results

    // What the endpoint itself sets: where it lives, its type and its packet
    // (its payload per service interval, at least one byte); one transfer of
    // one packet until the caller sizes the queue.
    static QueueSettings for_endpoint(libusb_device_handle* handle,
                                      const usb::EndpointInfo& endpoint);
};

// `depth` transfers on one endpoint with their buffers: allocated and freed
// here, submitted and cancelled here, and each completion handed to the owner
// with the failure rules at hand. Events are handled on the owner's thread, so
// completions never race with it.
class TransferQueue {
public:
    struct Slot {
        TransferQueue* queue = nullptr;
        libusb_transfer* transfer = nullptr;
        uint8_t* data = nullptr;
        size_t size = 0;            // the buffer
        size_t length = 0;          // this transfer's length, at most `size`
        bool device_memory = false; // mapped by the kernel (libusb_dev_mem_alloc)
        bool borrowed = false;      // the queue's first buffer, shared (one_buffer)
        bool in_flight = false;
        uint64_t tag = 0;       // the owner's note on what the transfer carries
        uint64_t submitted = 0; // this queue's count of submissions when it went
    };
    // Called for each transfer that comes back, no longer in flight.
    using Completion = std::function<void(Slot&)>;

    // Throws std::bad_alloc when the buffers cannot be had; a transfer libusb
    // cannot allocate is reported by allocated().
    TransferQueue(const QueueSettings& settings, TransferFaults& faults, Completion completion);
    ~TransferQueue();

    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;

    std::vector<Slot>& transfer_slots() { return slots_; }
    uint8_t endpoint() const { return settings_.endpoint; }
    // Tells the faults that `slot` moved data.
    void moved_data(const Slot& slot) { faults_.data_moved(settings_.endpoint, slot.submitted); }
    unsigned in_flight() const { return in_flight_; }

    // False, with the run's failure, when libusb could not allocate a transfer.
    bool allocated();
    // The length of the next transfer: transfer_size, or with vary one drawn
    // from the seed.
    size_t next_length();
    // Submits the slot for its `length` (an IN slot's is chosen here); a
    // refusal ends the run, in words. True when it is on its way.
    bool submit(Slot& slot);
    // Cancels every transfer in flight, the newest first.
    void cancel();
    // After a stall, with nothing in flight: the halt cleared, and for an OUT
    // endpoint its interface's setting selected again first (see the .cpp).
    StallRecovery recover_from_stall() const;

    // What a completed transfer's status means: true when the stream may go on
    // with this slot. A stall or a disconnect ends the run; another error is
    // counted and the stream goes on, unless too many came in a row.
    bool may_go_on(const Slot& slot);

    // The bytes a bulk or interrupt transfer moved. libusb passes on whatever
    // count the kernel reports: one beyond the transfer's length is made up
    // (a fault of the device or of the host controller), so nothing of that
    // transfer counts, not even the buffer it filled, and `overcount` says
    // what happened in words. A transfer that ended because the device went
    // away moved nothing that counts either: its buffer holds whatever the
    // host controller had when it let go (through the kernel's dummy_hcd,
    // once a packet of bytes never sent), and the run ends on the disconnect.
    struct Received {
        size_t size = 0;
        std::optional<std::string> overcount;
    };
    Received received(const Slot& slot) const;
    // The one rule for a made-up count, in every mode: the run ends on it as
    // a transfer error, counted among the errors, in words that name the
    // endpoint. After it no count of the stream can be trusted.
    void fail_on_overcount(const std::string& overcount);
    // A completed read taken in: its bytes added to `counted` and, where it
    // moved any, the faults told. Nothing, with the run failed, when its count
    // was made up.
    std::optional<size_t> take_read(const Slot& slot, uint64_t& counted);

private:
    static void LIBUSB_CALL on_complete(libusb_transfer* transfer);

    QueueSettings settings_;
    TransferFaults& faults_;
    Completion completion_;
    std::vector<Slot> slots_;
    unsigned in_flight_ = 0;
    uint64_t submissions_ = 0;
    std::mt19937_64 lengths_;
};

// Recovers whichever of a pair's two queues answered STALL, if one did.
std::optional<StallRecovery> recover_stalled(const TransferFaults& faults,
                                             const TransferQueue& writes,
                                             const TransferQueue& reads);

// What both engines give the run that drives them: libusb's events on the
// run's thread, the faults met so far and whether the engine is winding down.
class EngineCore {
public:
    explicit EngineCore(libusb_context* context) : context_(context) {}

    // Handles libusb events for at most `timeout_ms`.
    void handle_events(int timeout_ms) { wait_for_events(context_, timeout_ms); }
    std::vector<std::string> take_notices() { return faults_.take_notices(); }
    std::vector<std::string> take_held_notices() { return faults_.take_held_notices(); }
    uint64_t errors() const { return faults_.errors(); }
    uint64_t errors_unanswered() const { return faults_.errors_unanswered(); }
    const std::optional<EngineFailure>& failure() const { return faults_.failure(); }

protected:
    // Stopped, or failed: whatever comes back now has nothing more to say.
    bool stopping() const { return stopped_ || faults_.failure().has_value(); }

    TransferFaults faults_;
    bool stopped_ = false;

private:
    libusb_context* context_;
};

} // namespace pipegauge
