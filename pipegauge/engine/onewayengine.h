// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/engine/streampattern.h"
#include "pipegauge/engine/transferqueue.h"
#include "pipegauge/results/packetloss.h"
#include "pipegauge/results/runresults.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

namespace pipegauge {

struct EngineSettings {
    QueueSettings queue;
    Direction direction = Direction::Read;
    const StreamPattern* pattern = nullptr; // fills writes; checks reads when verifying
    bool verify = false;
    // Isochronous: one packet's service interval, in seconds.
    double packet_interval = 0;
};

// Keeps `depth` asynchronous transfers in flight on one endpoint: each completed
// transfer is counted, checked if asked, and submitted again at once.
class OneWayEngine : public EngineCore {
public:
    OneWayEngine(libusb_context* context, const EngineSettings& settings);

    // Submits every transfer; a failure shows in failure().
    void start();
    // Stops resubmitting and cancels what is in flight.
    void stop();
    // For after a stall, with nothing in flight, as a stalled endpoint stays
    // halted until the host clears it.
    // The run has one endpoint, so the halt to clear is always its own.
    std::optional<StallRecovery> recover_stalled_endpoint() const {
        return queue_.recover_from_stall();
    }
    libusb_device_handle* handle() const { return settings_.queue.handle; }
    const QueueSettings& queue_settings() const { return settings_.queue; }
    // True while some transfer has not come back.
    bool busy() const { return queue_.in_flight() > 0; }

    // Bytes moved since the previous call.
    uint64_t take_bytes();
    std::optional<VerifyResult> verify_result() const;
    // Isochronous: the packets so far, and those lost since the previous call.
    const PacketLoss& packet_loss() const { return loss_; }
    uint64_t take_lost_packets();
    // Transfers that came back completed while the stream ran.
    uint64_t completed_transfers() const { return completed_; }

private:
    using Slot = TransferQueue::Slot;

    void complete(Slot& slot);
    uint64_t count_bulk(const Slot& slot);
    uint64_t count_iso(const Slot& slot);
    void check_data(const uint8_t* data, size_t size);
    void submit(Slot& slot);

    EngineSettings settings_;
    TransferQueue queue_;
    bool refill_writes_ = false;
    uint64_t write_offset_ = 0;
    uint64_t check_offset_ = 0; // where the next byte read sits in the pattern
    uint64_t new_bytes_ = 0;
    VerifyResult verify_;
    PacketLoss loss_;
    uint64_t lost_taken_ = 0;
    uint64_t completed_ = 0;
};

} // namespace pipegauge
