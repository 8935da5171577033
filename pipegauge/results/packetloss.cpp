// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/results/packetloss.h"

#include "pipegauge/base/textformat.h"

#include <libusb.h>

#include <algorithm>

namespace pipegauge {

void PacketLoss::lost_packet(size_t length) {
    ++packets;
    ++lost;
    lost_bytes += length;
    longest_gap = std::max(longest_gap, ++gap);
}

double PacketLoss::percent() const {
    return packets == 0 ? 0.0 : 100.0 * static_cast<double>(lost) / static_cast<double>(packets);
}

double isochronous_interval(uint8_t bInterval, int speed) {
    // bInterval is an exponent from 1 to 16; outside it, as a device may give,
    // the nearest end.
    const int exponent = std::clamp<int>(bInterval, 1, 16) - 1;
    const double frame = speed == LIBUSB_SPEED_LOW || speed == LIBUSB_SPEED_FULL ? 1e-3 : 125e-6;
    return frame * static_cast<double>(1u << exponent);
}

std::string packets_text(uint64_t packets) {
    return std::to_string(packets) + (packets == 1 ? " packet" : " packets");
}

std::string short_time_text(double seconds) {
    if (seconds < 1e-3)
        return format("%.0f µs", seconds * 1e6);
    if (seconds < 1)
        return format("%.4g ms", seconds * 1e3);
    return format("%.4g s", seconds);
}

namespace {

// Two figures for a small share, one decimal for a larger one, none for a
// whole one: "0.012 %", "0.4 %", "12.5 %", "1 %".
std::string percent_text(double percent) {
    std::string text =
        percent > 0 && percent < 0.1 ? format("%.2g", percent) : format("%.1f", percent);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    return text + " %";
}

} // namespace

std::string packet_loss_text(const PacketLoss& loss) {
    std::string text = packets_text(loss.lost) + " lost (" + percent_text(loss.percent()) + ")";
    if (loss.lost > 0)
        text += ", longest gap " + packets_text(loss.longest_gap) + " (" +
                short_time_text(static_cast<double>(loss.longest_gap) * loss.interval) + ")";
    return text;
}

} // namespace pipegauge
