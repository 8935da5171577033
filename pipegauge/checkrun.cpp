// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/checkrun.h"

#include "pipegauge/checkcatalogue.h"
#include "pipegauge/loopengine.h"
#include "pipegauge/report.h"
#include "pipegauge/runsetup.h"
#include "pipegauge/setuperror.h"
#include "pipegauge/streampattern.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

namespace pipegauge {

namespace {

// An IN endpoint that gives data with nothing written is a source, not the
// other end of a loop, unless it is a loop's leftovers: those end. What a
// loop held is emptied on the way, as the streaming cases need.
bool sends_unasked(libusb_device_handle* handle, const usb::EndpointInfo& in) {
    constexpr uint64_t kLeftoverLimit = uint64_t{1} << 20;
    constexpr unsigned kLeftoverMs = 1000;
    const unsigned packet = std::max(1u, in.payload_per_interval);
    const unsigned read_size = std::max(packet, 16384 / packet * packet);
    const auto type = in.type == usb::TransferType::Interrupt
                          ? uint8_t{LIBUSB_TRANSFER_TYPE_INTERRUPT}
                          : uint8_t{LIBUSB_TRANSFER_TYPE_BULK};
    const uint64_t drained =
        discard_stale_input(handle, in.address, type, read_size, kLeftoverLimit, kLeftoverMs);
    // One more read: leftovers have run out by now, a source has not.
    return drained >= kLeftoverLimit ||
           (drained > 0 && discard_stale_input(handle, in.address, type, read_size, 1, 100) > 0);
}

// The loop the checks send data through: the one named on the command line,
// else the first OUT endpoint that pairs with an IN endpoint as a loop would,
// passing over pairs whose IN endpoint is a source. `no_loop` says why there
// is none.
std::optional<RunEndpoints> loop_of(libusb_device* device, libusb_device_handle* handle,
                                    const Options& options,
                                    const std::vector<usb::EndpointInfo>& endpoints,
                                    std::string& no_loop) {
    Options loop = options;
    loop.direction = Direction::Loop;
    if (options.endpoint)
        return find_run_endpoints(device, loop); // what it cannot pair ends the program
    for (const usb::EndpointInfo& endpoint : endpoints) {
        if (endpoint.is_in())
            continue;
        loop.endpoint = endpoint.address;
        try {
            RunEndpoints found = find_run_endpoints(device, loop);
            if (!sends_unasked(handle, *found.in))
                return found;
            no_loop = "IN " + usb::endpoint_name(found.in->address) +
                      " sends data with nothing written: a source, not the loop of OUT " +
                      usb::endpoint_name(found.first.address);
        } catch (const SetupError&) {
            // This one has no partner; the next may.
        }
    }
    return std::nullopt;
}

std::string outcome_line(const CheckOutcome& outcome, bool json) {
    if (json)
        return "{\"event\":\"check\",\"name\":" + json_string(outcome.name) +
               ",\"result\":" + json_string(verdict_name(outcome.verdict)) +
               ",\"endpoints\":" + json_string(outcome.endpoints) +
               ",\"detail\":" + json_string(outcome.detail) + "}";
    return std::string(verdict_name(outcome.verdict)) + "  " + outcome.name + " [" +
           outcome.endpoints + "]: " + outcome.detail;
}

} // namespace

ExitCode run_checks(libusb_context* context, const Options& options, Console& console) {
    const auto start = std::chrono::steady_clock::now();
    const usb::DeviceRef device = choose_device(context, options, console);
    const std::string name = device_name(options, device);
    const ClaimedConfiguration claimed(device, name);
    std::string no_loop = "no OUT and IN endpoint loop data";
    const std::optional<RunEndpoints> loop =
        loop_of(device.get(), claimed.handle(), options, claimed.endpoints(), no_loop);
    stop_if_asked();

    const unsigned packet = loop ? loop->first.payload_per_interval : 512;
    constexpr size_t kLargestCheckTransfer = size_t{64} * 1024;
    const StreamPattern pattern(options.pattern, kLargestCheckTransfer, options.seed.value_or(0),
                                packet);
    CheckTarget target;
    target.context = context;
    target.handle = claimed.handle();
    target.speed = libusb_get_device_speed(device.get());
    target.endpoints = claimed.endpoints();
    if (loop) {
        target.loop_out = loop->first;
        target.loop_in = loop->in;
    }
    target.pattern = &pattern;
    target.seed = options.seed.value_or(0);
    target.no_loop = no_loop;

    if (!options.json)
        console.out("pipegauge: checking " + name + ", " + usb::speed_name(target.speed) +
                    " speed; " +
                    (loop ? "loop " + usb::endpoint_name(loop->first.address) + " -> " +
                                usb::endpoint_name(loop->in->address)
                          : "no loop (" + no_loop + ")") +
                    ", " + pattern.name() + " pattern");
    const std::vector<CheckOutcome> outcomes =
        run_catalogue(target, [&](const CheckOutcome& outcome) {
            console.out(outcome_line(outcome, options.json));
        });

    unsigned passed = 0;
    unsigned failed = 0;
    unsigned skipped = 0;
    for (const CheckOutcome& outcome : outcomes) {
        passed += outcome.verdict == CheckVerdict::Pass;
        failed += outcome.verdict == CheckVerdict::Fail;
        skipped += outcome.verdict == CheckVerdict::Skip;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char summary[160];
    if (options.json)
        std::snprintf(summary, sizeof summary,
                      "{\"event\":\"check_summary\",\"passed\":%u,\"failed\":%u,\"skipped\":%u,"
                      "\"seconds\":%.2f}",
                      passed, failed, skipped, seconds);
    else
        std::snprintf(summary, sizeof summary, "checks: %u passed, %u failed, %u skipped in %.2f s",
                      passed, failed, skipped, seconds);
    console.out(summary);
    return failed > 0 ? ExitChecksFailed : ExitOk;
}

} // namespace pipegauge
