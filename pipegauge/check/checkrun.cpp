// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/check/checkrun.h"

#include "pipegauge/base/jsonline.h"
#include "pipegauge/base/setuperror.h"
#include "pipegauge/base/stopsignal.h"
#include "pipegauge/check/checkcatalogue.h"
#include "pipegauge/engine/streampattern.h"
#include "pipegauge/report/report.h"
#include "pipegauge/results/outcomewords.h"
#include "pipegauge/run/runsetup.h"
#include "usb/transfer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

namespace pipegauge {

namespace {

// What an IN endpoint gave with nothing written.
struct Unasked {
    uint64_t bytes = 0;
    bool source = false; // it was still sending when the emptying was up
};

// An IN endpoint that gives data with nothing written is a source, not the
// other end of a loop, unless it is a loop's leftovers: those end, however
// much a failed run left in a large buffer or however slowly the IN side
// gives it back. So it is emptied until a read finds nothing, and only an
// endpoint still sending after far more than a loop holds, or for far longer
// than one takes to give it back, is a source. The streaming cases need the
// loop empty anyway.
Unasked empty_the_in_side(libusb_device_handle* handle, const usb::EndpointInfo& in) {
    constexpr unsigned kReadBytes = 64 * 1024;
    usb::StaleInputLimits leftovers;
    leftovers.max_bytes = uint64_t{32} << 20;
    leftovers.max_ms = 10000;
    // One more read: leftovers have run out by now, a source has not.
    usb::StaleInputLimits one_more;
    one_more.max_bytes = 1;
    one_more.max_ms = 100;
    const unsigned packet = std::max(1u, in.payload_per_interval);
    const unsigned read_size = std::max(packet, kReadBytes / packet * packet);
    const auto discard = [&](const usb::StaleInputLimits& limits) {
        return usb::discard_stale_input(handle, in.address, in.type, read_size,
                                        usb::OnStaleHalt::Stop, StopSignal::requested, limits)
            .discarded;
    };
    Unasked unasked;
    unasked.bytes = discard(leftovers);
    unasked.source = unasked.bytes > 0 && !StopSignal::requested() && discard(one_more) > 0;
    return unasked;
}

// The loop the checks send data through: the one named on the command line,
// else the first OUT endpoint that pairs with an IN endpoint as a loop would,
// passing over pairs whose IN endpoint is a source. `no_loop` says why there
// is none; `stale` counts what the loop's IN side held before the check.
std::optional<RunEndpoints> find_check_loop(libusb_device* device, libusb_device_handle* handle,
                                            const RunSettings& settings,
                                            const std::vector<usb::EndpointInfo>& endpoints,
                                            std::string& no_loop, uint64_t& stale) {
    RunSettings loop = settings;
    loop.direction = Direction::Loop;
    if (settings.endpoint) {
        RunEndpoints named = find_run_endpoints(device, loop); // what it cannot pair ends it
        stale = empty_the_in_side(handle, *named.in).bytes;
        return named;
    }
    for (const usb::EndpointInfo& endpoint : endpoints) {
        if (endpoint.is_in())
            continue;
        loop.endpoint = endpoint.address;
        try {
            RunEndpoints found = find_run_endpoints(device, loop);
            const Unasked unasked = empty_the_in_side(handle, *found.in);
            if (!unasked.source) {
                stale = unasked.bytes;
                return found;
            }
            no_loop = "IN " + usb::endpoint_name(found.in->address) +
                      " sends data with nothing written: a source, not the loop of OUT " +
                      usb::endpoint_name(found.first.address);
        } catch (const SetupError&) {
            // This one has no partner; the next may.
        }
    }
    return std::nullopt;
}

// How the check ended, for the summary: the outcome's name as a run's
// summary gives it, and where the check was cut short, in words.
struct CheckEnd {
    Outcome outcome = Outcome::Completed;
    std::string text; // "; disconnected during halt 0x81", empty when it ran to the end
};

CheckEnd check_end(const CatalogueRun& run) {
    switch (run.cut) {
    case CaseCut::None:
        return {};
    case CaseCut::DeviceGone:
        return {Outcome::Disconnected, "; disconnected during " + run.cut_case};
    case CaseCut::StopRequested:
        break;
    }
    const std::string stopped = std::string("; ") + kStoppedBySignal;
    if (run.cut_case.empty())
        return {Outcome::Interrupted, stopped};
    return {Outcome::Interrupted,
            stopped + (run.cut_between ? " after " : " during ") + run.cut_case};
}

std::string summary_line(const CatalogueRun& run, double seconds, const StreamPattern& pattern,
                         const StreamPattern& streamed, bool json) {
    unsigned passed = 0;
    unsigned failed = 0;
    unsigned skipped = 0;
    for (const CheckOutcome& outcome : run.ended) {
        passed += outcome.verdict == CheckVerdict::Pass;
        failed += outcome.verdict == CheckVerdict::Fail;
        skipped += outcome.verdict == CheckVerdict::Skip;
    }
    const CheckEnd end = check_end(run);
    if (json) {
        const bool cut = run.cut != CaseCut::None && !run.cut_case.empty();
        const auto case_or_null = [&](bool present) {
            return present ? std::optional<std::string>(run.cut_case) : std::nullopt;
        };
        return JsonLine()
            .text("event", "check_summary")
            .number("passed", passed)
            .number("failed", failed)
            .number("skipped", skipped)
            .fixed("seconds", seconds, 2)
            .text("outcome", outcome_name(end.outcome))
            .text_or_null("ended_in", case_or_null(cut && !run.cut_between))
            .text_or_null("ended_after", case_or_null(cut && run.cut_between))
            .text("pattern", pattern.name())
            .text("stream_pattern", streamed.name())
            .number("seed", streamed.seed())
            .str();
    }
    char counts[160];
    std::snprintf(counts, sizeof counts, "checks: %u passed, %u failed, %u skipped in %.2f s",
                  passed, failed, skipped, seconds);
    return counts + end.text;
}

ExitCode exit_code_of(const CatalogueRun& run) {
    if (run.cut == CaseCut::DeviceGone)
        return ExitTransferFailed;
    // A stop is the user's; what failed before it still failed.
    const bool failed = std::any_of(run.ended.begin(), run.ended.end(), [](const CheckOutcome& o) {
        return o.verdict == CheckVerdict::Fail;
    });
    return failed ? ExitChecksFailed : ExitOk;
}

std::string outcome_line(const CheckOutcome& outcome, bool json) {
    if (json) {
        JsonLine line;
        line.text("event", "check")
            .text("name", outcome.name)
            .text("result", verdict_name(outcome.verdict))
            .text("endpoints", outcome.endpoints)
            .text("detail", outcome.detail);
        if (!outcome.section.empty())
            line.text("section", outcome.section);
        return line.str();
    }
    // The detail may quote the device's own text.
    return std::string(verdict_name(outcome.verdict)) + "  " + outcome.name + " [" +
           outcome.endpoints + "]: " + printable_text(outcome.detail);
}

} // namespace

ExitCode run_checks(libusb_context* context, const RunSettings& settings, Console& console) {
    const auto start = std::chrono::steady_clock::now();
    const usb::DeviceRef device = choose_device(context, settings, console);
    const std::string name = device_name(settings, device);
    const usb::UsbStack stack = stack_of(settings);
    const ClaimedConfiguration claimed(device, name, stack);
    std::string no_loop = "no OUT and IN endpoint loop data";
    uint64_t stale = 0;
    const std::optional<RunEndpoints> loop = find_check_loop(
        device.get(), claimed.handle(), settings, claimed.endpoints(), no_loop, stale);
    stop_if_asked();

    const unsigned packet = loop ? loop->first.payload_per_interval : 512;
    // The cancel case's transfers are the largest.
    constexpr size_t kLargestCheckTransfer = size_t{128} * 1024;
    const uint64_t seed = settings.seed.value_or(0);
    const StreamPattern pattern(settings.pattern, kLargestCheckTransfer, seed, packet);
    // mod63 and a counter repeat with every 512-byte packet, so a loop that
    // swaps, repeats or drops whole packets would pass with them; the
    // streaming cases send the random stream unless a pattern is asked for.
    const StreamPattern streamed(settings.pattern_given ? settings.pattern : PatternKind::Random,
                                 kLargestCheckTransfer, seed, packet);
    LoopLeftovers leftovers;
    CheckTarget target;
    target.leftovers = &leftovers;
    target.context = context;
    target.handle = claimed.handle();
    target.speed = libusb_get_device_speed(device.get());
    target.endpoints = claimed.endpoints();
    if (loop) {
        target.loop_out = loop->first;
        target.loop_in = loop->in;
    }
    target.pattern = &pattern;
    target.stream_pattern = &streamed;
    target.seed = seed;
    target.resets = settings.resets;
    target.passed_over = claimed.passed_over();
    target.no_loop = no_loop;
    target.stack = stack;

    if (!settings.json)
        console.out("pipegauge: checking " + name + ", " + usb::speed_name(target.speed) +
                    " speed; " +
                    (loop ? "loop " + usb::endpoint_name(loop->first.address) + " -> " +
                                usb::endpoint_name(loop->in->address) +
                                (stale > 0 ? " (emptied of " + std::to_string(stale) +
                                                 " bytes an earlier run left in it)"
                                           : "")
                          : "no loop (" + no_loop + ")") +
                    ", " + pattern.name() + " pattern; streaming cases: " + streamed.name() +
                    " pattern, seed " + std::to_string(seed));
    // An interface another driver holds is left alone: its endpoints are
    // not in the catalogue's, and the user learns which it was.
    std::vector<CheckOutcome> passed_over;
    for (const uint8_t interface_number : claimed.passed_over()) {
        passed_over.push_back(
            CheckOutcome{"interface " + std::to_string(interface_number), "-", CheckVerdict::Skip,
                         "bound to another driver, not WinUSB: its endpoints are not checked"});
        console.out(outcome_line(passed_over.back(), settings.json));
    }
    std::string section;
    CatalogueRun run = run_catalogue(target, [&](const CheckOutcome& outcome) {
        // A section of its own gets a heading before its first case.
        if (!settings.json && outcome.section != section && !outcome.section.empty())
            console.out(outcome.section + ":");
        section = outcome.section;
        console.out(outcome_line(outcome, settings.json));
    });
    run.ended.insert(run.ended.begin(), passed_over.begin(), passed_over.end());
    if (run.cut == CaseCut::DeviceGone)
        console.error(std::string(kDisconnectedDuringRun) + " (checking " + run.cut_case + ")");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    console.out(summary_line(run, seconds, pattern, streamed, settings.json));
    return exit_code_of(run);
}

} // namespace pipegauge
