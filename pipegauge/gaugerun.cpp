// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/gaugerun.h"

#include "pipegauge/stopsignal.h"

#include <chrono>

namespace pipegauge {

namespace {

constexpr double kNoDataLimit = 2.0;
} // namespace

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ExitCode exit_code(Outcome outcome) {
    switch (outcome) {
    case Outcome::Completed:
    case Outcome::Interrupted:
        return ExitOk;
    case Outcome::NoData:
        return ExitNoData;
    case Outcome::VerifyFailed:
    case Outcome::DataLost:
        return ExitVerifyFailed;
    case Outcome::SomeFailed:
        return ExitSomeFailed;
    default:
        return ExitTransferFailed;
    }
}

GaugeRun::GaugeRun(TransferEngine& engine, Console& console, const Report& report,
                   const RunDescription& description)
    : engine_(engine), console_(console), report_(report), description_(description) {}

ExitCode GaugeRun::run() {
    if (!console_.out(report_.start(description_)))
        return ExitTransferFailed;
    const Clock::time_point start = Clock::now();
    engine_.start();
    std::optional<Outcome> outcome;
    double elapsed = 0;
    while (!outcome) {
        if (!engine_.failure())
            engine_.handle_events(kEventWaitMs);
        elapsed = seconds_since(start);
        meter_.add(engine_.take_bytes(), elapsed);
        emit_notices();
        outcome = check_end(elapsed);
        if (outcome)
            break;
        // The interval that is open when the run ends also takes in what the
        // wind-down moves, so it is closed by finish() and not here.
        if (auto sample = meter_.advance(elapsed);
            sample && !console_.out(report_.interval(*sample)))
            outcome = Outcome::OutputClosed;
    }
    return finish(*outcome, elapsed, start);
}

std::optional<Outcome> GaugeRun::check_end(double elapsed) {
    if (const auto& failure = engine_.failure()) {
        failure_message_ = failure->message;
        return failure->outcome;
    }
    if (console_.output_closed())
        return Outcome::OutputClosed;
    if (StopSignal::requested())
        return Outcome::Interrupted;
    if (elapsed >= description_.seconds)
        return Outcome::Completed;
    if (meter_.seconds_without_data(elapsed) >= kNoDataLimit) {
        const bool write = description_.direction == Direction::Write;
        if (meter_.total_bytes() == 0)
            failure_message_ =
                write ? "no data accepted for 2 s: does the device sink data on this endpoint?"
                      : "no data received for 2 s: does the device source data on this endpoint?";
        else
            failure_message_ = (write ? "no data accepted for 2 s: the device stopped taking data"
                                      : "no data received for 2 s: the data stopped") +
                               std::string(" after ") + std::to_string(meter_.total_bytes()) +
                               " bytes";
        return Outcome::NoData;
    }
    return std::nullopt;
}

void GaugeRun::emit_notices() {
    for (const std::string& notice : engine_.take_notices())
        console_.error(notice);
}

ExitCode GaugeRun::finish(Outcome outcome, double elapsed_at_stop, Clock::time_point start) {
    engine_.stop();
    // Transfers that were on the bus when the run ended still bring their data.
    // Their bytes count, and so does the time until the last of them arrived,
    // but not the wait for transfers that come back empty.
    double end = elapsed_at_stop;
    const double drain_deadline = elapsed_at_stop + kDrainLimit;
    while (engine_.busy() && seconds_since(start) < drain_deadline) {
        engine_.handle_events(kEventWaitMs);
        if (const uint64_t bytes = engine_.take_bytes(); bytes > 0) {
            end = seconds_since(start);
            meter_.add(bytes, end);
        }
    }
    const bool drained = !engine_.busy();
    emit_notices();
    if (outcome == Outcome::Stall) {
        // Otherwise the next run, of this program or any other, meets the halt.
        const int rc = engine_.clear_halt();
        failure_message_ += rc == 0
                                ? "; the halt was cleared"
                                : std::string("; clearing the halt failed: ") + libusb_strerror(rc);
    }

    RunSummary summary;
    summary.outcome = outcome;
    summary.message = failure_message_;
    if (auto last = meter_.finish(end); last && outcome != Outcome::OutputClosed)
        console_.out(report_.interval(*last));
    summary.total_bytes = meter_.total_bytes();
    summary.seconds = meter_.total_seconds();
    summary.average_mb_per_s = meter_.average_megabytes_per_second();
    summary.min_mb_per_s = meter_.min_megabytes_per_second();
    summary.max_mb_per_s = meter_.max_megabytes_per_second();
    summary.errors = engine_.errors();
    summary.verify = engine_.verify_result();
    if (summary.verify && summary.verify->first_bad_offset && outcome != Outcome::VerifyFailed) {
        // A bad byte in the last transfers, found while winding down.
        summary.outcome = Outcome::VerifyFailed;
        summary.message = engine_.failure() ? engine_.failure()->message : "verify failed";
    }

    if (summary.errors > 0 &&
        (summary.outcome == Outcome::Completed || summary.outcome == Outcome::Interrupted)) {
        // Counted errors that each let the stream go on still mean the device
        // did not do what it was asked: not a clean run.
        summary.message = std::string(summary.outcome == Outcome::Completed ? "run time over"
                                                                            : "stopped by signal") +
                          ", but " + std::to_string(summary.errors) +
                          (summary.errors == 1 ? " transfer failed" : " transfers failed");
        summary.outcome = Outcome::SomeFailed;
    }
    if (!summary.message.empty())
        console_.error(summary.message);
    if (!drained)
        console_.error("some transfers did not come back after being cancelled; the device "
                       "may need to be reset");
    if (summary.outcome != Outcome::OutputClosed)
        console_.out(report_.summary(description_, summary));
    return exit_code(summary.outcome);
}

} // namespace pipegauge
