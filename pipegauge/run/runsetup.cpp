// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/run/runsetup.h"

#include "pipegauge/base/exitcode.h"
#include "pipegauge/base/setuperror.h"
#include "pipegauge/base/stopsignal.h"
#include "pipegauge/base/textformat.h"
#include "pipegauge/engine/transferplan.h"
#include "pipegauge/results/outcomewords.h"
#include "usb/usberror.h"
#include "usb/usbstack.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace pipegauge {

namespace {

// Takes a run from the user's settings to claimed endpoints and a sized transfer queue.
// choose_device picks the device, find_run_endpoints settles the endpoints from its descriptors,
// ClaimedEndpoints opens the device and claims their interfaces, and queue_for then needs the open
// handle. ClaimedConfiguration is the other way in: it claims the interfaces of the active
// configuration and collects their bulk and interrupt endpoints. What cannot be used or measured
// is refused by throwing a SetupError, which carries the exit status along with the line to show.
usb::EndpointInfo find_endpoint(libusb_device* device, const RunSettings& settings,
                                uint8_t address) {
    const usb::EndpointSearch search = usb::find_endpoint(device, address);
    if (search.found)
        return *search.found;
    std::string message = "endpoint " + usb::endpoint_name(address) +
                          " not found in any configuration of " +
                          ids_text(settings.vendor_id, settings.product_id);
    // The endpoint may sit in a configuration that could not be read, so the line counts those: a
    // bare "not found" would claim more than the search has shown.
    if (search.unreadable_configurations > 0)
        message += " (" + std::to_string(search.unreadable_configurations) +
                   " configuration descriptor(s) could not be read)";
    throw SetupError(ExitNotFound, message);
}

// Refuses what cannot be measured: the wrong direction, control endpoints, and
// settings where the endpoint has no bandwidth.
void check_endpoint(Direction direction, const usb::EndpointInfo& endpoint) {
    const std::string name = usb::endpoint_name(endpoint.address);
    // Loop and Latency are held to the same rule as a write, because their first endpoint is the
    // OUT one. find_run_endpoints checks their IN endpoint in a second call, with Direction::Read.
    if (direction != Direction::Read && endpoint.is_in())
        throw SetupError(ExitNotFound,
                         "endpoint " + name + " is an IN endpoint: it can be read, not written");
    if (direction == Direction::Read && !endpoint.is_in())
        throw SetupError(ExitNotFound,
                         "endpoint " + name + " is an OUT endpoint: it can be written, not read");
    if (endpoint.type == usb::TransferType::Control)
        throw SetupError(ExitNotFound, "endpoint " + name + " is a control endpoint");
    // Isochronous interfaces usually have such a setting as their default, so that they reserve no
    // bandwidth while idle.
    if (endpoint.payload_per_interval == 0)
        throw SetupError(ExitNotFound, "endpoint " + name + " has a max packet size of 0");
}

// The line and exit status for a device that could not be opened or claimed.
SetupError claim_failure(const usb::ClaimError& error, const usb::EndpointLocation& location,
                         const std::string& name, usb::UsbStack stack) {
    const std::string interface_text =
        "interface " + std::to_string(location.interface_number) + " of " + name;
    const std::string configuration_text =
        "configuration " + std::to_string(location.configuration) + " of " + name;
    // The steps only say what failed, and the reason is added after the switch. A busy device or
    // interface is the exception: its line is complete and returns at once.
    std::string what;
    switch (error.step()) {
    case usb::ClaimStep::Open:
        what = "cannot open " + name;
        break;
    case usb::ClaimStep::ReadConfiguration:
        what = "cannot read the active configuration of " + name;
        break;
    case usb::ClaimStep::SetConfiguration:
        // libusb reports BUSY here when interfaces of the device are claimed, as the configuration
        // cannot change underneath them.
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
    // Advice for the USB stack in use comes before the general lines: an access error that has
    // such advice would otherwise get only the permission hint.
    if (const std::optional<std::string> advice =
            usb::claim_advice(stack, error.step(), error.code()))
        return SetupError(ExitNoAccess, what + ": " + *advice);
    if (error.code() == LIBUSB_ERROR_ACCESS)
        return SetupError(ExitNoAccess, "permission denied: " + what + "; " + usb::kAccessHint);
    // The one case here that exits with ExitNotFound: the device itself is missing, not the right
    // to use it.
    if (error.code() == LIBUSB_ERROR_NO_DEVICE)
        return SetupError(ExitNotFound, what + ": the device has gone away");
    return SetupError(ExitNoAccess, what + ": " + error.what());
}

// The endpoints of the other direction that `endpoint` may be looped with, as
// loopback firmware pairs them: the one of the same number on the same
// interface; failing that, every one of the same type in its setting.
std::vector<usb::EndpointInfo> loop_candidates(libusb_device* device,
                                               const usb::EndpointInfo& endpoint) {
    // Leaves the alternate setting out on purpose: an endpoint of the same number in another
    // setting still counts as the pair, and for a loop find_run_endpoints then refuses the two by
    // name.
    const auto same_place = [&](const usb::EndpointInfo& other) {
        return other.location.configuration == endpoint.location.configuration &&
               other.location.interface_number == endpoint.location.interface_number;
    };
    // Flips the direction bit, 0x80, and keeps the endpoint number: 0x02 gives 0x82, and 0x82
    // gives 0x02.
    const auto twin = static_cast<uint8_t>(endpoint.address ^ LIBUSB_ENDPOINT_IN);
    const usb::EndpointSearch search = usb::find_endpoint(device, twin);
    // The type is not compared here, so an endpoint of the same number wins even if its type
    // differs. The search by type below runs only when there is no such endpoint on the interface.
    if (search.found && same_place(*search.found))
        return {*search.found};
    std::vector<usb::EndpointInfo> candidates;
    try {
        usb::for_each_endpoint(device, [&](const usb::EndpointInfo& other) {
            // Here the setting has to match as well: an interface has one active setting at a
            // time, so an endpoint from another one could not run alongside `endpoint`.
            if (other.is_in() != endpoint.is_in() && other.type == endpoint.type &&
                same_place(other) && other.location.alt_setting == endpoint.location.alt_setting)
                candidates.push_back(other);
        });
    } catch (const usb::UsbError&) {
        // The endpoints seen before the unreadable configuration still count.
    }
    return candidates;
}

// The IN endpoint a loop reads: the one asked for, or the one it pairs with.
std::pair<usb::EndpointInfo, bool>
loop_in_endpoint(libusb_device* device, const RunSettings& settings, const usb::EndpointInfo& out) {
    // The flag in the result says whether the endpoint was chosen here (true) or named by the user
    // (false). A named one is taken whether or not it pairs with `out`; the caller checks that it
    // is an IN endpoint.
    if (settings.in_endpoint)
        return {find_endpoint(device, settings, *settings.in_endpoint), false};
    const std::vector<usb::EndpointInfo> candidates = loop_candidates(device, out);
    // Only a single candidate is taken. With two, a guess could read an endpoint on which the data
    // never comes back, so the line says "(2 on its interface)" and asks for --in.
    if (candidates.size() == 1)
        return {candidates.front(), true};
    throw SetupError(ExitNotFound,
                     "no IN endpoint pairs with " + usb::endpoint_name(out.address) + " (" +
                         (candidates.empty()
                              ? std::string("none of its type on its interface")
                              : std::to_string(candidates.size()) + " on its interface") +
                         "); name the one the data comes back on with --in");
}

} // namespace

std::string device_name(const RunSettings& settings, const usb::DeviceRef& device) {
    return device_text(settings.vendor_id, settings.product_id, device.bus(), device.address());
}

usb::UsbStack stack_of(const RunSettings& settings) {
    return usb::running_stack(settings.usbdk);
}

// A place in the settings has to match in both bus and address, and there is no falling back to
// another device with the same ids. Without a place the first match is used. Having no match is an
// error either way.
usb::DeviceRef choose_device(libusb_context* context, const RunSettings& settings,
                             Console& console) {
    std::vector<usb::DeviceRef> matches;
    try {
        matches = usb::find_devices(context, settings.vendor_id, settings.product_id);
    } catch (const usb::UsbError& error) {
        throw SetupError(ExitNotFound, std::string("cannot list USB devices: ") + error.what());
    }
    const std::string ids = ids_text(settings.vendor_id, settings.product_id);
    if (settings.place) {
        for (usb::DeviceRef& device : matches) {
            // `device` is a reference into `matches`, so without std::move the return would copy
            // it.
            if (device.bus() == settings.place->bus && device.address() == settings.place->address)
                return std::move(device);
        }
        throw SetupError(ExitNotFound, "device " + ids + " not found at bus " +
                                           std::to_string(settings.place->bus) + ", address " +
                                           std::to_string(settings.place->address) + " (" +
                                           settings.place->source + ")");
    }
    if (matches.empty())
        throw SetupError(ExitNotFound, "device " + ids + " not found (is it plugged in?)");
    // Several boards with the same ids are no reason to refuse: the run takes the first and says
    // which one it is. The line has to be written before matches.front() is moved from.
    if (matches.size() > 1)
        console.error(std::to_string(matches.size()) + " devices match; using the first, " +
                      device_name(settings, matches.front()));
    return std::move(matches.front());
}

// Works on the device's descriptors and needs no open handle, so its refusals can come before
// anything is claimed. `first` is the endpoint the user named, and the OUT one for a loop or
// latency run. A one-way run returns early with `in` empty, which later makes ClaimedEndpoints
// claim a single interface.
RunEndpoints find_run_endpoints(libusb_device* device, const RunSettings& settings) {
    RunEndpoints endpoints{find_endpoint(device, settings, settings.endpoint), std::nullopt, false,
                           std::nullopt};
    check_endpoint(settings.direction, endpoints.first);
    // Latency pairs its endpoints as a loop does. A one-way run on a bulk or
    // interrupt endpoint that pairs with another may be on a loopback device,
    // which only a loop measures: its no-data line says so.
    if (settings.direction != Direction::Loop && settings.direction != Direction::Latency) {
        // An isochronous endpoint gets no partner, because a loop on it would be refused below.
        if (endpoints.first.type != usb::TransferType::Isochronous) {
            const std::vector<usb::EndpointInfo> paired = loop_candidates(device, endpoints.first);
            // With several candidates no partner is named, since the hint would be a guess.
            if (paired.size() == 1)
                endpoints.loop_partner = paired.front().address;
        }
        return endpoints;
    }
    const usb::EndpointInfo& out = endpoints.first;
    const auto [in, in_default] = loop_in_endpoint(device, settings, out);
    endpoints.in = in;
    endpoints.in_default = in_default;
    check_endpoint(Direction::Read, in);
    // Both are looked at, because an IN endpoint that the user named, or that merely shares the
    // number of `out`, can be of another type.
    for (const usb::EndpointInfo* endpoint : {&out, &in}) {
        if (endpoint->type != usb::TransferType::Isochronous)
            continue;
        if (settings.direction == Direction::Latency)
            throw SetupError(ExitNotFound,
                             "endpoint " + usb::endpoint_name(endpoint->address) +
                                 " is isochronous: latency times one transfer's round trip, and "
                                 "an isochronous packet goes out at its interval's slot, not "
                                 "when it is sent; use bulk or interrupt endpoints");
        throw SetupError(ExitNotFound,
                         "endpoint " + usb::endpoint_name(endpoint->address) +
                             " is isochronous: a loop needs bulk or interrupt endpoints, "
                             "whose data is not dropped when late");
    }
    // Selecting the setting of one endpoint would take the other away, so such a pair can never
    // move data together.
    if (endpoints.shared_interface() && in.location.alt_setting != out.location.alt_setting)
        throw SetupError(ExitNotFound, "endpoints " + usb::endpoint_name(out.address) + " and " +
                                           usb::endpoint_name(in.address) +
                                           " are in different settings of one interface");
    // A device has one active configuration at a time. An IN endpoint given with --in may have
    // been found in another one.
    if (in.location.configuration != out.location.configuration)
        throw SetupError(ExitNotFound, "endpoints " + usb::endpoint_name(out.address) + " and " +
                                           usb::endpoint_name(in.address) +
                                           " are in different configurations");
    return endpoints;
}

// Opens the device once and claims one interface, or two when the endpoints sit on different ones.
// The claims go through the handle of open_, so it has to be filled first. If a later step throws,
// the members built so far are destroyed on the way out.
ClaimedEndpoints::ClaimedEndpoints(const usb::DeviceRef& device, const RunEndpoints& endpoints,
                                   const std::string& name, usb::UsbStack stack) {
    // Follows the claim under way, so that the error names the right interface: with the OUT
    // endpoint on interface 0 and the IN endpoint on interface 1, a refused second claim is
    // reported for interface 1.
    const usb::EndpointLocation* claiming = &endpoints.first.location;
    try {
        open_.emplace(device.get());
        first_.emplace(open_->get(), *claiming);
        // On a shared interface the first claim already covers both endpoints, as
        // find_run_endpoints has made sure that they are in the same setting.
        if (endpoints.in && !endpoints.shared_interface()) {
            claiming = &endpoints.in->location;
            second_.emplace(open_->get(), *claiming);
        }
    } catch (const usb::ClaimError& error) {
        throw claim_failure(error, *claiming, name, stack);
    }
}

// Claims the interfaces of the active configuration one by one in setting 0, then lists the bulk
// and interrupt endpoints on those it got. An interface that cannot be claimed is noted in
// passed_over_ if the USB stack allows for that; any other failure gives up the whole
// configuration.
ClaimedConfiguration::ClaimedConfiguration(const usb::DeviceRef& device, const std::string& name,
                                           usb::UsbStack stack) {
    // Declared outside the try so that the handler can still name the interface whose claim
    // failed.
    usb::EndpointLocation location;
    try {
        open_.emplace(device.get());
        const usb::ConfigDescriptor config = usb::active_config_descriptor(device.get());
        location.configuration = config->bConfigurationValue;
        for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            // Without a setting there is no altsetting[0] to read below.
            if (interface.num_altsetting < 1)
                continue;
            // Takes the number from the descriptor, not the index `i`: interface numbers may have
            // gaps, and a claim goes by number.
            location.interface_number = interface.altsetting[0].bInterfaceNumber;
            location.alt_setting = 0;
            location.alt_setting_count = interface.num_altsetting;
            try {
                claimed_.push_back(std::make_unique<usb::ClaimedInterface>(open_->get(), location));
            } catch (const usb::ClaimError& error) {
                // Only the claim itself may be passed over. A setting that could not be selected,
                // for instance, is thrown on to the outer handler, which turns it into a
                // SetupError.
                if (error.step() != usb::ClaimStep::Claim ||
                    !usb::claim_passes_over_interface(stack, error.code()))
                    throw;
                passed_over_.push_back(location.interface_number);
            }
        }
        usb::for_each_endpoint(*config, [this](const usb::EndpointInfo& endpoint) {
            // Endpoints of an interface that was passed over are left out, as this program does
            // not hold it and cannot run transfers on them.
            if (std::find(passed_over_.begin(), passed_over_.end(),
                          endpoint.location.interface_number) != passed_over_.end())
                return;
            // Setting 0 is the one claimed above; endpoints that exist only in other settings are
            // not active.
            if (endpoint.location.alt_setting == 0 &&
                (endpoint.type == usb::TransferType::Bulk ||
                 endpoint.type == usb::TransferType::Interrupt))
                endpoints_.push_back(endpoint);
        });
    } catch (const usb::ClaimError& error) {
        throw claim_failure(error, location, name, stack);
    } catch (const usb::UsbError& error) {
        throw SetupError(ExitNoAccess,
                         "cannot read the active configuration of " + name + ": " + error.what());
    }
}

// Starts from what the handle and the endpoint tell, then lets plan_transfers work out the sizes
// and the depth. The stack and the packet size go into that plan, so both have to be final before
// it is made. The plan's notes are shown even if an option is refused afterwards.
QueueSettings queue_for(const RunSettings& settings, const usb::DeviceRef& device,
                        const usb::EndpointInfo& endpoint, libusb_device_handle* handle,
                        Console& console) {
    QueueSettings queue = QueueSettings::for_endpoint(handle, endpoint);
    queue.stack = stack_of(settings);
    if (endpoint.type == usb::TransferType::Isochronous) {
        // Knows SuperSpeed bursts, which the plain descriptor does not show.
        const int iso_size = libusb_get_max_iso_packet_size(device.get(), endpoint.address);
        // On failure libusb returns a negative code, and the size from for_endpoint stays. Without
        // the test, -5 would be cast to a packet size of more than four billion.
        if (iso_size > 0)
            queue.max_packet_size = static_cast<unsigned>(iso_size);
    }
    const TransferPlan plan =
        plan_transfers(settings, endpoint.type, queue.max_packet_size,
                       libusb_get_device_speed(device.get()), queue.stack, endpoint.bInterval);
    for (const std::string& note : plan.notes)
        console.error("note: " + note);
    queue.transfer_size = plan.transfer_size;
    queue.iso_packets = plan.iso_packets;
    queue.iso_packet_size = plan.iso_packet_size;
    queue.depth = plan.depth;
    if (endpoint.type == usb::TransferType::Isochronous) {
        // Every isochronous packet is its interval's whole payload: neither a
        // length of its own nor a zero-length packet ending a transfer means
        // anything on such an endpoint.
        for (const auto& [given, option] :
             {std::pair{settings.vary, "--vary"}, std::pair{settings.zero_packet, "--zlp"}}) {
            // The first option given is the one refused: with both set, the line names --vary.
            if (given)
                throw SetupError(
                    ExitUsage, std::string(option) + " applies to bulk and interrupt endpoints; " +
                                   usb::endpoint_name(endpoint.address) + " is isochronous");
        }
    }
    queue.vary = settings.vary;
    // Without a seed of the user's the queue gets 0, a fixed value and not a random one.
    queue.vary_seed = settings.seed.value_or(0);
    queue.zero_packet = settings.zero_packet;
    return queue;
}

// For the time before the measuring loop, which notices a stop request by itself. The request
// leaves by the same way as a refusal, a SetupError, but with ExitOk, the status that an
// interrupted run gets too.
void stop_if_asked() {
    if (StopSignal::requested())
        throw SetupError(ExitOk, std::string(kStoppedBySignal) + " before the run started");
}

} // namespace pipegauge
