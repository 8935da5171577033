// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/cli/describe.h"

#include "pipegauge/base/jsonline.h"
#include "pipegauge/base/setuperror.h"
#include "pipegauge/base/textformat.h"
#include "pipegauge/report/report.h"
#include "pipegauge/run/runsetup.h"

#include "usb/claimedinterface.h"
#include "usb/descriptors.h"
#include "usb/deviceidentity.h"
#include "usb/devicelist.h"
#include "usb/stringdescriptor.h"
#include "usb/usberror.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

namespace {

// A string the device names: its text, or why it could not be read. Index 0
// means the device names none.
struct DeviceString {
    uint8_t index = 0;
    // Three states are told apart here. With index 0, both text and error stay empty. After a
    // successful read, text is set, even if the string is empty. After a failure, text is empty
    // and error says why. Code that shows a string must test index before text.
    std::optional<std::string> text;
    std::string error;
};

// The device opened to read its strings, where it can be: the descriptors
// themselves come from the host's copy and need no handle.
class StringReader {
public:
    // A device that cannot be opened, for lack of permission say, must not stop the listing, since
    // its descriptors are still readable. The failure is therefore kept as text and handed out by
    // read() instead of being thrown.
    explicit StringReader(libusb_device* device) {
        try {
            open_.emplace(device);
        } catch (const usb::UsbError& error) {
            open_error_ = std::string("cannot open the device: ") + error.what();
        }
    }

    // Reports a UsbError inside the result, so callers can read string after string without a try
    // block. Index 0 is tested before the handle, so a device that names no string gives "none"
    // even when it could not be opened.
    DeviceString read(uint8_t index) const {
        DeviceString string;
        string.index = index;
        if (index == 0)
            return string;
        if (!open_) {
            string.error = open_error_;
            return string;
        }
        try {
            // The assignment happens only if read_string returns, so a throw leaves text empty and
            // the catch below fills in error.
            string.text = usb::read_string(open_->get(), index);
        } catch (const usb::UsbError& error) {
            string.error = error.what();
        }
        return string;
    }

private:
    // Filled once in the constructor and not changed after. When it is empty, open_error_ holds
    // the reason, which read() gives for each nonzero index.
    std::optional<usb::OpenDevice> open_;
    std::string open_error_;
};

// "\"FX3\"", "none", or "not read (why)": device text escaped as every line
// of this program escapes it.
std::string string_text(const DeviceString& string) {
    // This test has to come first: an index of 0 also has no text, and would otherwise be printed
    // as "not read ()".
    if (string.index == 0)
        return "none";
    if (!string.text)
        return "not read (" + printable_text(string.error) + ")";
    return "\"" + printable_text(*string.text) + "\"";
}

// Null covers both a string the device does not name and one that could not be read. Callers
// follow up with add_string_errors, whose string_errors entry separates the two cases.
void add_string(JsonLine& line, const char* key, const DeviceString& string) {
    if (string.text)
        line.text(key, *string.text);
    else
        line.null(key);
}

// The strings that could not be read, by what names them: null when all were.
void add_string_errors(JsonLine& line,
                       const std::vector<std::pair<const char*, const DeviceString*>>& strings) {
    // The pointers are used only during this call, so callers can pass the addresses of their own
    // locals. Each key should be the one given to add_string, so that a reader can match an error
    // to the null it explains.
    JsonLine errors;
    bool any = false;
    for (const auto& [key, string] : strings) {
        // An index of 0 is no error: a device with no serial number yields a null serial and no
        // entry here.
        if (string->index != 0 && !string->text) {
            errors.text(key, string->error);
            any = true;
        }
    }
    if (any)
        line.object("string_errors", errors);
    else
        line.null("string_errors");
}

// Each hex digit of a BCD version is already a decimal digit, so printing in hex gives the
// version: 0x0210 becomes "2.10" and 0x0300 becomes "3.00". The low byte is padded to two digits,
// so that 0x0201 gives "2.01" and not "2.1".
std::string bcd_text(unsigned bcd) {
    return format("%x.%02x", bcd >> 8, bcd & 0xffu);
}

// From USB 3.0 on, bMaxPacketSize0 is the exponent of a power of two.
unsigned endpoint_zero_packet(const libusb_device_descriptor& descriptor) {
    // At USB 3.0 a field of 9 gives 1 << 9 = 512 bytes, while a USB 2.0 device with 64 keeps 64.
    // The bound of 16 keeps the shift within range: a device that claims 3.0 but gives 64 has that
    // number shown as it stands, where a shift by 64 would be undefined.
    if (descriptor.bcdUSB >= 0x0300 && descriptor.bMaxPacketSize0 < 16)
        return 1u << descriptor.bMaxPacketSize0;
    return descriptor.bMaxPacketSize0;
}

std::string port_path_of(libusb_device* device) {
    return usb::identity_of(device, nullptr).port_path();
}

std::string ids_of(const libusb_device_descriptor& descriptor) {
    return usb::hex_digits(descriptor.idVendor, 4) + ":" + usb::hex_digits(descriptor.idProduct, 4);
}

// Both numbers are padded to three digits, so bus 3 and address 12 give "bus 003, address 012" and
// the lines of a list stay aligned at this point.
std::string place_text(libusb_device* device) {
    return format("bus %03u, address %03u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
}

// Builds the line only. The caller has already read the three strings, so a string that failed
// arrives as a DeviceString with its error and the rest of the line is unaffected.
std::string list_line(libusb_device* device, const libusb_device_descriptor& descriptor,
                      const DeviceString& manufacturer, const DeviceString& product,
                      const DeviceString& serial, bool json) {
    const std::string speed = usb::speed_name(libusb_get_device_speed(device));
    if (json) {
        JsonLine line;
        line.text("event", "device")
            .text("vendor_id", usb::hex_number(descriptor.idVendor, 4))
            .text("product_id", usb::hex_number(descriptor.idProduct, 4))
            .number("bus", libusb_get_bus_number(device))
            .number("address", libusb_get_device_address(device))
            .text("port_path", port_path_of(device))
            .text("speed", speed);
        add_string(line, "manufacturer", manufacturer);
        add_string(line, "product", product);
        add_string(line, "serial", serial);
        add_string_errors(
            line, {{"manufacturer", &manufacturer}, {"product", &product}, {"serial", &serial}});
        return line.str();
    }
    return ids_of(descriptor) + " " + place_text(device) + ", port " + port_path_of(device) + ", " +
           speed_text(speed) + ": manufacturer " + string_text(manufacturer) + ", product " +
           string_text(product) + ", serial " + string_text(serial);
}

// "512", "3 × 1024" (a high-bandwidth endpoint), and at SuperSpeed the burst
// from the endpoint's companion.
struct PacketFigures {
    usb::MaxPacket packet;
    // An empty value here and in the fields below means that the figure does not apply to this
    // type of endpoint, or that no companion descriptor was obtained. The text line leaves such a
    // figure out and the JSON line writes null.
    std::optional<unsigned> burst;       // packets per burst, SuperSpeed
    std::optional<unsigned> mult;        // isochronous, SuperSpeed: bursts per interval
    std::optional<unsigned> max_streams; // bulk, SuperSpeed: 2^MaxStreams streams
    std::optional<unsigned> bytes_per_interval;
};

PacketFigures packet_figures(libusb_context* context, const libusb_endpoint_descriptor& endpoint,
                             usb::TransferType type) {
    PacketFigures figures;
    figures.packet = usb::max_packet(endpoint);
    // Endpoints below SuperSpeed have no companion, so a failed lookup is an ordinary result and
    // leaves the optional figures empty. On success libusb allocates the descriptor, which is
    // freed at the end of the block once the numbers have been copied out.
    libusb_ss_endpoint_companion_descriptor* companion = nullptr;
    if (libusb_get_ss_endpoint_companion_descriptor(context, &endpoint, &companion) ==
            LIBUSB_SUCCESS &&
        companion) {
        // The field counts from zero: a bMaxBurst of 0 is one packet per burst, and 15 is 16
        // packets.
        figures.burst = companion->bMaxBurst + 1u;
        // The low two bits also count from zero, so a value of 2 means three bursts in each
        // interval. For other types these bits have another meaning, hence the test of the type.
        if (type == usb::TransferType::Isochronous)
            figures.mult = (companion->bmAttributes & 3u) + 1u;
        // The low five bits are an exponent: 4 gives 1 << 4 = 16 streams. Zero means the endpoint
        // has no streams, so it is left empty instead of being shown as 1 << 0 = 1. With at most
        // 31 the shift fits an unsigned int.
        if (type == usb::TransferType::Bulk && (companion->bmAttributes & 0x1fu) != 0)
            figures.max_streams = 1u << (companion->bmAttributes & 0x1fu);
        if (type == usb::TransferType::Isochronous || type == usb::TransferType::Interrupt)
            figures.bytes_per_interval = companion->wBytesPerInterval;
        libusb_free_ss_endpoint_companion_descriptor(companion);
    }
    return figures;
}

// An isochronous SuperSpeed endpoint with 1024-byte packets, a burst of 16 and a mult of 3 gives
// "max packet 1024, bursts of 16 packets × 3, 49152 bytes per interval" when its companion
// reserves all of 1024 * 16 * 3. Factors of 1 before the packet size and after the burst are left
// out.
std::string packet_text(const PacketFigures& figures) {
    std::string text = "max packet ";
    if (figures.packet.per_microframe > 1)
        text += std::to_string(figures.packet.per_microframe) + " \u00d7 ";
    text += std::to_string(figures.packet.bytes);
    if (figures.burst)
        text += format(", bursts of %u packet%s", *figures.burst, *figures.burst == 1 ? "" : "s");
    if (figures.mult && *figures.mult > 1)
        text += " \u00d7 " + std::to_string(*figures.mult);
    if (figures.max_streams)
        text += ", " + std::to_string(*figures.max_streams) + " streams";
    if (figures.bytes_per_interval)
        text += ", " + std::to_string(*figures.bytes_per_interval) + " bytes per interval";
    return text;
}

// The result starts with a comma because it is added to the end of an endpoint line. Where
// bInterval has no valid meaning, the raw number is shown so that the mistake in the descriptor
// can be found.
std::string interval_text(const std::optional<usb::ServiceInterval>& interval, uint8_t bInterval) {
    if (!interval)
        return format(", bInterval %u (not a valid interval at this speed)", bInterval);
    const char* unit = interval->microframes ? "microframe" : "frame";
    const unsigned us = interval->microseconds();
    // Below 1000 the time stays in whole microseconds, as in "500 us". From there on it is in
    // milliseconds, and %g drops needless zeros, so 1000 prints as "1 ms".
    const std::string time = us < 1000 ? format("%u us", us) : format("%g ms", us / 1000.0);
    return format(", interval %u %s%s (%s)", interval->count, unit, interval->count == 1 ? "" : "s",
                  time.c_str());
}

// The top bit of an endpoint address holds the direction: 0x81 is IN and 0x01 is OUT, both with
// endpoint number 1.
std::string direction_text(uint8_t address) {
    return (address & LIBUSB_ENDPOINT_IN) ? "IN" : "OUT";
}

std::string endpoint_line(libusb_context* context, int speed, uint8_t configuration,
                          const libusb_interface_descriptor& setting,
                          const libusb_endpoint_descriptor& endpoint, bool json) {
    // Only the low two bits hold the transfer type. Isochronous endpoints put their
    // synchronisation and usage in the bits above, so without the mask an asynchronous one with
    // attributes 0x05 would not compare equal to Isochronous, whose code is 1.
    const auto type =
        static_cast<usb::TransferType>(endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK);
    const PacketFigures figures = packet_figures(context, endpoint, type);
    // Decides only whether the text line ends with an interval, as bulk and control endpoints have
    // no service period. The JSON line gives bInterval for every type.
    const bool periodic =
        type == usb::TransferType::Isochronous || type == usb::TransferType::Interrupt;
    const std::optional<usb::ServiceInterval> interval =
        usb::service_interval(type, speed, endpoint.bInterval);
    if (json) {
        const auto optional = [](const std::optional<unsigned>& value) {
            return value ? std::optional<uint64_t>(*value) : std::nullopt;
        };
        JsonLine line;
        line.text("event", "endpoint")
            .number("configuration", configuration)
            .number("interface", setting.bInterfaceNumber)
            .number("alt_setting", setting.bAlternateSetting)
            .text("endpoint", usb::endpoint_name(endpoint.bEndpointAddress))
            .text("direction", direction_text(endpoint.bEndpointAddress))
            .text("type", usb::transfer_type_name(type))
            .number("max_packet_size", figures.packet.bytes)
            .number("packets_per_microframe", figures.packet.per_microframe)
            .number_or_null("burst", optional(figures.burst))
            .number_or_null("mult", optional(figures.mult))
            .number_or_null("max_streams", optional(figures.max_streams))
            .number_or_null("bytes_per_interval", optional(figures.bytes_per_interval))
            .number("bInterval", endpoint.bInterval);
        if (interval) {
            line.number("interval", interval->count)
                .text("interval_unit", interval->microframes ? "microframes" : "frames")
                .number("interval_us", interval->microseconds());
        } else {
            // The keys are written even without a valid interval, so each endpoint object has the
            // same set of keys and a reader need not test whether they exist.
            line.null("interval").null("interval_unit").null("interval_us");
        }
        return line.str();
    }
    std::string text = "    " + usb::endpoint_name(endpoint.bEndpointAddress) + " " +
                       direction_text(endpoint.bEndpointAddress) + " " +
                       usb::transfer_type_name(type) + ", " + packet_text(figures);
    if (periodic)
        text += interval_text(interval, endpoint.bInterval);
    return text;
}

// The settings argument is the number of alternate settings of the whole interface, so the JSON
// line of each setting repeats it. In text, the setting lines that follow one another show it
// instead.
std::string setting_line(uint8_t configuration, const libusb_interface_descriptor& setting,
                         const DeviceString& name, int settings, bool json) {
    if (json) {
        JsonLine line;
        line.text("event", "interface")
            .number("configuration", configuration)
            .number("interface", setting.bInterfaceNumber)
            .number("alt_setting", setting.bAlternateSetting)
            .number("alt_settings", static_cast<uint64_t>(settings))
            .text("class", usb::hex_number(setting.bInterfaceClass, 2))
            .text("subclass", usb::hex_number(setting.bInterfaceSubClass, 2))
            .text("protocol", usb::hex_number(setting.bInterfaceProtocol, 2))
            .number("endpoints", setting.bNumEndpoints);
        add_string(line, "name", name);
        add_string_errors(line, {{"name", &name}});
        return line.str();
    }
    std::string text = format("  interface %u setting %u: class %s, subclass %s, protocol %s, ",
                              setting.bInterfaceNumber, setting.bAlternateSetting,
                              usb::hex_number(setting.bInterfaceClass, 2).c_str(),
                              usb::hex_number(setting.bInterfaceSubClass, 2).c_str(),
                              usb::hex_number(setting.bInterfaceProtocol, 2).c_str());
    text += setting.bNumEndpoints == 0 ? std::string("no endpoints")
                                       : format("%u endpoint%s", setting.bNumEndpoints,
                                                setting.bNumEndpoints == 1 ? "" : "s");
    // An interface with no name is left without one, as many have none. A name that could not be
    // read has a nonzero index and is still shown, with its reason.
    if (name.index != 0)
        text += ", name " + string_text(name);
    return text;
}

// The power figure depends on the speed of the present connection: a MaxPower of 250 is 500 mA at
// high speed, and 112 is 896 mA at SuperSpeed. The comparison relies on libusb numbering its
// speeds in rising order, which puts the faster SuperSpeedPlus on the 8 mA side as well.
std::string configuration_line(const libusb_config_descriptor& config, bool active,
                               const DeviceString& name, int speed, bool json) {
    // bMaxPower counts 8 mA at SuperSpeed, 2 mA below it.
    const unsigned milliamps = config.MaxPower * (speed >= LIBUSB_SPEED_SUPER ? 8u : 2u);
    // Bit 6 means self-powered and bit 5 remote wakeup. Attributes of 0xA0 thus read as
    // bus-powered with remote wakeup, and 0xC0 as self-powered without it.
    const bool self_powered = (config.bmAttributes & 0x40u) != 0;
    const bool remote_wakeup = (config.bmAttributes & 0x20u) != 0;
    if (json) {
        JsonLine line;
        line.text("event", "configuration")
            .number("configuration", config.bConfigurationValue)
            .flag("active", active)
            .number("interfaces", config.bNumInterfaces)
            .flag("self_powered", self_powered)
            .flag("remote_wakeup", remote_wakeup)
            .number("max_power_ma", milliamps);
        add_string(line, "name", name);
        add_string_errors(line, {{"name", &name}});
        return line.str();
    }
    std::string text = format("configuration %u%s: %u interface%s, %s, max power %u mA",
                              config.bConfigurationValue, active ? " (active)" : "",
                              config.bNumInterfaces, config.bNumInterfaces == 1 ? "" : "s",
                              self_powered ? "self-powered" : "bus-powered", milliamps);
    if (remote_wakeup)
        text += ", remote wakeup";
    if (name.index != 0)
        text += ", name " + string_text(name);
    return text;
}

// Every OUT endpoint address, once, in descriptor order across the
// configurations.
std::vector<uint8_t> out_endpoints(libusb_device* device) {
    // One address often occurs in several alternate settings or configurations, and each repeat
    // would give the same loop line again. A linear search is enough, as USB allows at most 16 OUT
    // addresses. The list lives outside the try block so that what was collected survives a throw.
    std::vector<uint8_t> addresses;
    try {
        usb::for_each_endpoint(device, [&](const usb::EndpointInfo& endpoint) {
            if (!endpoint.is_in() &&
                std::find(addresses.begin(), addresses.end(), endpoint.address) == addresses.end())
                addresses.push_back(endpoint.address);
        });
    } catch (const usb::UsbError&) {
        // The configurations read before the unreadable one still count; the
        // unreadable one has its own line.
    }
    return addresses;
}

// The loops the OUT endpoints make, found as loop and check find them.
std::vector<std::string> loop_lines(libusb_device* device, const RunSettings& settings, bool json) {
    std::vector<std::string> lines;
    // A copy is changed, so the caller's settings stay as they were. An IN endpoint chosen on the
    // command line is cleared, because it would otherwise be applied to each OUT endpoint in turn
    // instead of letting each find its own partner.
    RunSettings loop = settings;
    loop.direction = Direction::Loop;
    loop.in_endpoint.reset();
    const std::vector<uint8_t> addresses = out_endpoints(device);
    // The heading is for text only. In JSON, a device without OUT endpoints simply yields no loop
    // events.
    if (!json)
        lines.emplace_back(addresses.empty() ? "loops: none (no OUT endpoint)"
                                             : "loops, as loop and check pair the OUT endpoints:");
    for (const uint8_t address : addresses) {
        loop.endpoint = address;
        try {
            // A refusal to pair arrives as a SetupError and is caught inside the loop, so one OUT
            // endpoint without a partner gets a line with the reason and the next is still tried.
            const RunEndpoints pair = find_run_endpoints(device, loop);
            const usb::EndpointLocation& at = pair.first.location;
            if (json) {
                lines.push_back(JsonLine()
                                    .text("event", "loop")
                                    .text("out", usb::endpoint_name(address))
                                    .text("in", usb::endpoint_name(pair.in->address))
                                    .number("configuration", at.configuration)
                                    .number("interface", at.interface_number)
                                    .number("alt_setting", at.alt_setting)
                                    .null("problem")
                                    .str());
            } else {
                lines.push_back(format("  %s -> %s: configuration %u, interface %u, setting %u",
                                       usb::endpoint_name(address).c_str(),
                                       usb::endpoint_name(pair.in->address).c_str(),
                                       at.configuration, at.interface_number, at.alt_setting));
            }
        } catch (const SetupError& refusal) {
            if (json) {
                // Has the same keys as the line of a found loop, with null for the place. A reader
                // can tell the two apart by problem, which is null when there is a pair.
                lines.push_back(JsonLine()
                                    .text("event", "loop")
                                    .text("out", usb::endpoint_name(address))
                                    .null("in")
                                    .null("configuration")
                                    .null("interface")
                                    .null("alt_setting")
                                    .text("problem", refusal.what())
                                    .str());
            } else {
                lines.push_back("  " + usb::endpoint_name(address) + ": " + refusal.what());
            }
        }
    }
    // This function does not test whether an IN endpoint sends data unasked, so a pair listed
    // above may still be passed over by check. The closing line tells the user how check chooses.
    if (!json && !addresses.empty())
        lines.emplace_back("check loops through the first of these in setting 0 of the active "
                           "configuration whose IN endpoint is not a source");
    return lines;
}

} // namespace

ExitCode list_devices(libusb_context* context, const RunSettings& settings, Console& console) {
    std::vector<usb::DeviceRef> devices;
    try {
        devices = usb::list_devices(context);
    } catch (const usb::UsbError& error) {
        throw SetupError(ExitNotFound, std::string("cannot list USB devices: ") + error.what());
    }
    // Pairs compare by their first member and then by their second, so bus 1 address 9 comes
    // before bus 2 address 1, whatever order the devices were returned in.
    std::sort(devices.begin(), devices.end(), [](const usb::DeviceRef& a, const usb::DeviceRef& b) {
        return std::pair(a.bus(), a.address()) < std::pair(b.bus(), b.address());
    });
    // In JSON an empty list prints nothing, so that each line of output remains an event. Finding
    // no device is not a failure here, and the result is still ExitOk.
    if (devices.empty() && !settings.json)
        console.out("no USB devices found");
    for (const usb::DeviceRef& device : devices) {
        libusb_device_descriptor descriptor{};
        if (const int rc = libusb_get_device_descriptor(device.get(), &descriptor); rc != 0) {
            // One unreadable device is reported as an error and skipped. It does not change the
            // exit code, and the devices after it are still listed.
            console.error("cannot read the device descriptor at " + place_text(device.get()) +
                          ": " + libusb_strerror(rc));
            continue;
        }
        // Made anew for each device, so a device is held open only while its own line is built and
        // printed.
        const StringReader strings(device.get());
        if (!console.out(list_line(device.get(), descriptor, strings.read(descriptor.iManufacturer),
                                   strings.read(descriptor.iProduct),
                                   strings.read(descriptor.iSerialNumber), settings.json)))
            return ExitTransferFailed;
    }
    return ExitOk;
}

ExitCode describe_device(libusb_context* context, const RunSettings& settings, Console& console) {
    const usb::DeviceRef device = choose_device(context, settings, console);
    // The lambda is called on the spot, which lets the descriptor be const while a UsbError is
    // still turned into a SetupError that names the device and carries an exit code.
    const libusb_device_descriptor descriptor = [&] {
        try {
            return usb::device_descriptor(device.get());
        } catch (const usb::UsbError& error) {
            throw SetupError(ExitNotFound, "cannot read the device descriptor of " +
                                               device_name(settings, device) + ": " + error.what());
        }
    }();
    const int speed = libusb_get_device_speed(device.get());
    // Kept for the whole function, because the names of configurations and interfaces are read
    // through it further down.
    const StringReader strings(device.get());
    const DeviceString manufacturer = strings.read(descriptor.iManufacturer);
    const DeviceString product = strings.read(descriptor.iProduct);
    const DeviceString serial = strings.read(descriptor.iSerialNumber);
    // Lines are gathered first and printed at the end, so an exception on the way leaves no
    // half-finished description in the output.
    std::vector<std::string> lines;
    if (settings.json) {
        JsonLine line;
        line.text("event", "device")
            .text("vendor_id", usb::hex_number(descriptor.idVendor, 4))
            .text("product_id", usb::hex_number(descriptor.idProduct, 4))
            .number("bus", device.bus())
            .number("address", device.address())
            .text("port_path", port_path_of(device.get()))
            .text("speed", usb::speed_name(speed))
            .text("usb_version", bcd_text(descriptor.bcdUSB))
            .text("device_version", bcd_text(descriptor.bcdDevice))
            .text("class", usb::hex_number(descriptor.bDeviceClass, 2))
            .number("max_packet_size_0", endpoint_zero_packet(descriptor))
            .number("configurations", descriptor.bNumConfigurations);
        add_string(line, "manufacturer", manufacturer);
        add_string(line, "product", product);
        add_string(line, "serial", serial);
        add_string_errors(
            line, {{"manufacturer", &manufacturer}, {"product", &product}, {"serial", &serial}});
        lines.push_back(line.str());
    } else {
        lines.push_back(
            "device " + ids_of(descriptor) + " at " + place_text(device.get()) + ", port " +
            port_path_of(device.get()) + ": " + speed_text(usb::speed_name(speed)) + ", USB " +
            bcd_text(descriptor.bcdUSB) + ", device version " + bcd_text(descriptor.bcdDevice) +
            ", class " + usb::hex_number(descriptor.bDeviceClass, 2) + ", endpoint 0 max packet " +
            std::to_string(endpoint_zero_packet(descriptor)));
        lines.push_back("  manufacturer " + string_text(manufacturer) + ", product " +
                        string_text(product) + ", serial " + string_text(serial));
    }
    // Configuration values are bytes from 0 to 255, so -1 matches none of them. If the device is
    // unconfigured or the active descriptor cannot be had, no configuration is marked active.
    int active_value = -1;
    {
        libusb_config_descriptor* active = nullptr;
        if (libusb_get_active_config_descriptor(device.get(), &active) == LIBUSB_SUCCESS) {
            active_value = active->bConfigurationValue;
            libusb_free_config_descriptor(active);
        }
    }
    ExitCode code = ExitOk;
    // The index is a position from 0, not the bConfigurationValue that the lines show: a device
    // with a single configuration of value 1 is read at index 0.
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
        libusb_config_descriptor* raw = nullptr;
        if (const int rc = libusb_get_config_descriptor(device.get(), index, &raw); rc != 0) {
            // The rest is still worth showing; the status says it is not whole.
            const std::string problem = format("configuration descriptor %u cannot be read: %s",
                                               index, libusb_strerror(rc));
            // This event carries index where a readable configuration carries its value, since the
            // value is in the descriptor that could not be read.
            lines.push_back(settings.json ? JsonLine()
                                                .text("event", "configuration")
                                                .number("index", index)
                                                .text("problem", problem)
                                                .str()
                                          : problem);
            code = ExitNotFound;
            continue;
        }
        // Holds the descriptor until the end of this pass. The interface, setting and endpoint
        // references below point into it, so they must not be kept beyond the pass; the lines
        // built from them are strings of their own.
        const usb::ConfigDescriptor config(raw);
        lines.push_back(configuration_line(*config, config->bConfigurationValue == active_value,
                                           strings.read(config->iConfiguration), speed,
                                           settings.json));
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                lines.push_back(setting_line(config->bConfigurationValue, setting,
                                             strings.read(setting.iInterface),
                                             interface.num_altsetting, settings.json));
                for (int e = 0; e < setting.bNumEndpoints; ++e)
                    lines.push_back(endpoint_line(context, speed, config->bConfigurationValue,
                                                  setting, setting.endpoint[e], settings.json));
            }
        }
    }
    for (std::string& line : loop_lines(device.get(), settings, settings.json))
        lines.push_back(std::move(line));
    // A false result from the console ends the printing at once, and ExitTransferFailed then takes
    // the place of the code gathered above.
    for (const std::string& line : lines) {
        if (!console.out(line))
            return ExitTransferFailed;
    }
    // ExitNotFound if a configuration could not be read, even though all lines were printed, so
    // that a script can tell a partial description from a whole one.
    return code;
}

} // namespace pipegauge
