// pipegauge: measures how fast data moves to or from one USB endpoint.
// See README.md for the command line, the output and the exit statuses.
#include "console.h"
#include "devicefinder.h"
#include "devicesession.h"
#include "exitcode.h"
#include "gaugerun.h"
#include "options.h"
#include "report.h"
#include "setuperror.h"
#include "stopsignal.h"
#include "transferengine.h"
#include "transferplan.h"

#include <libusb.h>

#include <cstdio>
#include <string>
#include <vector>

#ifndef PIPEGAUGE_VERSION
#define PIPEGAUGE_VERSION "0.0.0"
#endif

using namespace pipegauge;

namespace {

std::string speed_name(libusb_device* device) {
    switch (libusb_get_device_speed(device)) {
    case LIBUSB_SPEED_LOW:
        return "low";
    case LIBUSB_SPEED_FULL:
        return "full";
    case LIBUSB_SPEED_HIGH:
        return "high";
    case LIBUSB_SPEED_SUPER:
        return "super";
    case LIBUSB_SPEED_SUPER_PLUS:
        return "super+";
    default:
        return "unknown";
    }
}

std::string device_name(const Options& options, const ChosenDevice& chosen) {
    char text[64];
    std::snprintf(text, sizeof text, "%04x:%04x (bus %u, address %u)", options.vendor_id,
                  options.product_id, static_cast<unsigned>(chosen.bus),
                  static_cast<unsigned>(chosen.address));
    return text;
}

std::string endpoint_text(uint8_t endpoint) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(endpoint));
    return text;
}

// Refuses what cannot be measured: the wrong direction, control endpoints, and
// settings where the endpoint has no bandwidth.
void check_endpoint(const Options& options, const EndpointLocation& location) {
    const bool is_in = (location.address & LIBUSB_ENDPOINT_IN) != 0;
    const std::string name = endpoint_text(location.address);
    if (options.direction == Direction::Write && is_in)
        throw SetupError(ExitNotFound,
                         "endpoint " + name + " is an IN endpoint: it can be read, not written");
    if (options.direction == Direction::Read && !is_in)
        throw SetupError(ExitNotFound,
                         "endpoint " + name + " is an OUT endpoint: it can be written, not read");
    if (location.transfer_type == LIBUSB_TRANSFER_TYPE_CONTROL)
        throw SetupError(ExitNotFound, "endpoint " + name + " is a control endpoint");
    if (location.max_packet_size == 0)
        throw SetupError(ExitNotFound, "endpoint " + name + " has a max packet size of 0");
}

EndpointKind kind_of(uint8_t transfer_type) {
    if (transfer_type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
        return EndpointKind::Interrupt;
    if (transfer_type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS)
        return EndpointKind::Isochronous;
    return EndpointKind::Bulk;
}

ExitCode measure(const Options& options, Console& console) {
    libusb_context* context = nullptr;
    if (const int rc = libusb_init(&context); rc != 0)
        throw SetupError(ExitNotFound, std::string("cannot start libusb: ") + libusb_strerror(rc));
    struct ContextGuard {
        libusb_context* context;
        ~ContextGuard() { libusb_exit(context); }
    } context_guard{context};

    ChosenDevice chosen = DeviceFinder::find_device(context, options.vendor_id, options.product_id);
    struct DeviceGuard {
        ChosenDevice& chosen;
        ~DeviceGuard() { DeviceFinder::release(chosen); }
    } device_guard{chosen};
    const std::string name = device_name(options, chosen);
    if (chosen.matches > 1)
        console.error(std::to_string(chosen.matches) + " devices match; using the first, " + name);

    const EndpointLocation location = DeviceFinder::find_endpoint(chosen.device, options.endpoint);
    check_endpoint(options, location);
    DeviceSession session(chosen.device, location, name);

    unsigned max_packet_size = location.max_packet_size;
    if (location.transfer_type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
        // Knows SuperSpeed bursts, which the plain descriptor does not show.
        const int iso_size = libusb_get_max_iso_packet_size(chosen.device, location.address);
        if (iso_size > 0)
            max_packet_size = static_cast<unsigned>(iso_size);
    }
    const TransferPlan plan =
        plan_transfers(options, kind_of(location.transfer_type), max_packet_size);
    for (const std::string& note : plan.notes)
        console.error("note: " + note);

    RunDescription description;
    description.vendor_id = options.vendor_id;
    description.product_id = options.product_id;
    description.bus = chosen.bus;
    description.address = chosen.address;
    description.endpoint = location.address;
    description.direction = options.direction;
    description.transfer_type = DeviceFinder::type_name(location.transfer_type);
    description.speed = speed_name(chosen.device);
    description.max_packet_size = max_packet_size;
    description.transfer_size = plan.transfer_size;
    description.iso_packets = plan.iso_packets;
    description.depth = options.depth;
    description.seconds = options.seconds;

    const StreamPattern pattern(options.pattern, plan.transfer_size);
    EngineSettings settings;
    settings.handle = session.handle();
    settings.endpoint = location.address;
    settings.transfer_type = location.transfer_type;
    settings.transfer_size = plan.transfer_size;
    settings.iso_packets = plan.iso_packets;
    settings.iso_packet_size = plan.iso_packet_size;
    settings.depth = options.depth;
    settings.direction = options.direction;
    settings.pattern = &pattern;
    settings.verify = options.verify;

    const Report report(options.json);
    TransferEngine engine(context, settings);
    GaugeRun run(engine, console, report, description);
    return run.run();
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

    try {
        return measure(parsed.options, console);
    } catch (const SetupError& error) {
        console.error(error.what());
        return error.code();
    } catch (const std::exception& error) {
        console.error(error.what());
        return ExitTransferFailed;
    }
}
