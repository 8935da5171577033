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
    unsigned depth = 0;             // transfers in flight
    unsigned iso_packets = 0;       // isochronous only
    unsigned iso_packet_size = 0;   // isochronous only
    std::vector<std::string> notes; // adjustments worth telling the user
};

constexpr unsigned kDefaultBulkLimit = 64 * 1024;
constexpr unsigned kDefaultDepth = 8;
// Bulk at high speed and faster, where the host's cost per transfer, not the
// bus, bounded 64 KiB transfers: measured against the Linux kernel's own test
// driver, 256 KiB transfers eight deep come nearest its rate at half the CPU
// per byte (pipegauge/README.md, "The knee"). 1 MiB costs less CPU still, but
// after a device-side halt the kernel's source/sink function was seen to keep
// part of a cancelled 1 MiB write and stall the next run.
constexpr unsigned kFastBulkLimit = 256 * 1024;
constexpr unsigned kFastBulkDepth = 8;
constexpr unsigned kDefaultIsoPackets = 32;
constexpr unsigned kMaxIsoPackets = 1024;

// `max_packet_size` is the endpoint's payload per service interval; it must not
// be zero (the caller refuses such an endpoint).
// `speed` is the bus speed (a libusb_speed), which sets the bulk defaults.
TransferPlan plan_transfers(const Options& options, EndpointKind kind, unsigned max_packet_size,
                            int speed);

// Transfers beyond this much memory in flight are refused whatever the system
// allows: far more than any bus can use (at 20 Gbit/s it is 100 ms of data),
// and buffers that large would take seconds to set up.
constexpr uint64_t kMaxBytesInFlight = uint64_t{256} * 1024 * 1024;

// The line for `depth` transfers of `transfer_size` bytes in each of
// `directions` directions (a loop has two) that need more memory than
// kMaxBytesInFlight, or more than Linux's usbfs allows (`usbfs_limit_mb`:
// usbfs_memory_mb, 16 MiB by default; 0 means no cap), so that the user learns
// it before any transfer rather than from a failed submission.
std::optional<std::string> memory_in_flight_problem(unsigned transfer_size, unsigned depth,
                                                    unsigned directions,
                                                    std::optional<uint64_t> usbfs_limit_mb);

// The cap of this machine, where the system says it.
std::optional<uint64_t> read_usbfs_limit_mb();

} // namespace pipegauge
