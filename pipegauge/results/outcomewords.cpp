// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/results/outcomewords.h"

namespace pipegauge {

// Puts an outcome into words: a fixed name for each listed value, and a closing phrase that uses
// this name when a run has no message.
std::string outcome_name(Outcome outcome) {
    switch (outcome) {
    case Outcome::Completed:
        return "completed";
    case Outcome::Interrupted:
        return "interrupted";
    case Outcome::OutputClosed:
        return "output closed";
    case Outcome::Stall:
        return "stall";
    case Outcome::Disconnected:
        return "disconnected";
    case Outcome::TransferError:
        return "transfer error";
    case Outcome::NoData:
        return "no data";
    case Outcome::VerifyFailed:
        return "verify failed";
    case Outcome::SomeFailed:
        return "some transfers failed";
    case Outcome::DataLost:
        return "data lost";
    case Outcome::DataOutstanding:
        return "data outstanding";
    case Outcome::Reconnected:
        return "reconnected";
    case Outcome::ReportFailed:
        return "report not written";
    case Outcome::PacketsLost:
        return "some packets lost";
    }
    // Reached only by a value without a case; as the switch has no default, compilers can warn
    // when a new outcome lacks a name.
    return "unknown";
}

std::string outcome_text(Outcome outcome, const std::string& message) {
    switch (outcome) {
    case Outcome::Completed:
    case Outcome::Interrupted:
        // A message passed along with either of these two outcomes is ignored.
        return how_it_ended(outcome);
    default:
        return message.empty() ? outcome_name(outcome) : message;
    }
}

} // namespace pipegauge
