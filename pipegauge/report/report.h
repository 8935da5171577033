// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/jsonline.h"
#include "pipegauge/results/runresults.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pipegauge {

// Turns the measurement into the lines that go to standard output: plain text
// for people and the window's log, or one JSON object per line with --json.
// Every function returns complete lines without their line ends.
class Report {
public:
    explicit Report(bool json) : json_(json) {}
    bool json() const { return json_; }

    std::string start(const RunDescription& run) const;
    std::string interval(const IntervalSample& sample) const;
    std::string summary(const RunDescription& run, const RunSummary& result) const;

    // Loop mode.
    std::string loop_start(const RunDescription& run) const;
    std::string loop_interval(const LoopSample& sample) const;
    std::string loop_summary(const RunDescription& run, const LoopSummary& result) const;

private:
    bool json_;
};

// The device of a run: "04b4:00f0 (bus 1, address 2)".
std::string run_device_text(const RunDescription& run);
// What every JSON start line says first: the event, the device and the
// endpoint.
JsonLine start_json(const RunDescription& run);
// What every JSON summary says first: the event, the direction, the endpoint
// (both of a loop or a latency run), the transfer type and the speed.
JsonLine summary_json(const RunDescription& run);
// The lines every text summary starts with: "summary", the direction, the
// endpoint or endpoints, the speed, and for a loop or a latency run the stale
// bytes emptied before it.
std::string summary_header(const RunDescription& run);
std::string speed_text(const std::string& speed);
// "for 5 s", or for a run time of 0 "until stopped".
std::string run_time_text(double seconds);
// "max packet 512 bytes", or for a high-bandwidth endpoint "max packet 3 ×
// 1024 bytes": the packets of one service interval.
std::string max_packet_text(const RunDescription& run);

// The lines after a loop's mismatch line: both streams around the bad byte,
// which is shown in brackets.
std::vector<std::string> dump_lines(uint64_t dump_offset, const std::vector<uint8_t>& expected,
                                    const std::vector<uint8_t>& received, uint64_t bad_offset);

} // namespace pipegauge
