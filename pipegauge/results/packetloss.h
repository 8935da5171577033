// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pipegauge {

// The packets of an isochronous stream. Nobody retries a packet whose service
// interval passed without it (the host was late, or the device had nothing or
// took nothing): the stream goes on, and what it lost is a figure of the run,
// not an error that ends it.
struct PacketLoss {
    uint64_t packets = 0;    // every packet that came back, carried or lost
    uint64_t lost = 0;       // packets that came back failed
    uint64_t lost_bytes = 0; // what the lost packets would have carried
    uint64_t longest_gap = 0;
    uint64_t gap = 0; // lost packets in a row, up to the latest one
    // One packet's service interval, in seconds: a gap of n packets is n of
    // them on the bus.
    double interval = 0;

    void carried() {
        ++packets;
        gap = 0;
    }
    void lost_packet(size_t length);
    double percent() const;
};

// The time between two packets of an isochronous endpoint, in seconds: 2^(bInterval-1)
// frames of 1 ms at full speed, microframes of 125 µs at high speed and above.
// `speed` is libusb's.
double isochronous_interval(uint8_t bInterval, int speed);

// "140 packets lost (0.4 %), longest gap 3 packets (375 µs)"
std::string packet_loss_text(const PacketLoss& loss);

// "1 packet", "3 packets".
std::string packets_text(uint64_t packets);

// "375 µs", "17.5 ms", "2.25 s".
std::string short_time_text(double seconds);

} // namespace pipegauge
