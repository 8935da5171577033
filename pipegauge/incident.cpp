// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/incident.h"

#include "pipegauge/jsonline.h"
#include "pipegauge/textformat.h"

namespace pipegauge {

namespace {

using ull = unsigned long long;

// Gives the text after "lost: " for both the event line and the summary. The wording for a loop
// replaces the one-way wording whole, because the same count then stands for two queues: 4
// transfers each way are 8 in all.
std::string lost_text(const Incident& incident) {
    std::string text = format("%u transfers of %u bytes in flight", incident.transfers_in_flight,
                              incident.transfer_size);
    if (incident.each_way)
        text = format("%u transfers of %u bytes in flight each way, %llu bytes written that "
                      "had not come back",
                      incident.transfers_in_flight, incident.transfer_size,
                      ull(incident.bytes_not_back));
    return text;
}

// Without the incident number and time, for the summary's list.
std::string incident_body(const Incident& incident) {
    std::string text;
    // gone_seconds() measures to a different end in each branch: back_at once the board returned,
    // waited_until while the incident is open. Gone at 12.34 s and back at 14.44 s gives 2.10 s.
    // wait_ended is read only in the open case and place only in the other.
    if (incident.open())
        text = format("the device went away and had not come back after %.2f s, when the wait "
                      "ended (%s): the incident is open",
                      incident.gone_seconds(), incident.wait_ended.c_str());
    else
        text = format("the device went away and came back after %.2f s (%s)",
                      incident.gone_seconds(), incident.place.c_str());
    text += "; lost: " + lost_text(incident);
    // Emptied bytes and a restarted stream are told only of a board that came back, even if the
    // fields are set on an open incident.
    if (incident.each_way && !incident.open())
        text += format("; %llu stale bytes emptied", ull(incident.stale_bytes));
    if (incident.stream_restarts && !incident.open())
        text += "; the stream restarts from its first byte (nothing is matched across the "
                "reset)";
    return text;
}

// Both forms have the same keys, with null for what does not apply, so a reader need not test for
// missing members. The free strings go through json_string() and stay out of the format string.
// The result must begin with "{", as incident_line() cuts that character off.
std::string incident_json(const Incident& incident) {
    return format("{\"number\":%u,\"at\":%.3f,\"gone_seconds\":%.3f,\"open\":%s,"
                  "\"transfers_in_flight\":%u,\"transfer_size\":%u,\"bytes_not_back\":%llu,"
                  "\"stream_restarted\":%s,\"stale_bytes\":%llu,",
                  incident.number, incident.at, incident.gone_seconds(),
                  incident.open() ? "true" : "false", incident.transfers_in_flight,
                  incident.transfer_size, ull(incident.bytes_not_back),
                  incident.stream_restarts && !incident.open() ? "true" : "false",
                  ull(incident.stale_bytes)) +
           (incident.open() ? "\"bus\":null,\"address\":null,\"port_path\":null,\"wait_ended\":" +
                                  json_string(incident.wait_ended)
                            : format("\"bus\":%u,\"address\":%u,\"port_path\":", incident.bus,
                                     incident.address) +
                                  json_string(incident.port_path) + ",\"wait_ended\":null") +
           "}";
}

} // namespace

std::string incident_line(const Incident& incident, bool json) {
    if (json) {
        std::string object = incident_json(incident);
        // Dropping the object's own "{" lets its members follow the event name: {"number":1,...}
        // becomes {"event":"incident","number":1,...}.
        return "{\"event\":\"incident\"," + object.substr(1);
    }
    return format("incident %u at %.2f s: ", incident.number, incident.at) +
           incident_body(incident);
}

std::string incidents_summary(const std::vector<Incident>& incidents, bool reconnect, bool json) {
    // No --reconnect and no incidents are told apart: the first gives an empty string, the second
    // still reports a count of 0, with an empty list in JSON.
    if (!reconnect)
        return {};
    if (json) {
        std::string list;
        for (const Incident& incident : incidents)
            list += (list.empty() ? "" : ",") + incident_json(incident);
        // The leading comma makes this fit behind members already written, the form
        // JsonLine::members() takes.
        return format(",\"incidents\":%zu,\"incident_list\":[", incidents.size()) + list + "]";
    }
    std::string text = format("  incidents: %zu\n", incidents.size());
    for (const Incident& incident : incidents)
        text += format("    %u at %.2f s: ", incident.number, incident.at) +
                incident_body(incident) + "\n";
    return text;
}

std::string outlived_message(const std::string& how_it_ended, size_t incidents) {
    // The count is not checked against back_at here, so the caller must know that the board
    // returned each time.
    if (incidents == 1)
        return how_it_ended + ", but the device went away once and came back";
    return how_it_ended + ", but the device went away " + std::to_string(incidents) +
           " times and came back each time";
}

} // namespace pipegauge
