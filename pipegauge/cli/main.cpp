// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge: measures how fast data moves to or from one USB endpoint.
// The command line, the output and the exit statuses: pipegauge(1)
// (dist/man/pipegauge.1); README.md shows a first run.
#include "pipegauge/base/console.h"
#include "pipegauge/base/exitcode.h"
#include "pipegauge/base/setuperror.h"
#include "pipegauge/base/stopsignal.h"
#include "pipegauge/check/checkrun.h"
#include "pipegauge/cli/describe.h"
#include "pipegauge/cli/options.h"
#include "pipegauge/engine/latencyengine.h"
#include "pipegauge/engine/loopengine.h"
#include "pipegauge/engine/onewayengine.h"
#include "pipegauge/engine/streampattern.h"
#include "pipegauge/engine/transferplan.h"
#include "pipegauge/report/latencyreport.h"
#include "pipegauge/report/report.h"
#include "pipegauge/report/runpicture.h"
#include "pipegauge/report/sweeppicture.h"
#include "pipegauge/results/packetloss.h"
#include "pipegauge/run/latencyrun.h"
#include "pipegauge/run/looprun.h"
#include "pipegauge/run/onewayrun.h"
#include "pipegauge/run/reconnect.h"
#include "pipegauge/run/runsetup.h"
#include "pipegauge/run/sweep.h"

#include "usb/descriptors.h"
#include "usb/devicelist.h"
#include "usb/transfer.h"
#include "usb/usbstack.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#ifndef PIPEGAUGE_VERSION
#define PIPEGAUGE_VERSION "0.0.0"
#endif

using namespace pipegauge;

namespace {

uint64_t seed_of(const RunSettings& asked) {
    if (asked.seed)
        return *asked.seed;
    // Small enough to type back in with --seed.
    return std::random_device{}();
}

// What every run prints about the device and the queue of its first
// endpoint; a loop adds its IN endpoint.
RunDescription describe_run(const RunSettings& asked, const usb::DeviceRef& device,
                            const usb::EndpointInfo& endpoint, const QueueSettings& queue) {
    RunDescription description;
    description.vendor_id = asked.vendor_id;
    description.product_id = asked.product_id;
    description.bus = device.bus();
    description.address = device.address();
    description.endpoint = endpoint.address;
    description.direction = asked.direction;
    description.speed = usb::speed_name(libusb_get_device_speed(device.get()));
    description.depth = queue.depth;
    description.seconds = asked.seconds;
    description.transfer_type = usb::transfer_type_name(endpoint.type);
    description.max_packet_size = queue.max_packet_size;
    description.transfer_size = queue.transfer_size;
    description.iso_packets = queue.iso_packets;
    if (endpoint.type == usb::TransferType::Isochronous ||
        endpoint.type == usb::TransferType::Interrupt) {
        // libusb's size also counts SuperSpeed bursts, which the descriptor
        // alone does not show.
        if (endpoint.packet_size > 0 && queue.max_packet_size % endpoint.packet_size == 0)
            description.packets_per_interval =
                std::max(1u, queue.max_packet_size / endpoint.packet_size);
    }
    if (endpoint.type == usb::TransferType::Isochronous)
        description.packet_interval =
            isochronous_interval(endpoint.bInterval, libusb_get_device_speed(device.get()));
    description.reconnect = asked.reconnect;
    description.period_seconds = asked.period_seconds;
    return description;
}

// The data pattern, sized for the largest transfer, and its name and seed in
// the description.
StreamPattern make_pattern(const RunSettings& asked, size_t largest_transfer, unsigned packet_size,
                           RunDescription& description) {
    const uint64_t seed = seed_of(asked);
    StreamPattern pattern(asked.pattern, largest_transfer, seed, packet_size);
    description.pattern = pattern.name();
    description.vary = asked.vary;
    if (asked.pattern == PatternKind::Random || asked.vary)
        description.seed = seed;
    return pattern;
}

// The queues of a run on the board's handle, after it came back.
void use_handle(EngineSettings& settings, libusb_device_handle* handle) {
    settings.queue.handle = handle;
}

void use_handle(LoopSettings& settings, libusb_device_handle* handle) {
    settings.out.handle = handle;
    settings.in.handle = handle;
}

// Bytes an earlier run left in the device would come back first and look
// like a mismatch at offset 0; so would what a board that reset still holds.
uint64_t discard_stale(const QueueSettings& in) {
    return usb::discard_stale_input(in.handle, in.endpoint, in.transfer_type, in.transfer_size,
                                    usb::OnStaleHalt::Stop, StopSignal::requested)
        .discarded;
}

// What the board holds when it comes back: a loop empties it as at the start.
uint64_t discard_stale_after_reset(const EngineSettings&) {
    return 0;
}

uint64_t discard_stale_after_reset(const LoopSettings& settings) {
    return discard_stale(settings.in);
}

// Builds the engine and runs it; buffers the machine cannot hold are one line,
// not a crash. With a reconnector the engine is made afresh, in the same place
// so that the run's reference stays good, each time the board comes back.
template <class Engine, class Run, class Settings, class Lines = Report>
ExitCode run_engine(libusb_context* context, const Settings& given, const RunSettings& asked,
                    Console& console, const RunDescription& description,
                    const std::string& transfers, RunPicture* picture,
                    Reconnector* reconnector = nullptr, RunTally* tally = nullptr) {
    Settings settings = given;
    std::optional<Engine> engine;
    try {
        engine.emplace(context, settings);
    } catch (const std::bad_alloc&) {
        throw SetupError(ExitUsage, "not enough memory for " + transfers +
                                        "; use a smaller --size or --depth");
    }
    stop_if_asked();
    const Lines report(asked.json);
    Run run(*engine, console, report, description);
    if (picture) {
        picture->describe(description);
        run.draw_into(picture);
    }
    if constexpr (!std::is_same_v<Run, LatencyRun>) {
        run.tally_into(tally);
        if (reconnector) {
            reconnector->draw_into(picture);
            reconnector->rebuild_with([&](libusb_context* now_in, libusb_device_handle* handle) {
                engine.reset();
                use_handle(settings, handle);
                const uint64_t stale = discard_stale_after_reset(settings);
                engine.emplace(now_in, settings);
                return stale;
            });
            run.reconnect_with(reconnector);
        }
    }
    return run.run();
}

ExitCode run_one_way(libusb_context* context, const RunSettings& asked, Console& console,
                     const QueueSettings& queue, RunDescription& description, RunPicture* picture,
                     Reconnector* reconnector, RunTally* tally) {
    // Only a check needs the table as long as a transfer: writes fill from
    // two periods of it, and a read without --verify uses none.
    const StreamPattern pattern = make_pattern(asked, asked.verify ? queue.transfer_size : 0,
                                               queue.max_packet_size, description);
    EngineSettings settings;
    settings.queue = queue;
    settings.direction = asked.direction;
    settings.pattern = &pattern;
    settings.verify = asked.verify;
    settings.packet_interval = description.packet_interval;
    return run_engine<OneWayEngine, OneWayRun>(context, settings, asked, console, description,
                                               std::to_string(queue.depth) + " transfers of " +
                                                   std::to_string(queue.transfer_size) + " bytes",
                                               picture, reconnector, tally);
}

ExitCode run_latency(libusb_context* context, const RunSettings& asked, Console& console,
                     const QueueSettings& out, QueueSettings in, RunDescription& description,
                     RunPicture* picture) {
    // The read holds the whole echo in whole packets, so that a device that
    // returns it in full packets never overflows it.
    const unsigned packet = std::max(1u, in.max_packet_size);
    in.transfer_size = (out.transfer_size + packet - 1) / packet * packet;
    description.stale_bytes = discard_stale(in);
    stop_if_asked();
    const StreamPattern pattern = make_pattern(asked, std::max(out.transfer_size, in.transfer_size),
                                               out.max_packet_size, description);
    description.round_trips = asked.round_trips;
    description.seconds_given = asked.seconds_given;
    LatencySettings settings;
    settings.out = out;
    settings.in = in;
    settings.pattern = &pattern;
    settings.round_trips = asked.round_trips;
    return run_engine<LatencyEngine, LatencyRun, LatencySettings, LatencyReport>(
        context, settings, asked, console, description,
        "a round trip of " + std::to_string(out.transfer_size) + " bytes", picture);
}

ExitCode run_loop(libusb_context* context, const RunSettings& asked, Console& console,
                  const QueueSettings& out, const QueueSettings& in, RunDescription& description,
                  RunPicture* picture, Reconnector* reconnector, RunTally* tally) {
    description.stale_bytes = discard_stale(in);
    stop_if_asked();
    const StreamPattern pattern = make_pattern(asked, std::max(out.transfer_size, in.transfer_size),
                                               out.max_packet_size, description);
    LoopSettings settings;
    settings.out = out;
    settings.in = in;
    settings.pattern = &pattern;
    settings.verify = asked.verify;
    return run_engine<LoopEngine, LoopRun>(context, settings, asked, console, description,
                                           std::to_string(out.depth) + " transfers of " +
                                               std::to_string(out.transfer_size) +
                                               " bytes each way",
                                           picture, reconnector, tally);
}

// One run on the device: its endpoints, their interfaces, the transfers and
// what the machine can hold of them, then the run. `tally`, when given, gets
// the summary's figures.
ExitCode measure_once(libusb_context* context, const RunSettings& asked, Console& console,
                      RunPicture* picture, RunTally* tally) {
    const usb::DeviceRef device = choose_device(context, asked, console);
    const RunEndpoints endpoints = find_run_endpoints(device.get(), asked);
    stop_if_asked();
    auto claimed = std::make_unique<ClaimedEndpoints>(device, endpoints, device_name(asked, device),
                                                      stack_of(asked));
    libusb_device_handle* const handle = claimed->handle();
    // --reconnect: the board is held by what waits for it to come back.
    std::unique_ptr<Reconnector> reconnector;
    if (asked.reconnect)
        reconnector = std::make_unique<Reconnector>(context, asked, device, endpoints,
                                                    std::move(claimed), console);

    const QueueSettings first = queue_for(asked, device, endpoints.first, handle, console);
    std::optional<QueueSettings> in;
    if (endpoints.in)
        in = queue_for(asked, device, *endpoints.in, handle, console);
    if (const auto problem = memory_in_flight_problem(
            std::max(first.transfer_size, in ? in->transfer_size : 0u),
            std::max(first.depth, in ? in->depth : 0u), in ? 2 : 1, read_usbfs_limit_mb()))
        throw SetupError(ExitUsage, *problem);

    RunDescription description = describe_run(asked, device, endpoints.first, first);
    description.loop_partner = endpoints.loop_partner.value_or(0);
    if (!in)
        return run_one_way(context, asked, console, first, description, picture, reconnector.get(),
                           tally);
    description.in_endpoint = in->endpoint;
    description.in_endpoint_default = endpoints.in_default;
    description.in_max_packet_size = in->max_packet_size;
    description.verify = asked.verify;
    if (asked.direction == Direction::Latency)
        return run_latency(context, asked, console, first, *in, description, picture);
    return run_loop(context, asked, console, first, *in, description, picture, reconnector.get(),
                    tally);
}

// --sweep: the grid planned from the device's endpoints, then every cell run
// as measure_once runs any run.
ExitCode sweep(libusb_context* context, const RunSettings& asked, Console& console,
               const std::string& command_line, const std::optional<std::string>& report_path) {
    const usb::DeviceRef device = choose_device(context, asked, console);
    const RunEndpoints endpoints = find_run_endpoints(device.get(), asked);
    const int speed = libusb_get_device_speed(device.get());
    const usb::EndpointInfo& first = endpoints.first;
    if (first.type == usb::TransferType::Isochronous)
        throw SetupError(ExitNotFound, "--sweep measures bulk and interrupt endpoints; " +
                                           usb::endpoint_name(first.address) +
                                           " is isochronous, whose rate its interval sets");
    SweepTarget target;
    target.direction = asked.direction;
    target.type = first.type;
    target.speed = speed;
    target.endpoints = usb::endpoint_name(first.address);
    target.packet_size = std::max(1u, first.payload_per_interval);
    if (endpoints.in) {
        target.endpoints += " to " + usb::endpoint_name(endpoints.in->address);
        target.packet_size =
            std::lcm(target.packet_size, std::max(1u, endpoints.in->payload_per_interval));
    }
    if (first.type == usb::TransferType::Interrupt) {
        if (const auto interval = usb::service_interval(first.type, speed, first.bInterval);
            interval && interval->microseconds() > 0)
            target.interval_rate = first.payload_per_interval * 1e6 / interval->microseconds();
    }
    RunSettings plain = asked;
    plain.transfer_size = 0;
    plain.depth = 0;
    const TransferPlan fallback = plan_transfers(plain, first.type, target.packet_size, speed,
                                                 stack_of(asked), first.bInterval);
    target.default_size = fallback.transfer_size;
    target.default_depth = fallback.depth;
    const SweepPlanning planning = plan_sweep(asked, target, read_usbfs_limit_mb());
    if (!planning.plan)
        throw SetupError(ExitUsage, planning.problem);
    const char* const mode = asked.direction == Direction::Write  ? "write"
                             : asked.direction == Direction::Read ? "read"
                                                                  : "loop";
    std::optional<SweepPicture> picture;
    if (report_path)
        picture.emplace(command_line, *report_path,
                        std::string("pipegauge ") + mode + " sweep: endpoint " + target.endpoints +
                            ", " + usb::transfer_type_name(first.type),
                        "device " + device_name(asked, device) + ", " +
                            speed_text(usb::speed_name(speed)));
    return run_sweep(
        *planning.plan, target, asked, console,
        [context](const RunSettings& cell, Console& quiet, RunTally& tally) {
            return measure_once(context, cell, quiet, nullptr, &tally);
        },
        picture ? &*picture : nullptr);
}

// The program's outline: libusb, then the mode: a look at the devices, the
// checks, a sweep or one run.
ExitCode measure(const Options& options, Console& console, RunPicture* picture,
                 const std::string& command_line) {
    RunSettings asked = run_settings(options);
    // One seed for the whole run, drawn once and printed, so that both the
    // pattern and the varied lengths can be replayed.
    if (!asked.seed &&
        (asked.pattern == PatternKind::Random || asked.vary || asked.direction == Direction::Check))
        asked.seed = std::random_device{}();
    if (asked.usbdk) {
        if (const std::optional<std::string> refusal = usb::usbdk_refusal(usb::built_for_windows()))
            throw SetupError(ExitUsage, *refusal);
    }
    libusb_context* context = nullptr;
    if (const int rc = libusb_init(&context); rc != 0)
        throw SetupError(ExitNotFound, std::string("cannot start libusb: ") + libusb_strerror(rc));
    struct ContextGuard {
        libusb_context* context;
        ~ContextGuard() { libusb_exit(context); }
    } context_guard{context};
    // Before anything else of the context: the backend is chosen once.
    if (asked.usbdk) {
        if (const int rc = libusb_set_option(context, LIBUSB_OPTION_USE_USBDK); rc != 0)
            throw SetupError(ExitNotFound, usb::usbdk_failure(rc));
    }

    if (asked.direction == Direction::Check)
        return run_checks(context, asked, console);
    if (asked.direction == Direction::List)
        return list_devices(context, asked, console);
    if (asked.direction == Direction::Describe)
        return describe_device(context, asked, console);
    if (options.sweep)
        return sweep(context, asked, console, command_line, options.report_path);
    return measure_once(context, asked, console, picture, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    Console::set_up();
    StopSignal::install();
    Console console;

    const ParsedCommandLine parsed =
        parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
    case ParsedCommandLine::Action::Help:
        console.out(help_text());
        return ExitOk;
    case ParsedCommandLine::Action::Version:
        console.out(std::string("pipegauge ") + PIPEGAUGE_VERSION);
        return ExitOk;
    case ParsedCommandLine::Action::Error:
        console.error(parsed.error);
        std::fprintf(stderr, "%s\n", usage_line().c_str());
        return ExitUsage;
    case ParsedCommandLine::Action::Run:
        break;
    }

    Options options = parsed.options;
    if (const auto error = apply_device_variable(options, std::getenv(kDeviceVariable))) {
        console.error(*error);
        return ExitUsage;
    }
    // A picture that cannot be written is known before the run, not after it;
    // a run that never starts leaves no file of ours behind.
    std::optional<RunPicture> picture;
    bool made_picture_file = false;
    const std::string command_line = shell_words(std::vector<std::string>(argv, argv + argc));
    if (options.report_path) {
        made_picture_file = !std::ifstream(*options.report_path).good();
        if (!std::ofstream(*options.report_path, std::ios::app)) {
            console.error("cannot write the picture to " + *options.report_path + ": " +
                          std::strerror(errno));
            return ExitUsage;
        }
        // A sweep draws a picture of its own, of every cell.
        if (!options.sweep) {
            picture.emplace(command_line,
                            options.direction == Direction::Latency ? "round trips/s" : "MB/s");
            picture->set_file(*options.report_path);
        }
    }
    const auto drop_picture_file = [&] {
        if (made_picture_file)
            std::remove(options.report_path->c_str());
    };
    try {
        const ExitCode code =
            measure(options, console, picture ? &*picture : nullptr, command_line);
        // A run writes its picture before its summary; one that ended before
        // it got that far has its picture written here.
        if (picture && !picture->written_or_tried()) {
            picture->conclude(code);
            if (const auto problem = picture->write_file()) {
                console.error(*problem);
                return code == ExitOk ? ExitTransferFailed : code;
            }
        }
        return code;
    } catch (const SetupError& error) {
        drop_picture_file();
        console.error(error.what());
        return error.code();
    } catch (const std::exception& error) {
        drop_picture_file();
        console.error(error.what());
        return ExitTransferFailed;
    }
}
