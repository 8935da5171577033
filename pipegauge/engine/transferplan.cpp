// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/engine/transferplan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <libusb.h>

namespace pipegauge {

BulkQueue default_bulk_queue(int speed, Direction direction) {
    constexpr BulkQueue kModest{64 * 1024, 8};
    if (direction == Direction::Loop)
        return kModest;
    switch (speed) {
    case LIBUSB_SPEED_HIGH:
        // 64 KiB transfers kept the kernel's high-speed stack at 0.6-0.8 of its
        // own test driver; 1 MiB ones reach 0.8-0.9 at a third of the CPU.
        return {1024 * 1024, 4};
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS:
        // At SuperSpeed 1 MiB transfers fall back to 0.7-0.8; 256 KiB ones
        // match the test driver with the least CPU.
        return {256 * 1024, 8};
    default:
        // Full and low speed: a 64 KiB transfer already lasts 50 ms or more.
        return kModest;
    }
}

TransferPlan plan_transfers(const RunSettings& settings, usb::TransferType type,
                            unsigned max_packet_size, int speed, usb::UsbStack stack,
                            uint8_t b_interval) {
    TransferPlan plan;
    const unsigned requested = settings.transfer_size;
    plan.depth = settings.depth ? settings.depth : kDefaultDepth;
    // One round trip at a time, of one packet unless asked: the time a single
    // transfer takes, not a queue's.
    if (settings.direction == Direction::Latency && type != usb::TransferType::Isochronous) {
        plan.transfer_size = requested ? requested : max_packet_size;
        plan.depth = 1;
        return plan;
    }
    switch (type) {
    case usb::TransferType::Control: // refused before, as it cannot be measured
    case usb::TransferType::Bulk: {
        const BulkQueue queue = default_bulk_queue(speed, settings.direction);
        // Whole packets only, so that no read ends in a short packet by accident.
        plan.transfer_size =
            requested ? requested
                      : std::max(1u, queue.bytes_at_most / max_packet_size) * max_packet_size;
        plan.depth = settings.depth ? settings.depth : queue.depth;
        break;
    }
    case usb::TransferType::Interrupt:
        plan.transfer_size = requested ? requested : max_packet_size;
        break;
    case usb::TransferType::Isochronous: {
        unsigned packets = requested ? requested / max_packet_size : kDefaultIsoPackets;
        if (packets == 0) {
            packets = 1;
            plan.notes.push_back("--size " + std::to_string(requested) +
                                 " is less than one isochronous packet; using one packet of " +
                                 std::to_string(max_packet_size) + " bytes");
        } else if (packets > kMaxIsoPackets) {
            packets = kMaxIsoPackets;
            plan.notes.push_back("using " + std::to_string(kMaxIsoPackets) +
                                 " isochronous packets per transfer, the most allowed");
        } else if (requested && requested % max_packet_size != 0) {
            plan.notes.push_back("--size rounded down to " + std::to_string(packets) +
                                 " whole isochronous packets of " +
                                 std::to_string(max_packet_size) + " bytes");
        }
        if (const unsigned frame = usb::iso_packets_multiple(stack, speed, b_interval);
            packets % frame != 0) {
            const unsigned whole = packets < frame ? frame : packets / frame * frame;
            plan.notes.push_back("using " + std::to_string(whole) +
                                 " isochronous packets per "
                                 "transfer instead of " +
                                 std::to_string(packets) + ": WinUSB takes whole frames of " +
                                 std::to_string(frame) + " packets");
            packets = whole;
        }
        if (const std::optional<std::string> note = usb::iso_figures_note(stack))
            plan.notes.push_back(*note);
        plan.iso_packets = packets;
        plan.iso_packet_size = max_packet_size;
        plan.transfer_size = packets * max_packet_size;
        break;
    }
    }
    if (type != usb::TransferType::Isochronous && settings.direction == Direction::Read &&
        plan.transfer_size % max_packet_size != 0)
        plan.notes.push_back(
            "reads of " + std::to_string(plan.transfer_size) + " bytes are not a whole number of " +
            std::to_string(max_packet_size) + "-byte packets: " +
            (usb::keeps_read_surplus(stack)
                 ? "WinUSB keeps what a read has no room for for the next read, so nothing "
                   "overflows and the bytes arrive in order, cut in other places than the "
                   "device's packets"
                 : "a device that sends full packets will overflow"));
    return plan;
}

std::optional<std::string> memory_in_flight_problem(unsigned transfer_size, unsigned depth,
                                                    unsigned directions,
                                                    std::optional<uint64_t> usbfs_limit_mb) {
    constexpr uint64_t kMiB = uint64_t{1024} * 1024;
    // usbfs charges every transfer its bookkeeping on top of its buffer (a few
    // hundred bytes): a plan of exactly the cap fails at the last submission.
    constexpr uint64_t kUsbfsChargePerTransfer = 1024;
    const uint64_t in_flight = uint64_t{transfer_size} * depth * directions;
    const uint64_t charged = in_flight + kUsbfsChargePerTransfer * depth * directions;
    const auto need = [&](uint64_t bytes) {
        return std::to_string(depth) + " transfers of " + std::to_string(transfer_size) + " bytes" +
               (directions > 1 ? " each way" : "") + " in flight need " +
               std::to_string((bytes + kMiB - 1) / kMiB) + " MiB, more than the ";
    };
    if (in_flight > kMaxBytesInFlight)
        return need(in_flight) + std::to_string(kMaxBytesInFlight / kMiB) +
               " MiB that pipegauge allows itself; use a smaller --size or --depth";
    if (!usbfs_limit_mb || *usbfs_limit_mb == 0 || charged <= *usbfs_limit_mb * kMiB)
        return std::nullopt;
    return need(charged) + std::to_string(*usbfs_limit_mb) +
           " MiB that Linux allows for USB transfers (usbfs_memory_mb); use a smaller --size or "
           "--depth, or raise /sys/module/usbcore/parameters/usbfs_memory_mb";
}

// Read with stdio: an ifstream's first use sets up its locale, which cost a
// run more than the rest of its start-up together.
std::optional<uint64_t> read_usbfs_limit_mb() {
    std::FILE* file = std::fopen("/sys/module/usbcore/parameters/usbfs_memory_mb", "r");
    if (!file)
        return std::nullopt;
    char text[32] = {};
    const size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    if (text[0] < '0' || text[0] > '9')
        return std::nullopt;
    return static_cast<uint64_t>(std::strtoull(text, nullptr, 10));
}

} // namespace pipegauge
