#pragma once

#include "pipegauge/options.h"
#include "pipegauge/ratemeter.h"

#include <cstdint>
#include <optional>
#include <string>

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
    unsigned transfer_size = 0;
    unsigned iso_packets = 0; // packets per transfer, isochronous only
    unsigned depth = 0;
    double seconds = 0;
};

enum class Outcome {
    Completed,     // the run time is over
    Interrupted,   // SIGINT or SIGTERM
    OutputClosed,  // nobody reads our output any more
    Stall,         // the endpoint answered STALL
    Disconnected,  // the device went away
    TransferError, // a transfer could not be submitted or failed for good
    NoData,        // nothing moved for 2 s
    VerifyFailed,  // the data read does not follow the pattern
    SomeFailed,    // ended by run time or signal, but some transfers failed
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
};

} // namespace pipegauge
