// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/engine/sweepplan.h"

#include "pipegauge/base/textformat.h"
#include "pipegauge/engine/transferplan.h"

#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pipegauge {

// The largest size and the deepest queue tried when the settings leave transfer_size or depth at
// 0; a value given there replaces its limit, upwards as well as downwards.
constexpr unsigned kLargestSize = 4u * 1024u * 1024u;
constexpr unsigned kDeepest = 32;
// A cell holds at least this many transfers' time at the link's rate, so that
// its figure is a stream's and not one transfer's.
constexpr double kTransfersPerCell = 4;

std::string duration_text(double seconds) {
    const auto whole = static_cast<unsigned long>(std::lround(seconds));
    // The unit is chosen on the rounded seconds, so 59.5 reads "1 min 0 s" and not "59.5 s", while
    // 59.4 keeps its decimal.
    if (whole < 60)
        return format("%g s", std::round(seconds * 10) / 10);
    if (whole < 3600)
        return format("%lu min %lu s", whole / 60, whole % 60);
    // Seconds are dropped here, not rounded: 3725 gives 1 h and 3725 / 60 % 60 = 2 min.
    return format("%lu h %lu min", whole / 3600, whole / 60 % 60);
}

// Signalling rate less the line coding where a case allows for it, with no protocol overhead taken
// off, so a real stream stays below it. SuperSpeed sends ten bits on the wire for each byte, hence
// 5e9 / 10 = 500 MB/s.
double link_bytes_per_second(int speed) {
    switch (speed) {
    case LIBUSB_SPEED_LOW:
        return 1.5e6 / 8;
    case LIBUSB_SPEED_FULL:
        return 12e6 / 8;
    case LIBUSB_SPEED_HIGH:
        return 480e6 / 8;
    case LIBUSB_SPEED_SUPER:
        return 5e9 / 10; // 8b/10b
    case LIBUSB_SPEED_SUPER_PLUS:
        return 10e9 * 128 / 132 / 8;
    default:
        // Unknown: a ceiling that caps nothing.
        return 20e9 / 8;
    }
}

// Builds the list of sizes, then the list of depths, then sorts each pairing into cells to run or
// cells skipped for memory. When no size fits, the result carries only a problem text; the plan is
// handed over at the very end.
SweepPlanning plan_sweep(const RunSettings& settings, const SweepTarget& target,
                         std::optional<uint64_t> usbfs_limit_mb) {
    SweepPlanning planning;
    SweepPlan plan;
    plan.cell_seconds = settings.seconds;
    // Keeps the division and modulo-free rounding below valid when the target reports a packet
    // size of 0.
    const unsigned packet = std::max(1u, target.packet_size);
    const unsigned largest_asked = settings.transfer_size ? settings.transfer_size : kLargestSize;
    const double ceiling =
        target.interval_rate > 0 ? target.interval_rate : link_bytes_per_second(target.speed);
    // At 60 MB/s and one-second cells this is 60e6 * 1 / 4 = 15e6 bytes, so the time limit only
    // bites on slower links or shorter cells.
    const double longest_at_rate = ceiling * settings.seconds / kTransfersPerCell;
    // The 64-bit counter cannot wrap while doubling past a 32-bit limit. A limit that is not on
    // the doubling sequence is not itself tried; the sweep stops at the last step below it.
    for (uint64_t size = kSweepSmallestSize; size <= largest_asked; size *= 2) {
        // Rounds down to whole packets, but never below one. With 1024-byte packets a step of 512
        // becomes 1024, which can exceed the size asked for, hence the check that follows.
        const auto whole = static_cast<unsigned>(std::max<uint64_t>(1, size / packet) * packet);
        if (whole > largest_asked)
            break;
        if (static_cast<double>(whole) > longest_at_rate) {
            // Names the last size kept, as that is the longest the plan really runs.
            plan.size_limit = format(
                "transfers longer than %s would take more than a quarter of a "
                "cell at the %s of %s",
                size_text(plan.sizes.empty() ? whole : plan.sizes.back()).c_str(),
                target.interval_rate > 0 ? "endpoint's interval rate" : "link's signalling rate",
                format("%.3g MB/s", ceiling / 1e6).c_str());
            break;
        }
        // Small steps can round to the same packet multiple: 512 and 1024 both give 1024 with
        // 1024-byte packets. Sizes never decrease, so comparing with the last one is enough to
        // keep rows unique.
        if (plan.sizes.empty() || plan.sizes.back() != whole)
            plan.sizes.push_back(whole);
    }
    if (plan.sizes.empty()) {
        planning.problem =
            format("--sweep: a transfer of %s takes more than a quarter of a %s "
                   "cell at the %.3g MB/s that endpoint %s moves at most; give "
                   "each cell a longer --time",
                   size_text(kSweepSmallestSize).c_str(), duration_text(settings.seconds).c_str(),
                   ceiling / 1e6, target.endpoints.c_str());
        return planning;
    }
    const unsigned deepest = settings.depth ? settings.depth : kDeepest;
    // Powers of two only: a depth setting of 20 gives 1, 2, 4, 8 and 16.
    for (unsigned depth = 1; depth <= deepest; depth *= 2)
        plan.depths.push_back(depth);
    // A loop has transfers in flight both ways, so the memory check counts two directions for it.
    const unsigned directions = target.direction == Direction::Loop ? 2 : 1;
    uint64_t skipped_largest = 0;
    for (unsigned size : plan.sizes) {
        for (unsigned depth : plan.depths) {
            if (const auto problem =
                    memory_in_flight_problem(size, depth, directions, usbfs_limit_mb)) {
                plan.skipped.push_back({size, depth});
                // One reason stands for all skipped cells: that of the cell with the largest size
                // times depth, the later one on a tie. The product is taken in 64 bits so that it
                // cannot wrap.
                if (uint64_t{size} * depth >= skipped_largest) {
                    skipped_largest = uint64_t{size} * depth;
                    plan.skipped_reason = *problem;
                }
                continue;
            }
            plan.cells.push_back({size, depth});
        }
    }
    plan.default_queue = {target.default_size, target.default_depth};
    // The default queue is run even when it lies off the grid or was skipped above, because the
    // reports compare the best cell with it. Off the grid it has no place in the table, yet it can
    // still be the best. Adding it only when absent keeps the cells unique, which lookup by value
    // in rate() relies on.
    if (std::find(plan.cells.begin(), plan.cells.end(), plan.default_queue) == plan.cells.end())
        plan.cells.push_back(plan.default_queue);
    planning.plan = std::move(plan);
    return planning;
}

std::string size_text(unsigned bytes) {
    constexpr unsigned kKiB = 1024;
    // A larger unit is used only when it divides exactly, so no digits are lost: 1536 stays "1536
    // bytes" and 1.5 MiB reads "1536 KiB".
    if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0)
        return std::to_string(bytes / kKiB / kKiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0)
        return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string cell_text(const SweepCell& cell) {
    // The escaped bytes are the UTF-8 multiplication sign, as in 64 KiB × 4.
    return size_text(cell.transfer_size) + " \xc3\x97 " + std::to_string(cell.depth);
}

size_t SweepTable::measured() const {
    return static_cast<size_t>(std::count_if(rates_.begin(), rates_.end(),
                                             [](const auto& rate) { return rate.has_value(); }));
}

// rates_ runs parallel to plan_.cells, so the index found in one serves the other. An empty result
// means either a cell outside the plan or one not measured yet.
std::optional<double> SweepTable::rate(const SweepCell& cell) const {
    for (size_t i = 0; i < plan_.cells.size(); ++i) {
        if (plan_.cells[i] == cell)
            return rates_[i];
    }
    return std::nullopt;
}

std::optional<SweepCell> SweepTable::best() const {
    std::optional<size_t> best;
    for (size_t i = 0; i < rates_.size(); ++i) {
        if (!rates_[i])
            continue;
        const auto memory = [&](size_t at) {
            return uint64_t{plan_.cells[at].transfer_size} * plan_.cells[at].depth;
        };
        // On equal rates the cell with less memory in flight wins: 16 KiB × 1 beats 4 KiB × 8, 16
        // KiB against 32. If memory ties too, the earlier cell stays.
        if (!best || *rates_[i] > *rates_[*best] ||
            (*rates_[i] == *rates_[*best] && memory(i) < memory(*best)))
            best = i;
    }
    if (!best)
        return std::nullopt;
    return plan_.cells[*best];
}

std::string SweepTable::verdict() const {
    const std::optional<SweepCell> top = best();
    if (!top)
        return "no cell measured";
    // Can be dereferenced unchecked, since best() returns only cells that have a rate.
    const double best_rate = *rate(*top);
    std::string words = "best " + cell_text(*top) + format(", %.2f MB/s", best_rate);
    if (const std::optional<double> fallback = rate(plan_.default_queue)) {
        words += "; default " + cell_text(plan_.default_queue);
        // The default cannot outrun the best, so a best rate of 0 means both are 0 and the
        // division is avoided. Otherwise 30 against 40 MB/s reads "0.750 of it".
        words += best_rate > 0 ? format(", %.3f of it", *fallback / best_rate)
                               : std::string(", as fast");
    }
    return words;
}

std::string SweepTable::text() const {
    // A column per depth, a row per size; "-" for a cell the system has no
    // memory for, "." for one not reached.
    std::string text = "MB/s by transfer size (rows) and queue depth (columns):\n";
    text += format("%10s", "size");
    for (unsigned depth : plan_.depths)
        text += format(" %9u", depth);
    for (unsigned size : plan_.sizes) {
        text += "\n" + format("%10s", size_text(size).c_str());
        for (unsigned depth : plan_.depths) {
            const SweepCell cell{size, depth};
            // Skipped cells are tested first, as rate() alone cannot tell them from cells not
            // reached.
            if (std::find(plan_.skipped.begin(), plan_.skipped.end(), cell) != plan_.skipped.end())
                text += format(" %9s", "-");
            else if (const std::optional<double> value = rate(cell))
                text += format(" %9.2f", *value);
            else
                text += format(" %9s", ".");
        }
    }
    if (!plan_.skipped.empty())
        text += "\n  -: not measured, more memory in flight than the system allows";
    // Counts the default cell too, so this note can appear with no dot in the table when only an
    // off-grid default is unmeasured.
    if (measured() < plan_.cells.size())
        text += "\n  .: not measured, the sweep ended first";
    const std::optional<SweepCell> top = best();
    if (!top)
        return text + "\nbest:      none, no cell was measured";
    const double best_rate = *rate(*top);
    text += "\n" + format("best:      %s, %.2f MB/s", cell_text(*top).c_str(), best_rate);
    const SweepCell& fallback = plan_.default_queue;
    if (const std::optional<double> value = rate(fallback)) {
        text += "\n" + format("default:   %s, %.2f MB/s", cell_text(fallback).c_str(), *value);
        if (best_rate > 0)
            text += format(", %.3f of the best", *value / best_rate);
    } else {
        text += "\ndefault:   " + cell_text(fallback) + ", not measured";
    }
    return text;
}

JsonLine SweepTable::json_members() const {
    std::vector<uint64_t> sizes(plan_.sizes.begin(), plan_.sizes.end());
    std::vector<uint64_t> depths(plan_.depths.begin(), plan_.depths.end());
    std::vector<JsonLine> rows;
    for (unsigned size : plan_.sizes) {
        // One entry per depth, in the order of "depths", with an empty one for skipped and
        // unreached cells alike so that positions still line up.
        std::vector<std::optional<double>> rates;
        for (unsigned depth : plan_.depths)
            rates.push_back(rate({size, depth}));
        rows.push_back(JsonLine().number("transfer_size", size).fixed_list("mb_per_s", rates, 3));
    }
    const auto queue = [this](const SweepCell& cell) {
        return JsonLine()
            .number("transfer_size", cell.transfer_size)
            .number("depth", cell.depth)
            .fixed_or_null("mb_per_s", rate(cell), 3);
    };
    JsonLine line;
    line.numbers("sizes", sizes).numbers("depths", depths).objects("grid", rows);
    line.number("cells", plan_.cells.size()).number("measured", measured());
    const std::optional<SweepCell> top = best();
    line.object_or_null("best", top ? std::optional<JsonLine>(queue(*top)) : std::nullopt);
    JsonLine fallback = queue(plan_.default_queue);
    const std::optional<double> value = rate(plan_.default_queue);
    const std::optional<double> best_rate = top ? rate(*top) : std::nullopt;
    // Left empty when the default was not measured or the best rate is 0, where no ratio exists.
    fallback.fixed_or_null("ratio_to_best",
                           value && best_rate && *best_rate > 0
                               ? std::optional<double>(*value / *best_rate)
                               : std::nullopt,
                           3);
    return line.object("default", fallback);
}

} // namespace pipegauge
