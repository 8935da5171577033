// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/results/incident.h"

#include "pipegauge/base/jsonline.h"
#include "pipegauge/base/textformat.h"

namespace pipegauge {

namespace {

using ull = unsigned long long;

// Words each incident for people or as JSON. incident_body() and incident_json() each describe one
// incident, and both the line printed for it and the summary's list are built from them, so the
// two places agree. What is said depends on whether the incident is open: only a closed one has a
// place, emptied bytes or a restarted stream to report.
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
    // For an open incident gone_seconds() counts up to the end of the wait, not to a return: lost
    // at 12.34 s with the wait over at 20.34 s gives 8.00 s.
    if (incident.open())
        text = format("the device went away and had not come back after %.2f s, when the wait "
                      "ended (%s): the incident is open",
                      incident.gone_seconds(), incident.wait_ended.c_str());
    else
        text = format("the device went away and came back after %.2f s (%s)",
                      incident.gone_seconds(), incident.place.c_str());
    text += "; lost: " + lost_text(incident);
    if (incident.each_way && !incident.open())
        text += format("; %llu stale bytes emptied", ull(incident.stale_bytes));
    if (incident.stream_restarts && !incident.open())
        text += "; the stream restarts from its first byte (nothing is matched across the "
                "reset)";
    return text;
}

// Its members, without the event: the incident line's and the summary list's.
JsonLine incident_json(const Incident& incident) {
    JsonLine line;
    line.number("number", incident.number)
        .fixed("at", incident.at, 3)
        .fixed("gone_seconds", incident.gone_seconds(), 3)
        .flag("open", incident.open())
        .number("transfers_in_flight", incident.transfers_in_flight)
        .number("transfer_size", incident.transfer_size)
        .number("bytes_not_back", incident.bytes_not_back)
        .flag("stream_restarted", incident.stream_restarts && !incident.open())
        .number("stale_bytes", incident.stale_bytes);
    // Both branches write the same four keys in the same order, with null for what does not apply,
    // so a reader finds the same members in open and closed incidents.
    if (incident.open())
        return line.null("bus")
            .null("address")
            .null("port_path")
            .text("wait_ended", incident.wait_ended);
    return line.number("bus", incident.bus)
        .number("address", incident.address)
        .text("port_path", incident.port_path)
        .null("wait_ended");
}

} // namespace

std::string incident_line(const Incident& incident, bool json) {
    if (json)
        return JsonLine().text("event", "incident").members(incident_json(incident)).str();
    return format("incident %u at %.2f s: ", incident.number, incident.at) +
           incident_body(incident);
}

JsonLine incidents_json(const std::vector<Incident>& incidents, bool reconnect) {
    JsonLine line;
    // Without reconnect the members are left out altogether; with it, a run that had no incident
    // still gets a count of 0 and an empty list, which tells the two cases apart.
    if (!reconnect)
        return line;
    std::vector<JsonLine> list;
    list.reserve(incidents.size());
    for (const Incident& incident : incidents)
        list.push_back(incident_json(incident));
    return line.number("incidents", incidents.size()).objects("incident_list", list);
}

std::string incidents_summary(const std::vector<Incident>& incidents, bool reconnect) {
    // Follows the same rule as the JSON: no text without reconnect, but "incidents: 0" when it was
    // on and nothing happened.
    if (!reconnect)
        return {};
    std::string text = format("  incidents: %zu\n", incidents.size());
    for (const Incident& incident : incidents)
        text += format("    %u at %.2f s: ", incident.number, incident.at) +
                incident_body(incident) + "\n";
    return text;
}

// The wording presumes at least one incident and that none is still open, since it says the device
// came back.
std::string outlived_message(const std::string& how_it_ended, size_t incidents) {
    if (incidents == 1)
        return how_it_ended + ", but the device went away once and came back";
    return how_it_ended + ", but the device went away " + std::to_string(incidents) +
           " times and came back each time";
}

} // namespace pipegauge
