// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/runsettings.h"
#include "usb/descriptors.h"
#include "usb/usbstack.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

// How big each transfer is and how many are in flight, from the settings, the
// endpoint and the link's speed.
struct TransferPlan {
    unsigned transfer_size = 0;
    unsigned depth = 0;
    unsigned iso_packets = 0;       // isochronous only
    unsigned iso_packet_size = 0;   // isochronous only
    std::vector<std::string> notes; // adjustments worth telling the user
};

// The bulk queue left to pipegauge, by the link's speed: the knee measured on
// the kernel's own USB stack (docs/pipegauge-design.md, "The knee"). Larger
// transfers cost less CPU per byte; past the knee the rate no longer grows.
struct BulkQueue {
    unsigned bytes_at_most; // whole packets up to this
    unsigned depth;
};
// A loop keeps 64 KiB × 8 at every speed: its rate is the device's loop, not
// the transfer size, and its writes in flight set how far the stream runs
// ahead of the reads and how much must come back after the run time.
BulkQueue default_bulk_queue(int speed, Direction direction); // a libusb_speed

constexpr unsigned kDefaultDepth = 8; // interrupt and isochronous endpoints
constexpr unsigned kDefaultIsoPackets = 32;
constexpr unsigned kMaxIsoPackets = 1024;

// `max_packet_size` is the endpoint's payload per service interval; it must not
// be zero (the caller refuses such an endpoint). `speed` is a libusb_speed.
// A control endpoint is refused before any plan. `stack` and `b_interval` (the
// endpoint's bInterval) shape what the stack under libusb asks for: whole
// frames of isochronous packets on WinUSB, and what a short read does there.
TransferPlan plan_transfers(const RunSettings& settings, usb::TransferType type,
                            unsigned max_packet_size, int speed,
                            usb::UsbStack stack = usb::UsbStack::Linux, uint8_t b_interval = 1);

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
