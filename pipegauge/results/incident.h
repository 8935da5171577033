// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/jsonline.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

// One time the board went away during a run with --reconnect: when, for how
// long, and what went with it. Plain data, so that its lines can be tested
// without USB.
struct Incident {
    unsigned number = 0;
    double at = 0;                    // run time at which the run found the board gone
    std::optional<double> back_at;    // run time it was claimed again; none: it never was
    double waited_until = 0;          // an open incident: when the wait ended
    std::string wait_ended;           // an open incident: "run time over", "stopped by signal"
    unsigned transfers_in_flight = 0; // the queue's transfers (each way for a loop), all lost
    unsigned transfer_size = 0;
    uint64_t bytes_not_back = 0;  // loop: bytes the board took that never came back
    bool each_way = false;        // a loop: a queue each way, and stale bytes emptied
    bool stream_restarts = false; // the written or checked stream starts again at its first byte
    uint64_t stale_bytes = 0;     // loop: what the board held when it came back, emptied
    std::string place;            // where it came back: "bus 1, address 103, port 1-1"
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string port_path;

    bool open() const { return !back_at; }
    double gone_seconds() const { return (back_at ? *back_at : waited_until) - at; }
};

// "incident 1 at 12.34 s: the device went away and came back after 2.10 s
// (...); lost: ..." or its JSON object, one line.
std::string incident_line(const Incident& incident, bool json);

// The summary's lines about the incidents of a run with --reconnect:
// "  incidents: 2" and one indented line each. Nothing without --reconnect.
std::string incidents_summary(const std::vector<Incident>& incidents, bool reconnect);

// The same as the JSON summary's members "incidents" and "incident_list";
// none without --reconnect.
JsonLine incidents_json(const std::vector<Incident>& incidents, bool reconnect);

// The message of a run that outlived every incident: "run time over, but the
// device went away 2 times and came back each time".
std::string outlived_message(const std::string& how_it_ended, size_t incidents);

} // namespace pipegauge
