// pipegauge: measures how fast data moves to or from one USB endpoint.
// See README.md for the command line, the output and the exit statuses.
#include "pipegauge/console.h"
#include "pipegauge/exitcode.h"
#include "pipegauge/gaugerun.h"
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
#include <string>
#include <vector>

#ifndef PIPEGAUGE_VERSION
#define PIPEGAUGE_VERSION "0.0.0"
#endif

using namespace pipegauge;

namespace {

std::string ids_text(uint16_t vendor_id, uint16_t product_id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor_id, product_id);
    return text;
}

std::string device_name(const Options& options, const usb::DeviceRef& device) {
    return ids_text(options.vendor_id, options.product_id) + " (bus " +
           std::to_string(device.bus()) + ", address " + std::to_string(device.address()) + ")";
}

std::string endpoint_text(uint8_t endpoint) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(endpoint));
    return text;
}

// The device with the wanted IDs: the one at the asked bus and address, or,
// when none is asked, the first by bus and address so that repeated runs pick
// the same one.
usb::DeviceRef choose_device(libusb_context* context, const Options& options, Console& console) {
    std::vector<usb::DeviceRef> matches;
    try {
        matches = usb::find_devices(context, options.vendor_id, options.product_id);
    } catch (const usb::UsbError& error) {
        throw SetupError(ExitNotFound, std::string("cannot list USB devices: ") + error.what());
    }
    const std::string ids = ids_text(options.vendor_id, options.product_id);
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
    if (matches.empty())
        throw SetupError(ExitNotFound, "device " + ids + " not found (is it plugged in?)");
    if (matches.size() > 1)
        console.error(std::to_string(matches.size()) + " devices match; using the first, " +
                      device_name(options, matches.front()));
    return std::move(matches.front());
}

usb::EndpointInfo find_endpoint(libusb_device* device, const Options& options) {
    const usb::EndpointSearch search = usb::find_endpoint(device, options.endpoint);
    if (search.found)
        return *search.found;
    std::string message = "endpoint " + endpoint_text(options.endpoint) +
                          " not found in any configuration of " +
                          ids_text(options.vendor_id, options.product_id);
    if (search.unreadable_configurations > 0)
        message += " (" + std::to_string(search.unreadable_configurations) +
                   " configuration descriptor(s) could not be read)";
    throw SetupError(ExitNotFound, message);
}

// Refuses what cannot be measured: the wrong direction, control endpoints, and
// settings where the endpoint has no bandwidth.
void check_endpoint(const Options& options, const usb::EndpointInfo& endpoint) {
    const std::string name = endpoint_text(endpoint.address);
    if (options.direction == Direction::Write && endpoint.is_in())
        throw SetupError(ExitNotFound,
                         "endpoint " + name + " is an IN endpoint: it can be read, not written");
    if (options.direction == Direction::Read && !endpoint.is_in())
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
    const std::string interface_text =
        "interface " + std::to_string(location.interface_number) + " of " + name;
    const std::string configuration_text =
        "configuration " + std::to_string(location.configuration) + " of " + name;
    std::string what;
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
    if (error.code() == LIBUSB_ERROR_ACCESS)
        return SetupError(ExitNoAccess, "permission denied: " + what + "; " + usb::kAccessHint);
    if (error.code() == LIBUSB_ERROR_NO_DEVICE)
        return SetupError(ExitNotFound, what + ": the device has gone away");
    return SetupError(ExitNoAccess, what + ": " + error.what());
}

EndpointKind kind_of(usb::TransferType type) {
    if (type == usb::TransferType::Interrupt)
        return EndpointKind::Interrupt;
    if (type == usb::TransferType::Isochronous)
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

    const usb::DeviceRef device = choose_device(context, options, console);
    const std::string name = device_name(options, device);
    const usb::EndpointInfo endpoint = find_endpoint(device.get(), options);
    check_endpoint(options, endpoint);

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
        if (iso_size > 0)
            max_packet_size = static_cast<unsigned>(iso_size);
    }
    const TransferPlan plan = plan_transfers(options, kind_of(endpoint.type), max_packet_size);
    for (const std::string& note : plan.notes)
        console.error("note: " + note);
    if (const auto problem = usbfs_limit_problem(plan, options.depth, read_usbfs_limit_mb()))
        throw SetupError(ExitUsage, *problem);

    RunDescription description;
    description.vendor_id = options.vendor_id;
    description.product_id = options.product_id;
    description.bus = device.bus();
    description.address = device.address();
    description.endpoint = endpoint.address;
    description.direction = options.direction;
    description.transfer_type = usb::transfer_type_name(endpoint.type);
    description.speed = usb::speed_name(libusb_get_device_speed(device.get()));
    description.max_packet_size = max_packet_size;
    description.transfer_size = plan.transfer_size;
    description.iso_packets = plan.iso_packets;
    description.depth = options.depth;
    description.seconds = options.seconds;

    const StreamPattern pattern(options.pattern, plan.transfer_size);
    EngineSettings settings;
    settings.handle = open->get();
    settings.endpoint = endpoint.address;
    settings.transfer_type = static_cast<uint8_t>(endpoint.type);
    settings.transfer_size = plan.transfer_size;
    settings.iso_packets = plan.iso_packets;
    settings.iso_packet_size = plan.iso_packet_size;
    settings.depth = options.depth;
    settings.direction = options.direction;
    settings.pattern = &pattern;
    settings.verify = options.verify;

    const Report report(options.json);
    std::optional<TransferEngine> engine;
    try {
        engine.emplace(context, settings);
    } catch (const std::bad_alloc&) {
        throw SetupError(ExitUsage, "not enough memory for " + std::to_string(options.depth) +
                                        " transfers of " + std::to_string(plan.transfer_size) +
                                        " bytes; use a smaller --size or --depth");
    }
    GaugeRun run(*engine, console, report, description);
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

    Options options = parsed.options;
    if (const auto error = apply_device_variable(options, std::getenv(kDeviceVariable))) {
        console.error(*error);
        return ExitUsage;
    }
    try {
        return measure(options, console);
    } catch (const SetupError& error) {
        console.error(error.what());
        return error.code();
    } catch (const std::exception& error) {
        console.error(error.what());
        return ExitTransferFailed;
    }
}
