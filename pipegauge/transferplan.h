// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

enum class EndpointKind { Bulk, Interrupt, Isochronous };

// How big each transfer is, from the options and the endpoint.
struct TransferPlan {
    unsigned transfer_size = 0;
    unsigned iso_packets = 0;       // isochronous only
    unsigned iso_packet_size = 0;   // isochronous only
    std::vector<std::string> notes; // adjustments worth telling the user
};

constexpr unsigned kDefaultBulkLimit = 64 * 1024;
constexpr unsigned kDefaultIsoPackets = 32;
constexpr unsigned kMaxIsoPackets = 1024;

// `max_packet_size` is the endpoint's payload per service interval; it must not
// be zero (the caller refuses such an endpoint).
TransferPlan plan_transfers(const Options& options, EndpointKind kind, unsigned max_packet_size);

// Linux caps the memory of all transfers in flight through usbfs
// (usbfs_memory_mb, 16 MiB by default; 0 means no cap). The line for a plan
// that goes beyond `limit_mb`, so that the user learns it before any transfer
// rather than from a failed submission.
std::optional<std::string> usbfs_limit_problem(const TransferPlan& plan, unsigned depth,
                                               std::optional<uint64_t> limit_mb);

// The cap of this machine, where the system says it.
std::optional<uint64_t> read_usbfs_limit_mb();

} // namespace pipegauge
