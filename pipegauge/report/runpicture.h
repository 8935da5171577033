// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/results/latency.h"
#include "pipegauge/results/runresults.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

// A picture of a run (--report FILE.svg): one SVG file that any browser or
// viewer shows without pipegauge, written as plain text. Its rate chart holds
// every second of the run, up to kMaxPoints of them; a longer run merges
// neighbouring seconds in pairs, keeping each point's lowest and highest
// second, so that a week-long run draws in the same memory as a minute.
class RunPicture {
public:
    // `rate_unit` names what the rate counts ("MB/s", "round trips/s").
    RunPicture(std::string command_line, std::string rate_unit);

    void describe(const RunDescription& run);
    // One interval of the run: from `start` (seconds since the run began) for
    // `duration`, at `rate`.
    void add_rate(double start, double duration, double rate);
    // Isochronous packets lost in the interval added last: a marker on the
    // time axis there.
    void add_lost_packets(uint64_t packets);
    // Something that befell the run, marked on its time axis: from `at`
    // (seconds since the start) for `duration` (0: a moment), named by `label`.
    void add_incident(double at, double duration, const std::string& label);
    // Transfers that failed in the interval from `start` for `duration`,
    // marked at the foot of the rate chart.
    void add_failed_transfers(double start, double duration, uint64_t count);
    // Bytes the run wrote that never came back (a loop's, an echo's), known
    // once it is over: a mark on the time axis at its end, and their count
    // beside the incidents.
    void add_lost_bytes(uint64_t bytes) { lost_bytes_ += bytes; }
    // The latency distribution, `counted` naming what it counts ("bytes",
    // "round trips").
    void set_latency(const LatencyHistogram& latency, const std::string& counted);
    // The run's summary as its text report gives it, one line each.
    void set_summary(const std::string& text);
    // How the run ended, from its exit status and its summary's own words:
    // the picture's top line, "passed: ..." or "FAILED: ...". A run that a
    // failure `cut_short` (a mismatch, a stall, an error, the watch that saw
    // nothing move) has the moment it stopped marked on its time axis.
    void conclude(int exit_status, bool cut_short = false);

    std::string svg() const;
    // Writes the picture; the reason when it could not.
    std::optional<std::string> write(const std::string& path) const;
    // The file of --report: a run writes its picture there before it prints
    // its summary, so that the summary can say when it could not.
    void set_file(std::string path) { file_ = std::move(path); }
    // Writes the picture to that file the first time it is asked; the reason
    // when it could not. Asked again, it writes nothing and says nothing.
    std::optional<std::string> write_file();
    bool written_or_tried() const { return tried_; }

    static constexpr size_t kMaxPoints = 1024;

private:
    struct Point {
        double start = 0;
        double end = 0;
        double weighted = 0; // rate × seconds, for the mean
        double low = 0;
        double high = 0;
        uint64_t lost = 0; // isochronous packets
    };
    struct Incident {
        double at = 0;
        double duration = 0;
        std::string label;
    };
    struct Failed {
        double start = 0;
        double end = 0;
        uint64_t count = 0;
    };
    void merge_pairs();
    std::string rate_chart(double top) const;
    std::string loss_markers(double left, double width, double bottom, double run_end,
                             double legend_x, double legend_y) const;
    std::string end_marks(double x, double stopped_at, double right, double top) const;
    std::string latency_chart(double top) const;

    std::string command_line_;
    std::string rate_unit_;
    std::string title_;
    std::string device_;
    bool isochronous_ = false;
    std::vector<Point> points_;
    size_t seconds_per_point_ = 1;
    size_t pending_ = 0; // seconds already in the last point
    std::vector<Incident> incidents_;
    std::vector<Failed> failed_;
    std::optional<LatencyHistogram> latency_;
    std::string latency_counted_;
    std::vector<std::string> summary_;
    std::string file_;
    bool tried_ = false;
    uint64_t lost_bytes_ = 0;
    bool cut_short_ = false;
    std::optional<bool> passed_;
    std::string verdict_;
};

// `text` for XML character data or an attribute: markup escaped, and
// control and format characters and bytes that are not UTF-8 written as
// escapes (see escaped()), so that the file is well-formed whatever the
// command line held and its text reads in the order it was given.
std::string xml_text(const std::string& text);

// The command line as a shell would take it back: words with spaces or
// quotes in single quotes.
std::string shell_words(const std::vector<std::string>& words);

} // namespace pipegauge
