// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/runrecord.h"
#include "pipegauge/streampattern.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

namespace pipegauge {

struct EngineSettings {
    libusb_device_handle* handle = nullptr;
    uint8_t endpoint = 0;
    uint8_t transfer_type = 0;    // LIBUSB_TRANSFER_TYPE_*
    unsigned transfer_size = 0;   // bytes per transfer
    unsigned iso_packets = 0;     // packets per transfer; isochronous only
    unsigned iso_packet_size = 0; // bytes per packet; isochronous only
    unsigned depth = 1;
    Direction direction = Direction::Read;
    const StreamPattern* pattern = nullptr; // fills writes; checks reads when verifying
    bool verify = false;
};

// Handles libusb events on the calling thread for at most `timeout_ms`.
void wait_for_events(libusb_context* context, int timeout_ms);

// A failure that ends the run.
struct EngineFailure {
    Outcome outcome = Outcome::TransferError;
    std::string message;
};

// Keeps `depth` asynchronous transfers in flight on one endpoint: each completed
// transfer is counted, checked if asked, and submitted again at once. Events are
// handled on the caller's thread (handle_events), so the callbacks never race
// with the caller.
class TransferEngine {
public:
    TransferEngine(libusb_context* context, const EngineSettings& settings);
    ~TransferEngine();

    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // Submits every transfer; a failure shows in failure().
    void start();
    // Handles libusb events for at most `timeout_ms`.
    void handle_events(int timeout_ms);
    // Stops resubmitting and cancels what is in flight.
    void stop();
    // Clears the endpoint's halt; for after a stall, with nothing in flight, as
    // a stalled endpoint stays halted until the host clears it. Returns libusb's
    // result.
    int clear_halt();
    libusb_device_handle* handle() const { return settings_.handle; }
    // True while some transfer has not come back.
    bool busy() const { return in_flight_ > 0; }

    // Bytes moved since the previous call.
    uint64_t take_bytes();
    // Lines worth showing while the run goes on (the first few transfer errors).
    std::vector<std::string> take_notices();

    uint64_t errors() const { return errors_; }
    const std::optional<EngineFailure>& failure() const { return failure_; }
    std::optional<VerifyResult> verify_result() const;

private:
    struct Slot {
        TransferEngine* engine = nullptr;
        libusb_transfer* transfer = nullptr;
        std::vector<uint8_t> buffer;
        bool in_flight = false;
    };

    static void LIBUSB_CALL on_complete(libusb_transfer* transfer);
    void complete(Slot& slot);
    uint64_t count_bulk(Slot& slot);
    uint64_t count_iso(Slot& slot);
    void check_data(const uint8_t* data, size_t size);
    void note_error(const std::string& text);
    void submit(Slot& slot);
    void fail(Outcome outcome, const std::string& message);

    libusb_context* context_;
    EngineSettings settings_;
    std::vector<Slot> slots_;
    unsigned in_flight_ = 0;
    bool stopping_ = false;
    bool refill_writes_ = false;
    uint64_t write_offset_ = 0;
    uint64_t check_offset_ = 0; // where the next byte read sits in the pattern
    uint64_t new_bytes_ = 0;
    uint64_t errors_ = 0;
    unsigned errors_in_a_row_ = 0;
    std::vector<std::string> notices_;
    std::optional<EngineFailure> failure_;
    VerifyResult verify_;
};

} // namespace pipegauge
