// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge: measures how fast data moves to or from one USB endpoint.
// See README.md for the command line, the output and the exit statuses.
#include "pipegauge/console.h"
#include "pipegauge/exitcode.h"
#include "pipegauge/gaugerun.h"
#include "pipegauge/loopengine.h"
#include "pipegauge/looprun.h"
#include "pipegauge/options.h"
#include "pipegauge/report.h"
#include "pipegauge/setuperror.h"
#include "pipegauge/stopsignal.h"
#include "pipegauge/transferengine.h"
#include "pipegauge/transferplan.h"

#include "usb/claimedinterface.h"
#include "usb/descriptors.h"
#include "usb/devicelist.h"
#include "usb/usberror.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifndef PIPEGAUGE_VERSION
// Fallback for a build that defines no version of its own. The version action in main() prints it
// after the program's name.
#define PIPEGAUGE_VERSION "0.0.0"
#endif

using namespace pipegauge;

namespace {

// Four hex digits are the minimum per ID and the most a uint16_t needs, so the text is nine
// characters plus the terminator and fits the buffer: 0x4b4 and 0xf1 give "04b4:00f1".
std::string ids_text(uint16_t vendor_id, uint16_t product_id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor_id, product_id);
    return text;
}

// The IDs come from the options, not the device: choose_device() only hands out devices found by
// those IDs, so they agree. Bus and address tell apart two devices of the same kind.
std::string device_name(const Options& options, const usb::DeviceRef& device) {
    return ids_text(options.vendor_id, options.product_id) + " (bus " +
           std::to_string(device.bus()) + ", address " + std::to_string(device.address()) + ")";
}

// The device with the wanted IDs: the one at the asked bus and address, or,
// when none is asked, the first by bus and address so that repeated runs pick
// the same one.
usb::DeviceRef choose_device(libusb_context* context, const Options& options, Console& console) {
    std::vector<usb::DeviceRef> matches;
    try {
        // A failed listing becomes a SetupError so that it reaches main() with ExitNotFound, not
        // with the status the general handler gives.
        matches = usb::find_devices(context, options.vendor_id, options.product_id);
    } catch (const usb::UsbError& error) {
        throw SetupError(ExitNotFound, std::string("cannot list USB devices: ") + error.what());
    }
    const std::string ids = ids_text(options.vendor_id, options.product_id);
    // An asked place is binding. A device with the right IDs at another address is not taken
    // instead, since that could measure the wrong board.
    if (options.place) {
        for (usb::DeviceRef& device : matches) {
            if (device.bus() == options.place->bus && device.address() == options.place->address)
                return std::move(device);
        }
        throw SetupError(ExitNotFound, "device " + ids + " not found at bus " +
                                           std::to_string(options.place->bus) + ", address " +
                                           std::to_string(options.place->address) + " (" +
                                           options.place->source + ")");
    }
    // Besides giving the message, this check is what makes the front() calls below valid: front()
    // on an empty vector is undefined.
    if (matches.empty())
        throw SetupError(ExitNotFound, "device " + ids + " not found (is it plugged in?)");
    // More than one match is only a notice, and the run goes on. It has to be printed before the
    // front element is moved from, because device_name() reads its bus and address.
    if (matches.size() > 1)
        console.error(std::to_string(matches.size()) + " devices match; using the first, " +
                      device_name(options, matches.front()));
    return std::move(matches.front());
}

usb::EndpointInfo find_endpoint(libusb_device* device, const Options& options, uint8_t address) {
    // The search covers the device's configurations, not just the active one. The location that
    // comes with the result later tells the claim which configuration, interface and setting to
    // select.
    const usb::EndpointSearch search = usb::find_endpoint(device, address);
    if (search.found)
        return *search.found;
    std::string message = "endpoint " + usb::endpoint_name(address) +
                          " not found in any configuration of " +
                          ids_text(options.vendor_id, options.product_id);
    // With unreadable configurations the endpoint may exist after all, so the message gives their
    // number instead of leaving a flat "not found".
    if (search.unreadable_configurations > 0)
        message += " (" + std::to_string(search.unreadable_configurations) +
                   " configuration descriptor(s) could not be read)";
    throw SetupError(ExitNotFound, message);
}

// Refuses what cannot be measured: the wrong direction, control endpoints, and
// settings where the endpoint has no bandwidth.
void check_endpoint(Direction direction, const usb::EndpointInfo& endpoint) {
    const std::string name = usb::endpoint_name(endpoint.address);
    // Write and Loop both come through here, since the main endpoint of a loop is its OUT side.
    // measure_loop() calls again with Direction::Read for the IN side.
    if (direction != Direction::Read && endpoint.is_in())
        throw SetupError(ExitNotFound,
                         "endpoint " + name + " is an IN endpoint: it can be read, not written");
    if (direction == Direction::Read && !endpoint.is_in())
        throw SetupError(ExitNotFound,
                         "endpoint " + name + " is an OUT endpoint: it can be written, not read");
    if (endpoint.type == usb::TransferType::Control)
        throw SetupError(ExitNotFound, "endpoint " + name + " is a control endpoint");
    if (endpoint.payload_per_interval == 0)
        throw SetupError(ExitNotFound, "endpoint " + name + " has a max packet size of 0");
}

// The line and exit status for a device that could not be opened or claimed.
SetupError claim_failure(const usb::ClaimError& error, const usb::EndpointLocation& location,
                         const std::string& name) {
    // Both texts are built up front because several steps share them. The location must be that of
    // the endpoint being claimed when the error came, or the message names the wrong interface.
    const std::string interface_text =
        "interface " + std::to_string(location.interface_number) + " of " + name;
    const std::string configuration_text =
        "configuration " + std::to_string(location.configuration) + " of " + name;
    std::string what;
    // Each case only words the step that failed. Busy returns at once for selecting a
    // configuration and for claiming, where it means another holder; a busy code from any other
    // step falls through to the general line at the end.
    switch (error.step()) {
    case usb::ClaimStep::Open:
        what = "cannot open " + name;
        break;
    case usb::ClaimStep::ReadConfiguration:
        what = "cannot read the active configuration of " + name;
        break;
    case usb::ClaimStep::SetConfiguration:
        if (error.code() == LIBUSB_ERROR_BUSY)
            return SetupError(ExitNoAccess, "cannot select " + configuration_text +
                                                ": another program or driver uses the device");
        what = "cannot select " + configuration_text;
        break;
    case usb::ClaimStep::Claim:
        if (error.code() == LIBUSB_ERROR_BUSY)
            return SetupError(ExitNoAccess,
                              interface_text + " is busy: another program or driver holds it");
        what = "cannot claim " + interface_text;
        break;
    case usb::ClaimStep::SelectAltSetting:
        what = "cannot select alternate setting " + std::to_string(location.alt_setting) + " of " +
               interface_text;
        break;
    }
    // Refused access and a vanished device read the same at every step, so they are handled once,
    // after the wording. With LIBUSB_ERROR_ACCESS at the claim, the line starts "permission
    // denied: cannot claim interface 0 of ..." and ends with the access hint. Only a vanished
    // device gets ExitNotFound.
    if (error.code() == LIBUSB_ERROR_ACCESS)
        return SetupError(ExitNoAccess, "permission denied: " + what + "; " + usb::kAccessHint);
    if (error.code() == LIBUSB_ERROR_NO_DEVICE)
        return SetupError(ExitNotFound, what + ": the device has gone away");
    return SetupError(ExitNoAccess, what + ": " + error.what());
}

// SIGINT and SIGTERM end the set-up too (emptying stale data, allocating
// buffers): between its steps, before anything of the run.
void stop_if_asked() {
    // The stop travels as a SetupError with ExitOk: the exception unwinds the claims, the handle
    // and the libusb context on its way to main(), which prints the text and still returns
    // success.
    if (StopSignal::requested())
        throw SetupError(ExitOk, "stopped by signal before the run started");
}

// Whatever is neither interrupt nor isochronous counts as bulk. That holds because
// check_endpoint() has refused control endpoints before either caller gets here.
EndpointKind kind_of(usb::TransferType type) {
    if (type == usb::TransferType::Interrupt)
        return EndpointKind::Interrupt;
    if (type == usb::TransferType::Isochronous)
        return EndpointKind::Isochronous;
    return EndpointKind::Bulk;
}

uint64_t seed_of(const Options& options) {
    // The test is whether a seed was given, not its value, so a given 0 is used as it is.
    if (options.seed)
        return *options.seed;
    // Small enough to type back in with --seed.
    return std::random_device{}();
}

// What every run prints about the device and the queue; each mode adds its own.
RunDescription describe_run(const Options& options, const usb::DeviceRef& device,
                            Direction direction, uint8_t endpoint) {
    // The transfer type, packet size, transfer size and pattern stay unset here, because they
    // depend on the plan. The callers must fill them in before the description reaches a run.
    RunDescription description;
    description.vendor_id = options.vendor_id;
    description.product_id = options.product_id;
    description.bus = device.bus();
    description.address = device.address();
    description.endpoint = endpoint;
    description.direction = direction;
    description.speed = usb::speed_name(libusb_get_device_speed(device.get()));
    description.depth = options.depth;
    description.seconds = options.seconds;
    return description;
}

// The data pattern, sized for the largest transfer, and its name and seed in
// the description.
StreamPattern make_pattern(const Options& options, size_t largest_transfer, unsigned packet_size,
                           RunDescription& description) {
    // The seed is drawn once and kept. A second seed_of() call without a given seed would draw
    // another number, and the reported seed would no longer reproduce the data sent.
    const uint64_t seed = seed_of(options);
    StreamPattern pattern(options.pattern, largest_transfer, seed, packet_size);
    description.pattern = pattern.name();
    // Only the random pattern reports its seed; for the others the field stays as it was.
    if (options.pattern == PatternKind::Random)
        description.seed = seed;
    return pattern;
}

// Builds the engine; buffers the machine cannot hold are one line, not a crash.
template <class Engine, class Settings>
void make_engine(std::optional<Engine>& engine, libusb_context* context, const Settings& settings,
                 const std::string& transfers) {
    try {
        // The engine is built in place, so it need not be movable. If its constructor throws, the
        // optional stays empty and the SetupError keeps the caller from dereferencing it.
        // Exceptions other than bad_alloc pass through unchanged.
        engine.emplace(context, settings);
    } catch (const std::bad_alloc&) {
        throw SetupError(ExitUsage, "not enough memory for " + transfers +
                                        "; use a smaller --size or --depth");
    }
}

// The IN endpoint a loop reads: the one asked for, or the IN endpoint of the
// same number on the same interface, as loopback firmware pairs them; failing
// that, the only IN endpoint of the same type in the OUT endpoint's setting.
std::pair<usb::EndpointInfo, bool> loop_in_endpoint(libusb_device* device, const Options& options,
                                                    const usb::EndpointInfo& out) {
    // The flag in the pair says whether the endpoint was picked by default, and ends up in the
    // run's description. An endpoint that was named is not held to the same interface as the OUT
    // one.
    if (options.in_endpoint)
        return {find_endpoint(device, options, *options.in_endpoint), false};
    const auto same_place = [&](const usb::EndpointInfo& in) {
        return in.location.configuration == out.location.configuration &&
               in.location.interface_number == out.location.interface_number;
    };
    // The direction is the top bit of an endpoint address, so OUT 0x02 has its twin at 0x02 | 0x80
    // = 0x82.
    const uint8_t twin = static_cast<uint8_t>(out.address | LIBUSB_ENDPOINT_IN);
    const usb::EndpointSearch search = usb::find_endpoint(device, twin);
    // Neither the alternate setting nor the type is compared here. measure_loop() refuses a twin
    // in another setting of the interface, and an isochronous one.
    if (search.found && same_place(*search.found))
        return {*search.found, true};
    std::vector<usb::EndpointInfo> candidates;
    try {
        usb::for_each_endpoint(device, [&](const usb::EndpointInfo& in) {
            if (in.is_in() && in.type == out.type && same_place(in) &&
                in.location.alt_setting == out.location.alt_setting)
                candidates.push_back(in);
        });
    } catch (const usb::UsbError&) {
        // The endpoints seen before the unreadable configuration still count.
    }
    // Only a single candidate is unambiguous. With two, the choice would be a guess, so the
    // message says "2 on its interface" and asks for --in.
    if (candidates.size() == 1)
        return {candidates.front(), true};
    throw SetupError(ExitNotFound,
                     "no IN endpoint pairs with " + usb::endpoint_name(out.address) + " (" +
                         (candidates.empty()
                              ? std::string("none of its type on its interface")
                              : std::to_string(candidates.size()) + " on its interface") +
                         "); name the one the data comes back on with --in");
}

ExitCode measure_loop(libusb_context* context, const Options& options, Console& console,
                      const usb::DeviceRef& device, const usb::EndpointInfo& out) {
    const std::string name = device_name(options, device);
    const auto [in, in_default] = loop_in_endpoint(device.get(), options, out);
    if (!in.is_in())
        throw SetupError(ExitNotFound, "endpoint " + usb::endpoint_name(in.address) +
                                           " is an OUT endpoint: it can be written, not read");
    // The IN endpoint has not been through measure()'s checks, which saw only the OUT one. This
    // catches a control endpoint or one with a packet size of 0.
    check_endpoint(Direction::Read, in);
    for (const usb::EndpointInfo* endpoint : {&out, &in}) {
        if (endpoint->type == usb::TransferType::Isochronous)
            throw SetupError(ExitNotFound,
                             "endpoint " + usb::endpoint_name(endpoint->address) +
                                 " is isochronous: a loop needs bulk or interrupt endpoints, "
                                 "whose data is not dropped when late");
    }
    const bool shared_interface = in.location.configuration == out.location.configuration &&
                                  in.location.interface_number == out.location.interface_number;
    // An interface has one alternate setting active at a time, so endpoints in two settings of it
    // could never both carry data.
    if (shared_interface && in.location.alt_setting != out.location.alt_setting)
        throw SetupError(ExitNotFound, "endpoints " + usb::endpoint_name(out.address) + " and " +
                                           usb::endpoint_name(in.address) +
                                           " are in different settings of one interface");
    // A device likewise has one active configuration at a time. Past this point the endpoints
    // differ in interface at most.
    if (in.location.configuration != out.location.configuration)
        throw SetupError(ExitNotFound, "endpoints " + usb::endpoint_name(out.address) + " and " +
                                           usb::endpoint_name(in.address) +
                                           " are in different configurations");

    // Order matters: locals are destroyed in reverse, so both claims go before the open device
    // they were made on, and the engine declared further down goes before all three.
    std::optional<usb::OpenDevice> open;
    std::optional<usb::ClaimedInterface> claimed_out;
    std::optional<usb::ClaimedInterface> claimed_in;
    // Remembers whose claim is under way, so that the handler can name the right interface. It
    // moves on to the IN endpoint only once the OUT claim has succeeded.
    const usb::EndpointLocation* claiming = &out.location;
    try {
        open.emplace(device.get());
        claimed_out.emplace(open->get(), out.location);
        // Both endpoints usually live on one interface, which is claimed once.
        claiming = &in.location;
        if (!shared_interface)
            claimed_in.emplace(open->get(), in.location);
    } catch (const usb::ClaimError& error) {
        throw claim_failure(error, *claiming, name);
    }

    // Each direction gets its own plan because the two endpoints can differ in packet size, and
    // with it in transfer size.
    const TransferPlan out_plan =
        plan_transfers(options, kind_of(out.type), out.payload_per_interval);
    const TransferPlan in_plan = plan_transfers(options, kind_of(in.type), in.payload_per_interval);
    for (const std::string& note : out_plan.notes)
        console.error("note: " + note);
    // The 2 stands for the two directions, each with its own queue of the given depth. The larger
    // transfer size is used for both, so with 16384 and 15360 bytes the check is made with 16384.
    if (const auto problem =
            memory_in_flight_problem(std::max(out_plan.transfer_size, in_plan.transfer_size),
                                     options.depth, 2, read_usbfs_limit_mb()))
        throw SetupError(ExitUsage, *problem);

    // Bytes an earlier run left in the device would come back first and look
    // like a mismatch at offset 0.
    constexpr uint64_t kStaleMaxBytes = uint64_t{1024} * 1024;
    // The two limits, 1048576 bytes and 2000 ms, are there for a device that keeps sending by
    // itself, which would otherwise never run empty.
    constexpr unsigned kStaleMaxMs = 2000;
    // This needs the claimed interface and must come before the engine has any transfers of its
    // own, or it would take bytes that belong to the run. The count goes into the description.
    const uint64_t stale =
        discard_stale_input(open->get(), in.address, static_cast<uint8_t>(in.type),
                            in_plan.transfer_size, kStaleMaxBytes, kStaleMaxMs);
    stop_if_asked();

    RunDescription description = describe_run(options, device, Direction::Loop, out.address);
    description.in_endpoint = in.address;
    description.in_endpoint_default = in_default;
    description.transfer_type = usb::transfer_type_name(out.type);
    description.max_packet_size = out.payload_per_interval;
    description.in_max_packet_size = in.payload_per_interval;
    description.transfer_size = out_plan.transfer_size;
    description.stale_bytes = stale;
    description.verify = options.verify;
    // One pattern serves both directions, hence the larger of the two sizes. The packet size it is
    // given is that of the OUT endpoint, which sends it.
    const StreamPattern pattern =
        make_pattern(options, std::max(out_plan.transfer_size, in_plan.transfer_size),
                     out.payload_per_interval, description);

    LoopSettings settings;
    settings.handle = open->get();
    settings.out_endpoint = out.address;
    settings.in_endpoint = in.address;
    settings.out_type = static_cast<uint8_t>(out.type);
    settings.in_type = static_cast<uint8_t>(in.type);
    settings.out_size = out_plan.transfer_size;
    settings.in_size = in_plan.transfer_size;
    settings.depth = options.depth;
    // The engine gets a plain pointer here and a plain handle above. Both owners are declared
    // before the engine and so outlive it; moving either below the engine would leave it with
    // dangling references during its destruction.
    settings.pattern = &pattern;
    settings.verify = options.verify;

    const Report report(options.json);
    std::optional<LoopEngine> engine;
    make_engine(engine, context, settings,
                std::to_string(options.depth) + " transfers of " +
                    std::to_string(out_plan.transfer_size) + " bytes each way");
    // Allocating a deep queue can take a while, so the signal is looked at once more. From here
    // on, stopping is up to the run itself.
    stop_if_asked();
    LoopRun run(*engine, console, report, description);
    return run.run();
}

// Takes a run from the options to its exit status: start libusb, choose the device, find and check
// the endpoint, claim it, plan the transfers, then build the engine and run it. Each step relies
// on the ones before, and a failing one throws, so nothing later is touched. A loop branches off
// before the claim, because it may have two interfaces to hold.
ExitCode measure(const Options& options, Console& console) {
    libusb_context* context = nullptr;
    // Thrown before the guard exists, so libusb_exit() is not called for a context that was never
    // made.
    if (const int rc = libusb_init(&context); rc != 0)
        throw SetupError(ExitNotFound, std::string("cannot start libusb: ") + libusb_strerror(rc));
    // Declared ahead of everything that uses the context, so it is destroyed last: libusb wants
    // its devices and handles released before libusb_exit(). It covers normal returns and
    // exceptions alike.
    struct ContextGuard {
        libusb_context* context;
        ~ContextGuard() { libusb_exit(context); }
    } context_guard{context};

    const usb::DeviceRef device = choose_device(context, options, console);
    const std::string name = device_name(options, device);
    const usb::EndpointInfo endpoint = find_endpoint(device.get(), options, options.endpoint);
    check_endpoint(options.direction, endpoint);
    stop_if_asked();
    if (options.direction == Direction::Loop)
        return measure_loop(context, options, console, device, endpoint);

    // As in measure_loop(), the claim is declared after the open device so that it is released
    // first.
    std::optional<usb::OpenDevice> open;
    std::optional<usb::ClaimedInterface> claimed;
    try {
        open.emplace(device.get());
        claimed.emplace(open->get(), endpoint.location);
    } catch (const usb::ClaimError& error) {
        throw claim_failure(error, endpoint.location, name);
    }

    unsigned max_packet_size = endpoint.payload_per_interval;
    if (endpoint.type == usb::TransferType::Isochronous) {
        // Knows SuperSpeed bursts, which the plain descriptor does not show.
        const int iso_size = libusb_get_max_iso_packet_size(device.get(), endpoint.address);
        // On failure libusb returns a negative code, such as -5 for an endpoint it does not find.
        // Converted to unsigned that would be an enormous packet size, so the descriptor's value
        // stands unless the answer is positive.
        if (iso_size > 0)
            max_packet_size = static_cast<unsigned>(iso_size);
    }
    // From here on the plan, the description and the pattern must all use max_packet_size, not the
    // endpoint's own field, which may be smaller for isochronous endpoints.
    const TransferPlan plan = plan_transfers(options, kind_of(endpoint.type), max_packet_size);
    for (const std::string& note : plan.notes)
        console.error("note: " + note);
    if (const auto problem =
            memory_in_flight_problem(plan.transfer_size, options.depth, 1, read_usbfs_limit_mb()))
        throw SetupError(ExitUsage, *problem);

    RunDescription description = describe_run(options, device, options.direction, endpoint.address);
    description.transfer_type = usb::transfer_type_name(endpoint.type);
    description.max_packet_size = max_packet_size;
    description.transfer_size = plan.transfer_size;
    description.iso_packets = plan.iso_packets;
    const StreamPattern pattern =
        make_pattern(options, plan.transfer_size, max_packet_size, description);

    EngineSettings settings;
    settings.handle = open->get();
    settings.endpoint = endpoint.address;
    settings.transfer_type = static_cast<uint8_t>(endpoint.type);
    settings.transfer_size = plan.transfer_size;
    settings.iso_packets = plan.iso_packets;
    settings.iso_packet_size = plan.iso_packet_size;
    settings.depth = options.depth;
    settings.direction = options.direction;
    // Only the address is stored, so the pattern has to stay in this scope until the run returns.
    settings.pattern = &pattern;
    settings.verify = options.verify;

    const Report report(options.json);
    std::optional<TransferEngine> engine;
    make_engine(engine, context, settings,
                std::to_string(options.depth) + " transfers of " +
                    std::to_string(plan.transfer_size) + " bytes");
    stop_if_asked();
    GaugeRun run(*engine, console, report, description);
    return run.run();
}

} // namespace

// Sets up the console and the signal handling first, so that a signal during the set-up is already
// noticed by stop_if_asked(). Failures below arrive as exceptions and are turned into one line and
// an exit status here.
int main(int argc, char** argv) {
    Console::set_up();
    StopSignal::install();
    Console console;

    const ParsedCommandLine parsed =
        parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    // Help, version and a bad command line return before libusb is started, so they work without a
    // device or access rights.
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

    // A copy, because the parsed result is const and the environment variable may still change the
    // options.
    Options options = parsed.options;
    if (const auto error = apply_device_variable(options, std::getenv(kDeviceVariable))) {
        console.error(*error);
        return ExitUsage;
    }
    try {
        return measure(options, console);
    } catch (const SetupError& error) {
        console.error(error.what());
        // A SetupError carries its own status, which is ExitOk after a stop by signal. Other
        // exceptions have none and get ExitTransferFailed.
        return error.code();
    } catch (const std::exception& error) {
        console.error(error.what());
        return ExitTransferFailed;
    }
}
