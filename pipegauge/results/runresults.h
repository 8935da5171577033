// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/runkinds.h"
#include "pipegauge/results/incident.h"
#include "pipegauge/results/packetloss.h"
#include "pipegauge/results/ratemeter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

// What is measured, as found on the device; plain data so that the report can be
// formatted (and tested) without USB.
struct RunDescription {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    uint8_t endpoint = 0;
    Direction direction = Direction::Read;
    std::string transfer_type; // "bulk", "interrupt", "isochronous"
    std::string speed;         // "low", "full", "high", "super", "super+", "unknown"
    unsigned max_packet_size = 0;
    // Periodic endpoints: the packets of max_packet_size in each service
    // interval (high bandwidth: up to 3, SuperSpeed bursts more), at least 1.
    unsigned packets_per_interval = 1;
    double packet_interval = 0; // isochronous: seconds from one packet to the next
    unsigned transfer_size = 0;
    unsigned iso_packets = 0; // packets per transfer, isochronous only
    unsigned depth = 0;
    double seconds = 0;
    std::string pattern;          // "counter", "mod63", "random"
    std::optional<uint64_t> seed; // the random pattern's
    bool vary = false;            // --vary: lengths drawn from the seed
    // Loop only: where the data comes back, how that endpoint was chosen, and
    // the stale bytes emptied from it before the first transfer.
    uint8_t in_endpoint = 0;
    unsigned in_max_packet_size = 0;
    bool in_endpoint_default = false;
    uint64_t stale_bytes = 0;
    bool verify = false;
    // One-way only: the endpoint of the other direction beside the run's one
    // that a loopback device would loop it with; 0 for none.
    uint8_t loop_partner = 0;
    // Latency: the round trips asked for (--count), and whether --time bounds
    // them too.
    std::optional<uint64_t> round_trips;
    bool seconds_given = true;
    // --reconnect: the run outlives the board's going away; its incidents are
    // counted and listed in the summary.
    bool reconnect = false;
    // The length of the periods summed up in lines of their own, 0 for none.
    unsigned period_seconds = 0;
};

enum class Outcome {
    Completed,     // the run time is over
    Interrupted,   // SIGINT or SIGTERM
    OutputClosed,  // nobody reads our output any more
    Stall,         // the endpoint answered STALL
    Disconnected,  // the device went away
    TransferError, // a transfer could not be submitted or failed for good
    NoData,        // nothing moved for 2 s, or in a whole shorter run
    VerifyFailed,  // the data read does not follow the pattern
    SomeFailed,    // ended by run time or signal, but some transfers failed
    DataLost,      // loop: bytes the device accepted never came back
    // loop: bytes the device accepted were still coming back when the
    // wind-down reached its bound
    DataOutstanding,
    // --reconnect: ended by run time or signal, after the device went away and
    // came back at least once
    Reconnected,
    // --report: the run ended well, but its picture could not be written
    ReportFailed,
    // isochronous: ended by run time or signal, but some packets were lost
    PacketsLost,
};

struct VerifyResult {
    std::string pattern;
    uint64_t bytes_checked = 0;
    std::optional<uint64_t> first_bad_offset; // offset in the stream of bytes read
    uint8_t bad_value = 0;
    uint8_t expected_value = 0;
};

struct RunSummary {
    Outcome outcome = Outcome::Completed;
    std::string message; // the failure line, empty when the run went well
    uint64_t total_bytes = 0;
    double seconds = 0;
    double average_mb_per_s = 0;
    std::optional<double> min_mb_per_s;
    std::optional<double> max_mb_per_s;
    uint64_t errors = 0;
    std::optional<VerifyResult> verify;
    std::vector<Incident> incidents;       // --reconnect
    std::optional<PacketLoss> packet_loss; // isochronous
};

// How a loop's wait for the bytes on their way back ended: all back, or nothing
// came for the watch's time (the rest is lost); or cut short, by its bound or by
// a stop request, while bytes may still have been coming (the rest is
// outstanding, neither lost nor checked).
enum class WindDown { Complete, Bounded, Stopped };

// A loop's interval: the rate of each direction and of the bytes that came back
// in order.
struct LoopSample {
    IntervalSample written;
    IntervalSample read;
    IntervalSample looped;
};

struct LoopSummary {
    Outcome outcome = Outcome::Completed;
    std::string message;
    double seconds = 0;
    uint64_t written_bytes = 0;
    uint64_t read_bytes = 0;
    uint64_t looped_bytes = 0;
    uint64_t lost_bytes = 0;        // accepted by the device, never back
    uint64_t outstanding_bytes = 0; // accepted, not back when the wind-down was cut short
    WindDown wind_down = WindDown::Complete;
    double wind_down_limit = 0;  // seconds: the bound a wind-down may reach
    double average_mb_per_s = 0; // of the looped bytes
    std::optional<double> min_mb_per_s;
    std::optional<double> max_mb_per_s;
    std::optional<double> latency_median;
    std::optional<double> latency_p99;
    std::optional<double> latency_max;
    uint64_t errors = 0;
    bool verified = false;
    std::optional<uint64_t> mismatch_offset;
    uint8_t mismatch_expected = 0;
    uint8_t mismatch_received = 0;
    bool mismatch_unexpected = false;
    std::vector<Incident> incidents; // --reconnect
};

} // namespace pipegauge
