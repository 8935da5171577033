#pragma once

#include "pipegauge/runrecord.h"

#include <string>

namespace pipegauge {

// Turns the measurement into the lines that go to standard output: plain text
// for people and the window's log, or one JSON object per line with --json.
// Every function returns complete lines without their line ends.
class Report {
public:
    explicit Report(bool json) : json_(json) {}

    std::string start(const RunDescription& run) const;
    std::string interval(const IntervalSample& sample) const;
    std::string summary(const RunDescription& run, const RunSummary& result) const;

private:
    bool json_;
};

std::string outcome_name(Outcome outcome);
std::string speed_text(const std::string& speed);

} // namespace pipegauge
