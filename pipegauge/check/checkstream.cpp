// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/check/checkstream.h"

#include "pipegauge/base/stopsignal.h"
#include "pipegauge/base/textformat.h"
#include "pipegauge/check/checkcontrol.h"
#include "pipegauge/engine/loopengine.h"
#include "pipegauge/engine/onewayengine.h"
#include "pipegauge/engine/transferplan.h"
#include "pipegauge/results/packetloss.h"
#include "pipegauge/run/runloop.h"
#include "usb/claimedinterface.h"
#include "usb/descriptors.h"
#include "usb/hextext.h"
#include "usb/transfer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

namespace pipegauge {

namespace {

// Deep enough that the device always finds transfers waiting in both
// directions, as in a loop run; small enough transfers that a few MiB make
// hundreds of them.
constexpr unsigned kDepth = 8;
constexpr unsigned kTransferBytes = 16 * 1024;
// Long enough on the wire that the cancel, which takes the newest first,
// meets the oldest write while it is still moving.
constexpr unsigned kCancelledTransferBytes = 128 * 1024;
constexpr uint64_t kQueuedBytes = uint64_t{4} << 20;
constexpr uint64_t kVariedBytes = uint64_t{1} << 20;
// Enough to have every transfer in flight busy before the cancel.
constexpr uint64_t kBeforeCancelBytes = uint64_t{1} << 20;
constexpr uint64_t kFreshBytes = uint64_t{64} << 10;
// A slow device is checked on what it moved by then.
constexpr double kLongestStreamSeconds = 3.0;
// How long the bytes still on their way back are waited for once no more is
// written: a device that trickles them back would otherwise hold the check
// for as long as it keeps trickling.
constexpr double kWindDownSeconds = 3.0;
// As in a run: this long with nothing moved, and what has not come back
// will not.
constexpr double kQuietSeconds = kNoDataLimit;
// The longest the bytes a case left still coming back are waited for before
// the next case: a device that returns 100 bytes a read, 60 ms late, gives
// back a 4 KiB buffer in under 3 s.
constexpr unsigned kLeftoverWaitMs = 10000;

// How long a periodic endpoint is read at its service interval.
constexpr double kIntervalSeconds = 1.0;
// How long the transfers of a periodic stream may take to come back once
// cancelled.
constexpr double kIntervalSettleSeconds = 2.0;

enum class Ended { Done, Quiet, Failed, Interrupted, OutOfTime };

// How a stream ended: what went wrong (empty when nothing did), what cut the
// case short, or bytes still coming back when the wait for them was up.
struct StreamEnd {
    std::string problem;
    CaseCut cut = CaseCut::None;
    uint64_t still_coming = 0;
};

// The check's wind-down: a stop request ends it at once, as it ends the
// check; what a device has not returned within kWindDownSeconds is not
// waited for.
WindDownLimits check_wind_down() {
    WindDownLimits limits = loop_wind_down_limits();
    limits.bound = kWindDownSeconds;
    limits.stop_grace = 0;
    return limits;
}

// How the stream ended, from how its wind-down did (it has no cut).
Ended ended_of(WindDownEnd how) {
    switch (how) {
    case WindDownEnd::AllBack:
    case WindDownEnd::Cut:
    case WindDownEnd::Cancelled:
        break;
    case WindDownEnd::Quiet:
        return Ended::Quiet;
    case WindDownEnd::Bounded:
        return Ended::OutOfTime;
    case WindDownEnd::Stopped:
        return Ended::Interrupted;
    case WindDownEnd::Failed:
        return Ended::Failed;
    }
    return Ended::Done;
}

std::string pair_of(const CheckTarget& target) {
    return usb::endpoint_name(target.loop_out->address) + ", " +
           usb::endpoint_name(target.loop_in->address);
}

// The check's queue on one end of the loop: kDepth transfers of whole packets
// up to `size`.
QueueSettings check_queue(const CheckTarget& target, const usb::EndpointInfo& endpoint, bool vary,
                          unsigned size) {
    QueueSettings queue = QueueSettings::for_endpoint(target.handle, endpoint);
    queue.stack = target.stack;
    const unsigned packet = queue.max_packet_size;
    queue.transfer_size = std::max(packet, size / packet * packet);
    queue.depth = kDepth;
    queue.vary = vary;
    queue.vary_seed = target.seed;
    return queue;
}

// A case's stream through the loop: both queues of the check, the stream
// pattern, every byte verified.
LoopSettings check_loop_settings(const CheckTarget& target, bool vary,
                                 unsigned size = kTransferBytes) {
    LoopSettings settings;
    settings.out = check_queue(target, *target.loop_out, vary, size);
    settings.in = check_queue(target, *target.loop_in, vary, size);
    settings.pattern = target.stream_pattern;
    settings.verify = true;
    return settings;
}

// What an earlier case left in the loop would show as a mismatch at offset 0.
// Reads that find nothing within 50 ms empty a loop that answers at once; a
// case that stopped waiting for bytes still coming back says how many, and
// those are waited out, each read given the quiet time in which what has not
// come back will not (a device that answers late would otherwise look empty
// while it still holds them). Nothing when the loop is empty, else why the
// case cannot start from a known point.
std::optional<std::string> empty_the_loop(const CheckTarget& target) {
    const usb::EndpointInfo& in = *target.loop_in;
    const unsigned packet = std::max(1u, in.payload_per_interval);
    const unsigned read_size = std::max(packet, kTransferBytes / packet * packet);
    uint64_t emptied = usb::discard_stale_input(target.handle, in.address, in.type, read_size,
                                                usb::OnStaleHalt::Stop, StopSignal::requested)
                           .discarded;
    const uint64_t left = target.leftovers ? std::exchange(target.leftovers->still_coming, 0) : 0;
    if (emptied >= left)
        return std::nullopt;
    usb::StaleInputLimits patient;
    patient.read_timeout_ms = static_cast<unsigned>(kQuietSeconds * 1000);
    patient.max_bytes = left - emptied;
    patient.max_ms = kLeftoverWaitMs;
    emptied += usb::discard_stale_input(target.handle, in.address, in.type, read_size,
                                        usb::OnStaleHalt::Stop, StopSignal::requested, patient)
                   .discarded;
    if (emptied >= left || StopSignal::requested())
        return std::nullopt;
    return "the loop still held bytes of the case before: " + std::to_string(left - emptied) +
           " of the " + std::to_string(left) + " bytes it was still returning had not come back " +
           std::to_string(int(kQuietSeconds)) +
           " s after the last that did, so this case cannot start from a known point";
}

// Streams until `done` says so, the engine fails or finds a mismatch,
// nothing moves for kQuietSeconds, or a signal asks to stop.
Ended pump(LoopEngine& engine, const std::function<bool()>& done) {
    Clock::time_point last_moved = Clock::now();
    for (;;) {
        if (engine.failure() || engine.mismatch())
            return Ended::Failed;
        if (done())
            return Ended::Done;
        if (StopSignal::requested())
            return Ended::Interrupted;
        engine.handle_events(kEventWaitMs);
        const LoopProgress progress = engine.take_progress();
        if (progress.written + progress.read + progress.looped > 0)
            last_moved = Clock::now();
        else if (seconds_since(last_moved) >= kQuietSeconds)
            return Ended::Quiet;
    }
}

std::string mismatch_text(const LoopMismatch& mismatch) {
    const std::string offset = std::to_string(mismatch.offset);
    if (mismatch.unexpected)
        return "stream offset " + offset + " came back (" + usb::hex_number(mismatch.received, 2) +
               "), more than the device said it took";
    return stream_mismatch(mismatch.offset, mismatch.received, mismatch.expected);
}

// A board that went away, or a stop the user asked for, says nothing about
// the firmware: the case is cut, not judged. Transfers that end "No such
// device" from a board that still answers are no departure: the case is
// judged on them, as the cases on single endpoints are and as a run is.
CaseCut cut_of(const LoopEngine& engine, Ended ended) {
    if (ended == Ended::Interrupted)
        return CaseCut::StopRequested;
    if (engine.failure() && engine.failure()->outcome == Outcome::Disconnected &&
        usb::device_has_gone(engine.handle()))
        return CaseCut::DeviceGone;
    return CaseCut::None;
}

// What stopped the stream, in words; empty when it ended well.
std::string problem_of(LoopEngine& engine, Ended ended) {
    if (const auto& mismatch = engine.mismatch())
        return mismatch_text(*mismatch);
    if (const auto& failure = engine.failure()) {
        std::string text = failure->message;
        // Worded as a run words a board that never left.
        Outcome outcome = failure->outcome;
        confirm_disconnect(engine.handle(), outcome, text);
        // The next case, and the next program, would meet the halt.
        if (const std::optional<StallRecovery> recovery = engine.recover_stalled_endpoint())
            text += stall_recovery_note(*recovery);
        return text;
    }
    const uint64_t missing = engine.writes_busy() ? 0 : engine.outstanding();
    switch (ended) {
    case Ended::Done:
    case Ended::Failed:
    case Ended::Interrupted: // cut, not judged
    case Ended::OutOfTime:   // still coming: said by the case
        return {};
    case Ended::Quiet:
        break;
    }
    if (engine.accepted() == 0)
        return "no data accepted for 2 s";
    if (missing > 0)
        return lost_bytes_text(missing, engine.accepted(), kQuietSeconds);
    return "no data moved for 2 s after " + std::to_string(engine.looped()) + " bytes had looped";
}

// Ends the stream: what a stream that ended as `ended` found.
StreamEnd ended_stream(LoopEngine& engine, Ended ended) {
    StreamEnd end;
    end.cut = cut_of(engine, ended);
    if (ended == Ended::OutOfTime && !engine.failure() && !engine.mismatch())
        end.still_coming = engine.outstanding();
    end.problem = problem_of(engine, ended);
    return end;
}

// Loops `amount` bytes (or what the device takes in kLongestStreamSeconds)
// and waits until every byte it took is back, or kWindDownSeconds. No
// problem when all came back as sent; else what went wrong. `capped`: the
// time ran out first.
StreamEnd loop_amount(LoopEngine& engine, uint64_t amount, bool& capped) {
    const Clock::time_point start = Clock::now();
    engine.start();
    capped = false;
    Ended ended = pump(engine, [&] {
        capped = seconds_since(start) >= kLongestStreamSeconds;
        return engine.accepted() >= amount || capped;
    });
    LoopEnd end;
    if (ended == Ended::Done) {
        end = engine.wind_down(check_wind_down());
        ended = ended_of(end.how);
        // A quiet while the device still had writes to take is a device that
        // stopped taking them, however much of what it took came back; else
        // what the cancel handed over may have been all that was missing.
        if ((ended == Ended::Quiet || ended == Ended::OutOfTime) && !end.writes_stuck &&
            end.outstanding == 0 && !engine.failure() && !engine.mismatch())
            ended = Ended::Done;
    } else {
        end = engine.stop_and_settle(check_wind_down());
    }
    StreamEnd stream = ended_stream(engine, ended);
    if (!end.settled && stream.problem.empty() && stream.cut == CaseCut::None &&
        stream.still_coming == 0)
        stream.problem = "transfers did not come back within 2 s of being cancelled";
    return stream;
}

CheckOutcome skipped(const char* name, const CheckTarget& target) {
    return CheckOutcome{name, "-", CheckVerdict::Skip, target.no_loop};
}

CheckOutcome judged(const char* name, const CheckTarget& target, const std::string& problem,
                    const std::string& detail) {
    return CheckOutcome{name, pair_of(target),
                        problem.empty() ? CheckVerdict::Pass : CheckVerdict::Fail,
                        problem.empty() ? detail : problem};
}

// A stream that was cut, or whose last bytes were still coming back when the
// wait for them was up (a device too slow to see it through is not judged on
// what it may still send), else the verdict on what it found. `when` goes
// before a problem ("after the cancel, ").
CheckOutcome concluded(const char* name, const CheckTarget& target, const StreamEnd& end,
                       const std::string& when, const std::string& detail) {
    if (end.cut != CaseCut::None)
        return CheckOutcome{name, pair_of(target), CheckVerdict::Skip, {}, end.cut};
    // The next case waits for them before it starts.
    if (target.leftovers)
        target.leftovers->still_coming = end.still_coming;
    if (end.problem.empty() && end.still_coming > 0)
        return CheckOutcome{name, pair_of(target), CheckVerdict::Skip,
                            when + std::to_string(end.still_coming) +
                                " bytes the device took were still coming back " +
                                std::to_string(int(kWindDownSeconds)) +
                                " s later: too slow to check them all (every byte that came back "
                                "was in order)"};
    return judged(name, target, end.problem.empty() ? end.problem : when + end.problem, detail);
}

std::string in_flight_text(const LoopSettings& settings) {
    return std::to_string(settings.out.depth) + " writes and " + std::to_string(settings.in.depth) +
           " reads of " + std::to_string(settings.out.transfer_size) + " bytes in flight";
}

// A case that loops `amount` bytes on the check's queues, every byte
// verified; `writes` says how they were written, for the line.
CheckOutcome verified_loop(const char* name, const CheckTarget& target, bool vary, uint64_t amount,
                           const std::function<std::string(const LoopSettings&)>& writes) {
    if (!target.loop_out || !target.loop_in)
        return skipped(name, target);
    if (const std::optional<std::string> held = empty_the_loop(target))
        return CheckOutcome{name, pair_of(target), CheckVerdict::Skip, *held};
    const LoopSettings settings = check_loop_settings(target, vary);
    LoopEngine engine(target.context, settings);
    bool capped = false;
    const StreamEnd end = loop_amount(engine, amount, capped);
    return concluded(name, target, end, {},
                     std::to_string(engine.looped()) + " bytes looped" +
                         (capped ? " in the 3 s limit" : "") + " " + writes(settings) +
                         ", every byte verified");
}

} // namespace

// Many transfers queued in both directions at once: the firmware must keep
// every one in order, whatever it is doing with the others.
CheckOutcome check_queued_transfers(const CheckTarget& target) {
    return verified_loop(
        "queued transfers", target, false, kQueuedBytes,
        [](const LoopSettings& settings) { return "with " + in_flight_text(settings); });
}

// Transfers cancelled in flight: the device keeps what it took of them and
// nothing else, and the pair works on.
CheckOutcome check_cancel_in_flight(const CheckTarget& target) {
    constexpr const char* kName = "cancel in flight";
    if (!target.loop_out || !target.loop_in)
        return skipped(kName, target);
    if (const std::optional<std::string> held = empty_the_loop(target))
        return CheckOutcome{kName, pair_of(target), CheckVerdict::Skip, *held};
    const LoopSettings settings = check_loop_settings(target, false, kCancelledTransferBytes);
    LoopEngine engine(target.context, settings);
    engine.start();
    // A slow device is cancelled on what it moved in the time the other
    // cases stream for.
    const Clock::time_point start = Clock::now();
    bool capped = false;
    const Ended before = pump(engine, [&] {
        capped = seconds_since(start) >= kLongestStreamSeconds;
        return engine.looped() >= kBeforeCancelBytes || capped;
    });
    if (before != Ended::Done) {
        StreamEnd end = ended_stream(engine, before);
        engine.stop_and_settle(check_wind_down());
        return concluded(kName, target, end, "before the cancel, ", {});
    }
    const uint64_t looped_at_cancel = engine.looped();
    const unsigned writes = engine.writes_in_flight();
    const unsigned reads = engine.reads_in_flight();
    if (!engine.stop_and_settle(check_wind_down()).settled) {
        engine.stop();
        return judged(kName, target, "cancelled transfers did not come back within 2 s", {});
    }

    // What the device holds now is the rest of the stream: read it back.
    StreamEnd end;
    if (!engine.mismatch()) {
        engine.resume_reading();
        const LoopEnd after = engine.wind_down(check_wind_down());
        end = ended_stream(engine, ended_of(after.how));
        if (after.how == WindDownEnd::Quiet && !engine.mismatch())
            end.problem = lost_bytes_text(after.outstanding, engine.accepted());
        if (!after.settled && end.problem.empty() && end.cut == CaseCut::None)
            end.problem = "reads did not come back within 2 s of being cancelled";
    } else {
        end.problem = problem_of(engine, Ended::Failed);
    }
    if (!end.problem.empty() || end.cut != CaseCut::None || end.still_coming > 0)
        return concluded(kName, target, end, "after the cancel, ", {});

    LoopEngine fresh(target.context, check_loop_settings(target, false));
    bool fresh_capped = false;
    if (const StreamEnd after = loop_amount(fresh, kFreshBytes, fresh_capped);
        !after.problem.empty() || after.cut != CaseCut::None || after.still_coming > 0)
        return concluded(kName, target, after, "after the cancel, a fresh loop: ", {});
    return judged(kName, target, {},
                  "cancelled " + std::to_string(writes) + " writes and " + std::to_string(reads) +
                      " reads of " + std::to_string(settings.out.transfer_size) + " bytes after " +
                      std::to_string(looped_at_cancel) + " bytes had looped" +
                      (capped ? " in the 3 s limit" : "") + "; the cancel cut " +
                      std::to_string(engine.cut_writes()) + " of the writes, which the device " +
                      "had taken " + std::to_string(engine.cut_write_bytes()) +
                      " bytes of, and all " + std::to_string(engine.accepted()) +
                      " bytes it took came back in order; a fresh loop of " +
                      std::to_string(fresh.looped()) + " bytes verified");
}

// Lengths that end in a short packet, fill whole packets, or are shorter
// than one: firmware that assumes full packets loses or merges data here.
CheckOutcome check_varied_lengths(const CheckTarget& target) {
    return verified_loop(
        "varied lengths", target, true, kVariedBytes, [&target](const LoopSettings& settings) {
            return "in writes of 1 to " + std::to_string(settings.out.transfer_size) +
                   " bytes (short packets, whole packets and parts of one; seed " +
                   std::to_string(target.seed) + ") and reads of whole packets";
        });
}

namespace {

constexpr const char* kIntervalCase = "service interval";

// The time between two polls of an interrupt endpoint, in seconds: bInterval
// frames of 1 ms at low and full speed, as an isochronous one above.
double service_interval(const usb::EndpointInfo& endpoint, int speed) {
    if (endpoint.type == usb::TransferType::Interrupt &&
        (speed == LIBUSB_SPEED_LOW || speed == LIBUSB_SPEED_FULL))
        return std::max<uint8_t>(1, endpoint.bInterval) * 1e-3;
    return isochronous_interval(endpoint.bInterval, speed);
}

// The queue of a one-way read as a run of pipegauge would plan it.
QueueSettings interval_queue(const CheckTarget& target, const usb::EndpointInfo& endpoint) {
    QueueSettings queue = QueueSettings::for_endpoint(target.handle, endpoint);
    queue.stack = target.stack;
    if (endpoint.type == usb::TransferType::Isochronous) {
        const int iso_size =
            libusb_get_max_iso_packet_size(libusb_get_device(target.handle), endpoint.address);
        if (iso_size > 0)
            queue.max_packet_size = static_cast<unsigned>(iso_size);
    }
    RunSettings settings;
    settings.direction = Direction::Read;
    const TransferPlan plan = plan_transfers(settings, endpoint.type, queue.max_packet_size,
                                             target.speed, queue.stack, endpoint.bInterval);
    queue.transfer_size = plan.transfer_size;
    queue.iso_packets = plan.iso_packets;
    queue.iso_packet_size = plan.iso_packet_size;
    queue.depth = plan.depth;
    // Interrupt: one interval's payload a transfer, so that every completion
    // is one poll the device answered.
    if (endpoint.type == usb::TransferType::Interrupt)
        queue.transfer_size = queue.max_packet_size;
    return queue;
}

// What the stream found: empty when every interval was kept and the data
// followed the pattern; `seen` says what was measured.
std::string judge_stream(const OneWayEngine& engine, const usb::EndpointInfo& endpoint,
                         double interval, double seconds, const std::string& pattern,
                         std::string& seen) {
    const bool iso = endpoint.type == usb::TransferType::Isochronous;
    const PacketLoss& loss = engine.packet_loss();
    if (const std::optional<VerifyResult> verify = engine.verify_result();
        verify && verify->first_bad_offset)
        return stream_mismatch(*verify->first_bad_offset, verify->bad_value,
                               verify->expected_value) +
               " (" + pattern + " pattern)";
    const std::string every = "every " + short_time_text(interval);
    if (iso) {
        if (loss.lost > 0)
            return packet_loss_text(loss) + " of " + std::to_string(loss.packets) +
                   " intervals at " + every + ": the device missed its service interval";
        seen = std::to_string(loss.packets) + " packets in " + std::to_string(loss.packets) +
               " intervals (" + every + ", " + short_time_text(seconds) + "), none lost";
        return {};
    }
    // The host polls once an interval; a poll the device lets pass leaves a
    // gap. A few intervals at the ends of the stream are the host's.
    const auto intervals = static_cast<uint64_t>(std::floor(seconds / interval));
    const uint64_t completions = engine.completed_transfers();
    const uint64_t allowed = std::max<uint64_t>(2, intervals / 50);
    if (completions + allowed < intervals)
        return std::to_string(completions) + " completions in " + std::to_string(intervals) +
               " intervals (" + every + ", " + short_time_text(seconds) + "): the device let " +
               std::to_string(intervals - completions) + " polls pass";
    seen = std::to_string(completions) + " completions in " + std::to_string(intervals) +
           " intervals (" + every + ", " + short_time_text(seconds) + ")";
    return {};
}

} // namespace

std::vector<usb::EndpointInfo> periodic_in_endpoints(const CheckTarget& target) {
    std::vector<usb::EndpointInfo> found;
    usb::ConfigDescriptor config;
    try {
        config = usb::active_config_descriptor(libusb_get_device(target.handle));
    } catch (const usb::UsbError&) {
        return found; // the configuration case says why
    }
    usb::for_each_endpoint(*config, [&](const usb::EndpointInfo& endpoint) {
        if (!endpoint.is_in() || (endpoint.type != usb::TransferType::Isochronous &&
                                  endpoint.type != usb::TransferType::Interrupt))
            return;
        const uint8_t number = endpoint.location.interface_number;
        if (std::find(target.passed_over.begin(), target.passed_over.end(), number) !=
            target.passed_over.end())
            return;
        found.push_back(endpoint);
    });
    return found;
}

CheckOutcome no_service_interval() {
    return {kIntervalCase, "-", CheckVerdict::Skip,
            "the device has no isochronous or interrupt IN endpoint"};
}

CheckOutcome check_service_interval(const CheckTarget& target, const usb::EndpointInfo& endpoint) {
    const std::string name =
        std::string(kIntervalCase) + " " + usb::endpoint_name(endpoint.address);
    const std::string used = usb::endpoint_name(endpoint.address);
    if (target.loop_in && target.loop_in->address == endpoint.address)
        return {name, used, CheckVerdict::Skip,
                "IN " + used + " returns what OUT " + usb::endpoint_name(target.loop_out->address) +
                    " is sent: not a source, so no interval to keep"};
    const uint8_t number = endpoint.location.interface_number;
    const uint8_t alt = endpoint.location.alt_setting;
    const auto select = [&](uint8_t setting) -> std::string {
        if (const int rc = libusb_set_interface_alt_setting(target.handle, number, setting); rc < 0)
            return failed("SET_INTERFACE(" + std::to_string(number) + ", setting " +
                              std::to_string(setting) + ")",
                          rc);
        return {};
    };
    if (alt != 0) {
        if (std::string problem = select(alt); !problem.empty())
            return {name, used, CheckVerdict::Fail, problem};
    }
    const QueueSettings queue = interval_queue(target, endpoint);
    const double interval = service_interval(endpoint, target.speed);
    const StreamPattern pattern(target.pattern->kind(), queue.transfer_size, target.pattern->seed(),
                                queue.max_packet_size);
    EngineSettings settings;
    settings.queue = queue;
    settings.direction = Direction::Read;
    settings.pattern = &pattern;
    settings.verify = true;
    if (endpoint.type == usb::TransferType::Isochronous)
        settings.packet_interval = interval;
    OneWayEngine engine(target.context, settings);
    const Clock::time_point start = Clock::now();
    engine.start();
    bool stopped = false;
    while (!engine.failure() && seconds_since(start) < kIntervalSeconds) {
        if (StopSignal::requested()) {
            stopped = true;
            break;
        }
        engine.handle_events(kEventWaitMs);
    }
    const double seconds = seconds_since(start);
    engine.stop();
    const Clock::time_point cancelled = Clock::now();
    while (engine.busy() && seconds_since(cancelled) < kIntervalSettleSeconds)
        engine.handle_events(kEventWaitMs);
    const bool settled = !engine.busy();
    std::string problem;
    if (alt != 0 && settled)
        problem = select(0);
    if (stopped)
        return {name, used, CheckVerdict::Skip, {}, CaseCut::StopRequested};
    if (const std::optional<EngineFailure>& failure = engine.failure()) {
        if (failure->outcome == Outcome::Disconnected && usb::device_has_gone(target.handle))
            return {name, used, CheckVerdict::Skip, {}, CaseCut::DeviceGone};
        return {name, used, CheckVerdict::Fail, failure->message};
    }
    if (!settled)
        return {name, used, CheckVerdict::Fail,
                "transfers did not come back within 2 s of being cancelled"};
    if (engine.verify_result() && engine.verify_result()->bytes_checked == 0 &&
        engine.packet_loss().lost == 0)
        return {name, used, CheckVerdict::Skip,
                "IN " + used + " sent no data in " + short_time_text(seconds) +
                    ": not a source, so no interval to keep"};
    std::string seen;
    if (std::string found = judge_stream(engine, endpoint, interval, seconds, pattern.name(), seen);
        !found.empty())
        return {name, used, CheckVerdict::Fail, found};
    if (!problem.empty())
        return {name, used, CheckVerdict::Fail, "after the stream, " + problem};
    return {name, used, CheckVerdict::Pass,
            seen + ", " + std::to_string(engine.verify_result()->bytes_checked) +
                " bytes following the " + pattern.name() + " pattern" +
                (alt != 0 ? " (setting " + std::to_string(alt) + " of interface " +
                                std::to_string(number) + ")"
                          : std::string())};
}

} // namespace pipegauge
