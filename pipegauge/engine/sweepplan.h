// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/jsonline.h"
#include "pipegauge/base/runsettings.h"
#include "usb/descriptors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The grid of a --sweep: which transfer sizes and queue depths it measures,
// and the table of the rates they gave.
namespace pipegauge {

// What the grid is planned from: the run's endpoint as the device describes it.
struct SweepTarget {
    Direction direction = Direction::Write;
    usb::TransferType type = usb::TransferType::Bulk;
    std::string endpoints; // "0x01", a loop's "0x01 to 0x81"
    // Every size is whole packets of this (a loop's: of both endpoints).
    unsigned packet_size = 512;
    int speed = 0; // a libusb_speed
    // Periodic endpoints: the bytes per second their interval lets through;
    // 0 for bulk, whose ceiling is the link's.
    double interval_rate = 0;
    // What pipegauge picks without --size and --depth.
    unsigned default_size = 0;
    unsigned default_depth = 0;
};

struct SweepCell {
    unsigned transfer_size = 0;
    unsigned depth = 0;
    bool operator==(const SweepCell& other) const {
        return transfer_size == other.transfer_size && depth == other.depth;
    }
};

struct SweepPlan {
    std::vector<unsigned> sizes;  // ascending
    std::vector<unsigned> depths; // ascending
    // The cells to measure, by size and then depth; the default queue last
    // when it is not in the grid.
    std::vector<SweepCell> cells;
    // Cells of the grid that need more memory in flight than the system
    // allows, and its words for the largest of them.
    std::vector<SweepCell> skipped;
    std::string skipped_reason;
    SweepCell default_queue;
    double cell_seconds = 0;
    // Why the sizes end below the largest asked for, when they do.
    std::string size_limit;
};

// --sweep: the seconds of each cell unless --time says, and the smallest
// transfer it measures (so the smallest --size it takes).
constexpr double kSweepCellSeconds = 2.0;
constexpr uint32_t kSweepSmallestSize = 16u * 1024u;

// Bytes per second a bulk endpoint's link carries at most, as signalled.
double link_bytes_per_second(int speed);

// The grid for `settings` (its --size and --depth the largest, when given):
// sizes 16 KiB, 32 KiB ... 4 MiB in whole packets, none longer than a quarter
// of a cell at the link's rate; depths 1, 2, 4 ... 32. The line that says why
// there is no grid, when there is none.
struct SweepPlanning {
    std::optional<SweepPlan> plan;
    std::string problem;
};
SweepPlanning plan_sweep(const RunSettings& settings, const SweepTarget& target,
                         std::optional<uint64_t> usbfs_limit_mb);

// "16 KiB", "1 MiB", "3000 bytes".
std::string size_text(unsigned bytes);
// "64 KiB × 8".
std::string cell_text(const SweepCell& cell);

// The rates measured so far, cell by cell in the plan's order.
class SweepTable {
public:
    explicit SweepTable(const SweepPlan& plan) : plan_(plan), rates_(plan.cells.size()) {}

    void set(size_t cell, double mb_per_s) { rates_[cell] = mb_per_s; }
    size_t measured() const;
    std::optional<double> rate(const SweepCell& cell) const;
    // The fastest cell measured, the smallest queue of those that tie.
    std::optional<SweepCell> best() const;
    const SweepPlan& plan() const { return plan_; }

    // The table, then the best queue and the default's ratio to it.
    std::string text() const;
    // The grid as members of the sweep's JSON line.
    JsonLine json_members() const;
    // "best 1 MiB × 8, 41.20 MB/s; default 1 MiB × 4, 0.97 of it"
    std::string verdict() const;

private:
    const SweepPlan& plan_;
    std::vector<std::optional<double>> rates_;
};

// "2 s", "1 min 40 s", "2 h 5 min": a time as the sweep's lines give it.
std::string duration_text(double seconds);

} // namespace pipegauge
