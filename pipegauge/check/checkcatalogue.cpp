// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/check/checkcatalogue.h"

#include "pipegauge/base/stopsignal.h"
#include "pipegauge/check/checkcontrol.h"
#include "pipegauge/check/checkrequests.h"
#include "pipegauge/check/checkresets.h"
#include "pipegauge/check/checkstream.h"
#include "pipegauge/check/checkwindows.h"
#include "usb/claimedinterface.h"
#include "usb/hextext.h"
#include "usb/transfer.h"
#include "usb/usbstack.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace pipegauge {

namespace {

using Bytes = std::vector<uint8_t>;

// Milliseconds allowed for each control, bulk or interrupt transfer this file starts itself. It
// must not become 0, which libusb takes as waiting without limit.
constexpr unsigned kTimeoutMs = 1000;
constexpr uint8_t kEndpointHalt = 0; // the feature selector
// Gadget Zero's vendor requests: write to and read back from a buffer on the
// device, as the kernel's usbtest does in its control tests.
constexpr uint8_t kControlWrite = 0x5b;
constexpr uint8_t kControlRead = 0x5c;
// Their request types: vendor, to the device, in each direction (three fields,
// each an enumeration of its own).
constexpr auto kVendorOut =
    static_cast<uint8_t>(unsigned{LIBUSB_REQUEST_TYPE_VENDOR} | unsigned{LIBUSB_RECIPIENT_DEVICE} |
                         unsigned{LIBUSB_ENDPOINT_OUT});
constexpr auto kVendorIn =
    static_cast<uint8_t>(unsigned{LIBUSB_REQUEST_TYPE_VENDOR} | unsigned{LIBUSB_RECIPIENT_DEVICE} |
                         unsigned{LIBUSB_ENDPOINT_IN});

// Relies on the values of libusb_speed rising with the speed, so that SuperSpeedPlus counts too.
// LIBUSB_SPEED_UNKNOWN is 0 and therefore does not.
bool super_speed(int speed) {
    return speed >= LIBUSB_SPEED_SUPER;
}

// A byte of a round trip that came back other than it was written.
std::string came_back_as(unsigned received, unsigned written) {
    return "came back as " + usb::hex_number(received, 2) + ", written " +
           usb::hex_number(written, 2);
}

// USB sends 16-bit fields low byte first: the bytes 0x40 0x02 read as 0x0240, which is 576.
// Nothing is checked here, so the caller must know that `at + 1` lies inside `bytes`.
unsigned word(const Bytes& bytes, size_t at) {
    return bytes[at] | (bytes[at + 1] << 8);
}

// Where the fields that the configuration walk reads are, in bytes from the
// start of their descriptor, as the USB standard lays the descriptors out
// (USB 2.0, 9.6.3 to 9.6.6). Every descriptor starts with the first two.
struct DescriptorField {
    static constexpr size_t bLength = 0;
    static constexpr size_t bDescriptorType = 1;
};
struct ConfigurationField : DescriptorField {
    static constexpr size_t wTotalLength = 2;
    static constexpr size_t bNumInterfaces = 4;
    static constexpr size_t bConfigurationValue = 5;
    static constexpr size_t iConfiguration = 6;
};
struct InterfaceField : DescriptorField {
    static constexpr size_t bInterfaceNumber = 2;
    static constexpr size_t bAlternateSetting = 3;
    static constexpr size_t bNumEndpoints = 4;
    // The last byte of a 9-byte interface descriptor. Reading it is within bounds because the walk
    // first compares bLength with shortest_length().
    static constexpr size_t iInterface = 8;
};
struct EndpointField : DescriptorField {
    static constexpr size_t bEndpointAddress = 2;
    static constexpr size_t bmAttributes = 3;
    static constexpr size_t wMaxPacketSize = 4;
};
// The transfer type, in an endpoint's bmAttributes.
constexpr unsigned kTransferTypeMask = 0x03;

// Returns 0 when exactly two bytes came and a negative libusb error otherwise, so callers need to
// test only for `rc < 0`. `index` is 0 for the device, the interface number or the endpoint
// address, as `recipient` demands. `status` is written in every case but means something only when
// 0 is returned.
int get_status(libusb_device_handle* handle, uint8_t recipient, uint16_t index, unsigned& status) {
    unsigned char reply[2] = {};
    const int rc =
        libusb_control_transfer(handle, static_cast<uint8_t>(LIBUSB_ENDPOINT_IN | recipient),
                                LIBUSB_REQUEST_GET_STATUS, 0, index, reply, 2, kTimeoutMs);
    status = reply[0] | (reply[1] << 8);
    // An answer of the wrong length is no transfer error to libusb. It is turned into one here, so
    // that a half-filled `status` is not judged as if the device had sent it.
    if (rc >= 0 && rc != 2)
        return LIBUSB_ERROR_OTHER;
    return rc < 0 ? rc : 0;
}

// A standard request from host to device has zeros in its type and direction bits, so the
// recipient alone makes up the request type. There is no data stage: success is 0, an error is
// negative.
int set_halt(libusb_device_handle* handle, uint8_t endpoint) {
    return libusb_control_transfer(handle, LIBUSB_RECIPIENT_ENDPOINT, LIBUSB_REQUEST_SET_FEATURE,
                                   kEndpointHalt, endpoint, nullptr, 0, kTimeoutMs);
}

// One transfer of `data` (OUT) or into `data` (IN) on a bulk or interrupt
// endpoint; `moved` gets the bytes that went.
int transfer(libusb_device_handle* handle, const usb::EndpointInfo& endpoint, Bytes& data,
             int& moved) {
    // Set before the call, so that a caller can put the count into its message whatever the
    // transfer returns.
    moved = 0;
    return usb::bulk_or_interrupt_transfer(handle, endpoint.address, endpoint.type, data.data(),
                                           static_cast<int>(data.size()), &moved, kTimeoutMs);
}

// Collects what the cases found and reports each as it ends. A case that
// failed because the board went away has found nothing about its firmware:
// it ends the run instead. One that answers has not gone, whatever its
// transfers said: the case's FAIL stands, as in every other case.
struct Outcomes {
    libusb_device_handle* handle;
    // Held by reference: the reporter must live as long as this object does. run_catalogue() gets
    // it from its own caller and keeps the object on its stack, which satisfies that.
    const CheckReporter& report;
    CatalogueRun run;

    void add(std::string name, std::string endpoints, CheckVerdict verdict, std::string detail) {
        add(CheckOutcome{std::move(name), std::move(endpoints), verdict, std::move(detail)});
    }
    void add(CheckOutcome outcome) {
        // The device is asked whether it is still there only after a FAIL that has no cut of its
        // own. A case that resets the device is left out, because for it a missing device is the
        // finding itself and must stay a FAIL.
        if (outcome.cut == CaseCut::None && outcome.verdict == CheckVerdict::Fail &&
            !outcome.resets_device && usb::device_has_gone(handle))
            outcome.cut = CaseCut::DeviceGone;
        // A cut case is neither stored nor reported: only its name and the reason are kept in
        // `run`. The main loop sees this through cut() and starts no further case.
        if (outcome.cut != CaseCut::None) {
            run.cut = outcome.cut;
            run.cut_case = outcome.name;
            return;
        }
        // Stored first and reported from the store, since `outcome` has been moved from by then
        // and no longer holds its texts.
        run.ended.push_back(std::move(outcome));
        report(run.ended.back());
    }
    bool cut() const { return run.cut != CaseCut::None; }
    // Pass with `detail` when nothing went wrong, else fail naming every problem.
    void judge(std::string name, std::string endpoints, const std::vector<std::string>& problems,
               std::string detail) {
        add(std::move(name), std::move(endpoints),
            problems.empty() ? CheckVerdict::Pass : CheckVerdict::Fail,
            problems.empty() ? std::move(detail) : join(problems));
    }
};

// What the descriptors say that later cases use.
struct DeviceFacts {
    // Set by check_device_descriptor() and then used as the upper bound of the indexes that
    // check_configurations() reads, so the first must run before the second.
    unsigned configurations = 0;
    // Filled from the device, configuration and interface descriptors. Being a set, it has a
    // string that several of them name read once. Index 0 stands for "no string" in those fields
    // and is kept out by each of the places that insert.
    std::set<uint8_t> string_indexes;
};

// Packet sizes a USB device may declare at each speed.
std::optional<std::string> packet_size_problem(int speed, unsigned type, unsigned max_packet) {
    // wMaxPacketSize packs two numbers: bits 0 to 10 are the packet size, bits 11 and 12 the
    // additional transactions per microframe. For example 0x1400 gives size 1024 and extra 2, that
    // is three packets of 1024 bytes in one microframe.
    const unsigned size = max_packet & 0x7ff;
    const unsigned extra = (max_packet >> 11) & 0x3;
    const bool high = speed == LIBUSB_SPEED_HIGH;
    const bool periodic =
        type == LIBUSB_TRANSFER_TYPE_INTERRUPT || type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS;
    if (max_packet >> 13)
        return "reserved bits set";
    // This test comes before the one for the reserved value, so a multiplier of 3 on a bulk
    // endpoint is reported as out of place, and the message about 3 is left to high-speed
    // interrupt and isochronous endpoints.
    if (extra != 0 && !(high && periodic))
        return "a high-bandwidth multiplier outside a high-speed periodic endpoint";
    if (extra == 3)
        return "the reserved multiplier 3";
    switch (type) {
    // Bulk sizes are exact at each speed, while the periodic types below have only an upper limit.
    // When the speed is unknown, none of the four tests applies and the size passes.
    case LIBUSB_TRANSFER_TYPE_BULK:
        if (speed == LIBUSB_SPEED_LOW)
            return "bulk endpoints do not exist at low speed";
        if (speed == LIBUSB_SPEED_FULL && size != 8 && size != 16 && size != 32 && size != 64)
            return std::to_string(size) + " bytes, not 8, 16, 32 or 64 as full speed allows";
        if (high && size != 512)
            return std::to_string(size) + " bytes, not the 512 that high speed requires";
        if (super_speed(speed) && size != 1024)
            return std::to_string(size) + " bytes, not the 1024 that SuperSpeed requires";
        return std::nullopt;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT: {
        // Every speed other than low and full gets 1024, an unknown one included. A high-speed
        // endpoint is measured by its single packet here: the multiplier has already been split
        // off and judged.
        const unsigned limit = speed == LIBUSB_SPEED_LOW    ? 8
                               : speed == LIBUSB_SPEED_FULL ? 64
                                                            : 1024;
        if (size > limit)
            return std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
                   " allowed at this speed";
        return std::nullopt;
    }
    // Only the upper limit counts: a size of 0 passes, as isochronous endpoints may declare it in
    // a setting that reserves no bandwidth.
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS: {
        const unsigned limit = speed == LIBUSB_SPEED_FULL ? 1023 : 1024;
        if (speed == LIBUSB_SPEED_LOW)
            return "isochronous endpoints do not exist at low speed";
        if (size > limit)
            return std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
                   " allowed at this speed";
        return std::nullopt;
    }
    // With the type masked to two bits, what remains is control, for which no size is judged here.
    default:
        return std::nullopt;
    }
}

// A standard GET_DESCRIPTOR on the wire (not libusb's copy) of at most
// `length` bytes. Returns what went wrong, or an empty text with `bytes`
// holding what came.
std::string get_descriptor(libusb_device_handle* handle, uint8_t type, uint8_t index,
                           uint16_t language, Bytes& bytes, uint16_t length,
                           const std::string& what) {
    // The buffer gets its full length before the transfer writes into it, and is cut to the
    // received count at the end.
    bytes.assign(length, 0);
    // The descriptor type goes into the high byte of wValue and the index into the low one:
    // configuration (type 2) with index 1 is 0x0201. `language` becomes wIndex, which matters for
    // strings and is 0 for the other types asked for here.
    const int rc = libusb_control_transfer(
        handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
        static_cast<uint16_t>(type << 8 | index), language, bytes.data(), length, kTimeoutMs);
    if (rc < 0) {
        bytes.clear();
        return failed(what, rc);
    }
    // libusb passes on the device's count unchecked: past the buffer it is
    // no length to read by.
    if (rc > length) {
        bytes.clear();
        return what + " reported " + std::to_string(rc) + " bytes for a request of " +
               std::to_string(length);
    }
    // A short answer is no error at this level. Each caller must compare the size of `bytes` with
    // what it needs before it reads a field.
    bytes.resize(static_cast<size_t>(rc));
    return {};
}

// Judges the 18 bytes the device sends now against the link's speed and against what the host read
// at enumeration. It also fills `facts` for the configuration and string cases, so it has to run
// before them, and it leaves the enumerated count there when it returns early.
void check_device_descriptor(const CheckTarget& target, Outcomes& outcomes, DeviceFacts& facts) {
    libusb_device_descriptor cached{};
    libusb_get_device_descriptor(libusb_get_device(target.handle), &cached);
    // Until the device's own answer says otherwise, the configurations are
    // those it had at enumeration: a descriptor that does not come back is no
    // reason to check none of them.
    facts.configurations = cached.bNumConfigurations;
    Bytes d;
    if (std::string problem =
            get_descriptor(target.handle, LIBUSB_DT_DEVICE, 0, 0, d, 18, "GET_DESCRIPTOR(device)");
        !problem.empty()) {
        outcomes.add("device descriptor", "EP0", CheckVerdict::Fail, problem);
        return;
    }
    std::vector<std::string> problems;
    // The size is tested first, so that neither d[0] nor d[1] is read from an answer too short to
    // hold them. Past this point all fixed offsets up to 17 are valid.
    if (d.size() != 18 || d[0] != 18 || d[1] != LIBUSB_DT_DEVICE) {
        outcomes.add("device descriptor", "EP0", CheckVerdict::Fail,
                     std::to_string(d.size()) + " bytes came back, bLength " +
                         std::to_string(d.empty() ? 0 : d[0]) +
                         ": a device descriptor is 18 bytes of type 1");
        return;
    }
    // bcdUSB is binary-coded decimal: 0x0210 is USB 2.10. Comparing the raw numbers still orders
    // the versions correctly, since the major version is in the high byte.
    const unsigned bcd_usb = word(d, 2);
    const unsigned ep0 = d[7];
    if (super_speed(target.speed)) {
        if (bcd_usb < 0x0300)
            problems.push_back("bcdUSB " + usb::hex_number(bcd_usb, 4) +
                               " below 3.00 on a SuperSpeed link");
        // On SuperSpeed the field holds an exponent and not a size: 9 stands for 2 to the power of
        // 9, 512 bytes. At the lower speeds it is the number of bytes itself.
        if (ep0 != 9)
            problems.push_back("bMaxPacketSize0 " + std::to_string(ep0) +
                               ", not 9 (512 bytes) as SuperSpeed requires");
    } else if (target.speed == LIBUSB_SPEED_HIGH) {
        if (bcd_usb < 0x0200)
            problems.push_back("bcdUSB " + usb::hex_number(bcd_usb, 4) +
                               " below 2.00 on a high-speed link");
        if (ep0 != 64)
            problems.push_back("bMaxPacketSize0 " + std::to_string(ep0) +
                               ", not the 64 that high speed requires");
    } else if (ep0 != 8 && ep0 != 16 && ep0 != 32 && ep0 != 64) {
        problems.push_back("bMaxPacketSize0 " + std::to_string(ep0) + ", not 8, 16, 32 or 64");
    }
    // idVendor is at offset 8 and idProduct at 10. A difference means that the descriptor has
    // changed since the host enumerated the device.
    if (word(d, 8) != cached.idVendor || word(d, 10) != cached.idProduct)
        problems.emplace_back("the IDs differ from those read at enumeration");
    // Replaces the count from enumeration even when it is 0. In that case this one fails here, and
    // check_configurations() fails as well instead of reporting a pass over nothing.
    facts.configurations = d[17];
    if (facts.configurations == 0)
        problems.emplace_back("bNumConfigurations is 0");
    // iManufacturer, iProduct and iSerialNumber, in this order. A zero means that the device has
    // no such string.
    for (size_t at : {14, 15, 16}) {
        if (d[at])
            facts.string_indexes.insert(d[at]);
    }
    outcomes.judge("device descriptor", "EP0", problems,
                   "18 bytes, USB " + std::to_string(bcd_usb >> 8) + "." +
                       std::to_string((bcd_usb >> 4) & 0xf) + std::to_string(bcd_usb & 0xf) +
                       ", EP0 " + std::to_string(super_speed(target.speed) ? 1u << ep0 : ep0) +
                       " bytes, " + std::to_string(facts.configurations) + " configuration(s)");
}

// The shortest bLength each descriptor the walk reads fields of may have.
size_t shortest_length(uint8_t type) {
    // These lengths guard the field reads in walk_configuration(): 9 bytes for an interface, 7 for
    // an endpoint and 6 for a companion. Reading a field of a further descriptor type there
    // requires a case here. Other types need no more than the two bytes of length and type that
    // the walk looks at.
    switch (type) {
    case LIBUSB_DT_INTERFACE:
        return LIBUSB_DT_INTERFACE_SIZE;
    case LIBUSB_DT_ENDPOINT:
        return LIBUSB_DT_ENDPOINT_SIZE;
    case LIBUSB_DT_SS_ENDPOINT_COMPANION:
        return LIBUSB_DT_SS_ENDPOINT_COMPANION_SIZE;
    default:
        return 2;
    }
}

const char* descriptor_name(uint8_t type) {
    switch (type) {
    case LIBUSB_DT_INTERFACE:
        return "the interface descriptor";
    case LIBUSB_DT_ENDPOINT:
        return "the endpoint descriptor";
    case LIBUSB_DT_SS_ENDPOINT_COMPANION:
        return "the SuperSpeed endpoint companion descriptor";
    default:
        return "the descriptor";
    }
}

// Walks one configuration as the bytes came: lengths, counts, endpoint
// addresses and sizes against the link's speed. `c` holds at least the 9
// bytes of the configuration descriptor; every other length and offset
// comes from the device and is checked before it is read by.
void walk_configuration(const Bytes& c, int speed, std::vector<std::string>& problems,
                        DeviceFacts& facts, unsigned& endpoints_seen) {
    // Messages from here on name the configuration by its bConfigurationValue, whereas
    // read_configuration() uses the index it asked for. The two often differ: the configuration at
    // index 0 commonly has the value 1.
    const std::string where =
        "configuration " + std::to_string(c[ConfigurationField::bConfigurationValue]);
    // The header was already checked in the 9-byte read, but these bytes come from a second
    // request and the device may answer that one differently. Without a proper header the offsets
    // that follow mean nothing, so the walk does not start.
    if (c[ConfigurationField::bLength] != LIBUSB_DT_CONFIG_SIZE ||
        c[ConfigurationField::bDescriptorType] != LIBUSB_DT_CONFIG) {
        problems.push_back(where + ": the whole descriptor starts with bLength " +
                           std::to_string(c[ConfigurationField::bLength]) + " and type " +
                           std::to_string(c[ConfigurationField::bDescriptorType]) +
                           ", not a configuration descriptor");
        return;
    }
    // A set, because an interface has one descriptor for each alternate setting while
    // bNumInterfaces counts the interface once. Interface 0 with settings 0 and 1 is one entry.
    std::set<uint8_t> interfaces;
    std::set<uint8_t> addresses; // of the current setting
    // -1 means that no interface descriptor has been met yet. It keeps close_setting() quiet the
    // first time it is called, when there is no earlier setting to judge.
    int expected_endpoints = -1;
    int endpoints_here = 0;
    std::string setting;
    // A setting's endpoints are complete only when the next interface descriptor or the end of the
    // configuration is reached, so this runs at both. With bNumEndpoints 2 and one endpoint
    // descriptor following, it reports 2 against 1.
    const auto close_setting = [&] {
        if (expected_endpoints >= 0 && endpoints_here != expected_endpoints)
            problems.push_back(setting + " says " + std::to_string(expected_endpoints) +
                               " endpoint(s) but " + std::to_string(endpoints_here) + " follow");
    };
    if (const uint8_t name = c[ConfigurationField::iConfiguration])
        facts.string_indexes.insert(name);
    // Starts at the configuration descriptor itself. Its type matches none of the branches that
    // read fields, so the walk just steps over its 9 bytes to the first descriptor behind it.
    size_t at = 0;
    while (at < c.size()) {
        const size_t length = c[at + DescriptorField::bLength];
        const std::string here = where + ": ";
        // A bLength of 0 would keep `at` where it is and the loop would never end. Together with
        // the fit test that follows, this also guarantees that the type byte read after both lies
        // inside the buffer.
        if (length < 2) {
            problems.push_back(here + "the descriptor at byte " + std::to_string(at) +
                               " has bLength " + std::to_string(length) +
                               ", less than the 2 bytes of its own length and type");
            return;
        }
        // For example, a bLength of 7 at byte 25 of 30 would end at byte 32. The walk stops,
        // because the place where another descriptor would start is unknown; the counts are not
        // judged then, as they would be incomplete.
        if (at + length > c.size()) {
            problems.push_back(here + "a descriptor at byte " + std::to_string(at) +
                               " has bLength " + std::to_string(length) +
                               ", which does not fit the " + std::to_string(c.size()) +
                               " bytes of wTotalLength");
            return;
        }
        const uint8_t type = c[at + DescriptorField::bDescriptorType];
        // Reported without reading its fields, and the walk goes on, since its length still leads
        // to the next descriptor. A short interface descriptor opens no new setting, so endpoints
        // after it are still counted for the one before; a short endpoint descriptor is not
        // counted.
        if (length < shortest_length(type)) {
            problems.push_back(here + descriptor_name(type) + " at byte " + std::to_string(at) +
                               " has bLength " + std::to_string(length) + ", less than " +
                               std::to_string(shortest_length(type)));
        } else if (type == LIBUSB_DT_INTERFACE) {
            // Must come before `setting`, `expected_endpoints` and `endpoints_here` are
            // overwritten, as it judges the previous setting by them.
            close_setting();
            const uint8_t number = c[at + InterfaceField::bInterfaceNumber];
            interfaces.insert(number);
            setting = "interface " + std::to_string(number) + " setting " +
                      std::to_string(c[at + InterfaceField::bAlternateSetting]);
            expected_endpoints = c[at + InterfaceField::bNumEndpoints];
            endpoints_here = 0;
            // Alternate settings of one interface may use the same endpoint address again, so a
            // repeat counts as a problem only within one setting.
            addresses.clear();
            if (const uint8_t name = c[at + InterfaceField::iInterface])
                facts.string_indexes.insert(name);
        } else if (type == LIBUSB_DT_ENDPOINT) {
            ++endpoints_here;
            ++endpoints_seen;
            const uint8_t address = c[at + EndpointField::bEndpointAddress];
            const std::string name = usb::endpoint_name(address);
            // Bits 0 to 3 are the endpoint number, bits 4 to 6 are reserved and bit 7 is the
            // direction. So 0x81 passes, 0x80 fails because number 0 belongs to the control
            // endpoint, and 0x91 fails for its reserved bit.
            if ((address & 0x0f) == 0 || (address & 0x70) != 0)
                problems.push_back(std::string(setting)
                                       .append(": endpoint address ")
                                       .append(name)
                                       .append(" is not 1 to 15"));
            if (!addresses.insert(address).second)
                problems.push_back(std::string(setting)
                                       .append(": endpoint ")
                                       .append(name)
                                       .append(" appears twice"));
            // The higher bits of bmAttributes describe synchronisation and usage, and must be
            // masked off for the comparison with the transfer types.
            if (const auto problem = packet_size_problem(
                    speed, c[at + EndpointField::bmAttributes] & kTransferTypeMask,
                    word(c, at + EndpointField::wMaxPacketSize)))
                problems.push_back("endpoint " + name + " wMaxPacketSize: " + *problem);
            // The companion is the descriptor that follows.
            const size_t next = at + length;
            // The bounds test comes first: an endpoint descriptor at the very end has nothing
            // behind it to look at, and that too is a missing companion. Below SuperSpeed no
            // companion is expected.
            if (super_speed(speed) &&
                (next + DescriptorField::bDescriptorType >= c.size() ||
                 c[next + DescriptorField::bDescriptorType] != LIBUSB_DT_SS_ENDPOINT_COMPANION))
                problems.push_back("endpoint " + name +
                                   " has no SuperSpeed endpoint companion descriptor after it");
        }
        at += length;
    }
    close_setting();
    // Compares the number of different interface numbers seen with the one declared. This is
    // reached only when the walk went through to the end, so a broken bLength does not cause a
    // second message about missing interfaces.
    const uint8_t interfaces_said = c[ConfigurationField::bNumInterfaces];
    if (interfaces.size() != interfaces_said)
        problems.push_back(where + " says " + std::to_string(interfaces_said) +
                           " interface(s) but " + std::to_string(interfaces.size()) +
                           " are described");
}

// What the host read of configuration `index` at enumeration: wTotalLength,
// or 0 when libusb has no copy of it.
unsigned enumerated_total_length(libusb_device_handle* handle, unsigned index) {
    // libusb allocates the descriptor, so the length is copied out before it is freed. A caller
    // has to take 0 as "not known".
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(libusb_get_device(handle), static_cast<uint8_t>(index),
                                     &config) != LIBUSB_SUCCESS)
        return 0;
    const unsigned total = config->wTotalLength;
    libusb_free_config_descriptor(config);
    return total;
}

// Reads configuration `index` as the device sends it now, its 9 bytes first
// and then wTotalLength; a problem when either does not hold what it says.
std::optional<Bytes> read_configuration(libusb_device_handle* handle, unsigned index,
                                        std::vector<std::string>& problems) {
    const std::string name = "configuration " + std::to_string(index);
    Bytes head;
    if (std::string problem =
            get_descriptor(handle, LIBUSB_DT_CONFIG, static_cast<uint8_t>(index), 0, head,
                           LIBUSB_DT_CONFIG_SIZE, "GET_DESCRIPTOR(" + name + ")");
        !problem.empty()) {
        problems.push_back(problem);
        return std::nullopt;
    }
    // The size test stands first and guards the two reads after it. Fewer than 9 bytes are a
    // problem even though the transfer itself succeeded.
    if (head.size() != LIBUSB_DT_CONFIG_SIZE ||
        head[ConfigurationField::bLength] != LIBUSB_DT_CONFIG_SIZE ||
        head[ConfigurationField::bDescriptorType] != LIBUSB_DT_CONFIG) {
        // The message is built from only as many bytes as came: bLength is named if there is at
        // least one byte, the type if there are at least two.
        std::string seen = std::to_string(head.size()) + " bytes came back for its first 9";
        if (!head.empty())
            seen += ", with bLength " + std::to_string(head[ConfigurationField::bLength]);
        if (head.size() > ConfigurationField::bDescriptorType)
            seen += " and type " + std::to_string(head[ConfigurationField::bDescriptorType]);
        problems.push_back(name + ": " + seen +
                           ": a configuration descriptor is 9 bytes of type 2");
        return std::nullopt;
    }
    const unsigned total = word(head, ConfigurationField::wTotalLength);
    if (total < LIBUSB_DT_CONFIG_SIZE) {
        std::string problem = name + ": wTotalLength " + std::to_string(total) +
                              ", less than the 9 bytes of the configuration descriptor itself";
        // A device that gave a sound length at enumeration and a wrong one now has changed its
        // answer in between; the enumerated value in the message shows that.
        if (const unsigned enumerated = enumerated_total_length(handle, index))
            problem += " (" + std::to_string(enumerated) + " when enumerated)";
        problems.push_back(problem);
        return std::nullopt;
    }
    Bytes whole;
    // `total` was read from two bytes and is at most 65535, so the cast to uint16_t loses nothing.
    if (std::string problem =
            get_descriptor(handle, LIBUSB_DT_CONFIG, static_cast<uint8_t>(index), 0, whole,
                           static_cast<uint16_t>(total),
                           "GET_DESCRIPTOR(configuration, " + std::to_string(total) + " bytes)");
        !problem.empty()) {
        problems.push_back(problem);
        return std::nullopt;
    }
    // Catches a device that stops early, say after 64 of 200 bytes. A result that gets past this
    // has exactly `total` bytes and so at least 9, which is what walk_configuration() requires of
    // its input.
    if (whole.size() != total) {
        problems.push_back(name + ": wTotalLength " + std::to_string(total) + " but " +
                           std::to_string(whole.size()) + " bytes came back");
        return std::nullopt;
    }
    return whole;
}

void check_configurations(const CheckTarget& target, Outcomes& outcomes, DeviceFacts& facts) {
    if (facts.configurations == 0) {
        outcomes.add("configuration descriptors", "EP0", CheckVerdict::Fail,
                     "no configuration to check: the device names none");
        return;
    }
    std::vector<std::string> problems;
    unsigned endpoints = 0;
    // A configuration that cannot be read has already put its reason into `problems`; the loop
    // goes on to the next one, so a single FAIL names what is wrong with all of them. `endpoints`
    // adds up over the configurations.
    for (unsigned index = 0; index < facts.configurations; ++index) {
        if (const std::optional<Bytes> whole = read_configuration(target.handle, index, problems))
            walk_configuration(*whole, target.speed, problems, facts, endpoints);
    }
    outcomes.judge("configuration descriptors", "EP0", problems,
                   std::to_string(facts.configurations) + " configuration(s), " +
                       std::to_string(endpoints) +
                       " endpoint(s): lengths, counts, addresses and packet sizes as " +
                       usb::speed_name(target.speed) + " speed allows");
}

// Works on the indexes that the device and configuration cases collected and must run after both.
// A configuration that could not be walked contributes none.
void check_strings(const CheckTarget& target, Outcomes& outcomes, const DeviceFacts& facts) {
    if (facts.string_indexes.empty()) {
        outcomes.add("string descriptors", "EP0", CheckVerdict::Skip,
                     "the descriptors name no strings");
        return;
    }
    std::vector<std::string> problems;
    Bytes languages;
    // 255 is the largest value the one-byte bLength can hold, so a whole string descriptor fits
    // whatever its size. String 0 holds language IDs and no text, and is asked for with language
    // 0.
    if (std::string problem = get_descriptor(target.handle, LIBUSB_DT_STRING, 0, 0, languages, 255,
                                             "GET_DESCRIPTOR(string 0, the languages)");
        !problem.empty()) {
        outcomes.add("string descriptors", "EP0", CheckVerdict::Fail, problem);
        return;
    }
    // Four bytes are the least that is useful: the 2-byte header and one language ID. Testing the
    // size first also makes the reads of bytes 0 to 3 valid.
    if (languages.size() < 4 || languages[0] != languages.size() || languages[0] % 2 != 0 ||
        languages[1] != LIBUSB_DT_STRING) {
        outcomes.add("string descriptors", "EP0", CheckVerdict::Fail,
                     "string 0 is not a list of language IDs (" + std::to_string(languages.size()) +
                         " bytes)");
        return;
    }
    // The first ID of the list is used for all the strings; further languages are not read.
    const auto language = static_cast<uint16_t>(word(languages, 2));
    // The tests form one chain, so each string adds one problem at most, and the size test
    // protects the reads of s[0] and s[1]. A descriptor of just its 2-byte header passes as an
    // empty string.
    for (uint8_t index : facts.string_indexes) {
        Bytes s;
        const std::string name = "string " + std::to_string(index);
        if (std::string problem = get_descriptor(target.handle, LIBUSB_DT_STRING, index, language,
                                                 s, 255, "GET_DESCRIPTOR(" + name + ")");
            !problem.empty())
            problems.push_back(problem);
        else if (s.size() < 2 || s[1] != LIBUSB_DT_STRING)
            problems.push_back(name + " is not a string descriptor");
        else if (s[0] != s.size())
            problems.push_back(name + " has bLength " + std::to_string(s[0]) + " but " +
                               std::to_string(s.size()) + " bytes came back");
        else if (s[0] % 2 != 0)
            problems.push_back(name + " has the odd bLength " + std::to_string(s[0]) +
                               ": after its 2-byte header a string descriptor holds UTF-16 "
                               "characters of 2 bytes each");
    }
    outcomes.judge("string descriptors", "EP0", problems,
                   std::to_string(facts.string_indexes.size()) + " string(s) in language " +
                       usb::hex_number(language, 4) + ", lengths as sent");
}

void check_status(const CheckTarget& target, Outcomes& outcomes) {
    std::vector<std::string> problems;
    unsigned status = 0;
    // Bit 0 is self-powered and bit 1 remote wakeup. SuperSpeed adds bits 2 to 4 for U1, U2 and
    // latency tolerance messages, hence the mask 0xffe0 there and 0xfffc at the lower speeds.
    if (const int rc = get_status(target.handle, LIBUSB_RECIPIENT_DEVICE, 0, status); rc < 0)
        problems.push_back(failed("GET_STATUS(device)", rc));
    else if (status & (super_speed(target.speed) ? 0xffe0u : 0xfffcu))
        problems.push_back("the device's status " + usb::hex_number(status, 4) +
                           " has reserved bits set");
    // Taken from the endpoints under test, so each interface is asked once however many of them it
    // has, and an interface without such an endpoint is not asked at all.
    std::set<uint8_t> interfaces;
    for (const usb::EndpointInfo& endpoint : target.endpoints)
        interfaces.insert(endpoint.location.interface_number);
    for (uint8_t number : interfaces) {
        // In USB 2.0 all 16 bits of an interface's status are reserved. SuperSpeed uses the lowest
        // two for function remote wakeup, which the mask 0xfffc lets through.
        if (const int rc = get_status(target.handle, LIBUSB_RECIPIENT_INTERFACE, number, status);
            rc < 0)
            problems.push_back(failed("GET_STATUS(interface " + std::to_string(number) + ")", rc));
        else if (status & (super_speed(target.speed) ? 0xfffcu : 0xffffu))
            problems.push_back("interface " + std::to_string(number) + "'s status " +
                               usb::hex_number(status, 4) + " has reserved bits set");
    }
    std::string names;
    for (const usb::EndpointInfo& endpoint : target.endpoints) {
        const std::string name = usb::endpoint_name(endpoint.address);
        names += (names.empty() ? "" : ", ") + name;
        // Bit 0 is the halt and the other bits are reserved, so 0 is the one answer without a
        // problem. The halt cases come later in the catalogue, so a halt found here was not set by
        // one of them.
        if (const int rc =
                get_status(target.handle, LIBUSB_RECIPIENT_ENDPOINT, endpoint.address, status);
            rc < 0)
            problems.push_back(failed("GET_STATUS(" + name + ")", rc));
        else if (status & 0xfffeu)
            problems.push_back(name + "'s status " + usb::hex_number(status, 4) +
                               " has reserved bits set");
        else if (status & 1u)
            problems.push_back(name + " reports itself halted before anything was asked of it");
    }
    outcomes.judge("GET_STATUS", "EP0" + (names.empty() ? "" : ", " + names), problems,
                   "device, " + std::to_string(interfaces.size()) + " interface(s) and " +
                       std::to_string(target.endpoints.size()) +
                       " endpoint(s) answer two bytes, no endpoint halted");
}

// Compares whole addresses, with the direction bit, so 0x01 and 0x81 are different ends. Each
// optional is tested before it is read, since a device may have no loop.
bool is_loop_end(const CheckTarget& target, const usb::EndpointInfo& endpoint) {
    return (target.loop_out && target.loop_out->address == endpoint.address) ||
           (target.loop_in && target.loop_in->address == endpoint.address);
}

// What a device reports moving beyond the buffer it was given is no count
// of data: an empty text when `moved` fits `asked`.
std::string overlong(const usb::EndpointInfo& endpoint, size_t asked, int moved) {
    // The sign is tested before the cast, as a negative count would turn into a huge size_t.
    // Callers use `moved` as an offset into the buffer only after this has returned an empty text.
    if (moved >= 0 && static_cast<size_t>(moved) <= asked)
        return {};
    return std::string(endpoint.is_in() ? "a read of " : "a write of ") + std::to_string(asked) +
           " bytes " + (endpoint.is_in() ? "from " : "to ") + usb::endpoint_name(endpoint.address) +
           " reported " + std::to_string(moved) +
           (endpoint.is_in() ? ": more than was asked" : ": more than was sent");
}

// Sends `size` bytes of the pattern through the loop and reads them back; an
// empty text when they came back as sent.
std::string round_trip(const CheckTarget& target, size_t size, size_t read_size) {
    // Both loop ends must be set, as they are dereferenced without a test; callers check that
    // first. The sequence is one write, then reads of `read_size` until the data is back or the
    // device ends a read early, then the comparison.
    Bytes sent(size);
    target.pattern->fill(sent.data(), sent.size(), 0);
    // transfer() takes a buffer it may change, so it gets a copy, and `sent` stays as the
    // reference for the comparison.
    Bytes out = sent;
    int moved = 0;
    if (const int rc = transfer(target.handle, *target.loop_out, out, moved); rc < 0)
        return failed("writing " + std::to_string(size) + " bytes", rc);
    if (std::string problem = overlong(*target.loop_out, size, moved); !problem.empty())
        return problem;
    if (static_cast<size_t>(moved) != size)
        return "the device took " + std::to_string(moved) + " of " + std::to_string(size) +
               " bytes";
    Bytes received;
    // With size 1024 and read_size 512 this makes two full reads. With size 100 and read_size 2048
    // the first read ends short and the loop with it. Once `size` bytes are here, no further read
    // is made that could wait for data that never comes.
    while (received.size() < size) {
        Bytes in(read_size);
        if (const int rc = transfer(target.handle, *target.loop_in, in, moved); rc < 0)
            return failed("reading back after " + std::to_string(received.size()) + " of " +
                              std::to_string(size) + " bytes",
                          rc);
        if (std::string problem = overlong(*target.loop_in, read_size, moved); !problem.empty())
            return problem;
        // Only the first `moved` bytes were received; the rest of `in` is the zero fill and must
        // not be taken for data.
        received.insert(received.end(), in.begin(), in.begin() + moved);
        if (moved == 0 || static_cast<size_t>(moved) < read_size)
            break; // a short packet ends the transfer
    }
    // Too much and too little are settled before the contents are compared, because std::mismatch
    // walks the whole of `sent` and needs `received` to be as long.
    if (received.size() > size)
        return std::to_string(received.size()) + " bytes came back where " + std::to_string(size) +
               " were sent: the IN endpoint answered with data nobody sent";
    if (received.size() != size)
        return std::to_string(received.size()) + " of " + std::to_string(size) + " bytes came back";
    const auto bad = std::mismatch(sent.begin(), sent.end(), received.begin());
    if (bad.first != sent.end())
        return "byte " + std::to_string(bad.first - sent.begin()) + " " +
               came_back_as(*bad.second, *bad.first);
    return {};
}

// The pattern as `endpoint` is sent it: cut by that endpoint's own packets,
// as a device that checks mod63 counts it (the loop's pattern follows the
// loop's OUT endpoint, and another OUT endpoint may have another size).
Bytes pattern_for(const CheckTarget& target, const usb::EndpointInfo& endpoint, size_t size) {
    // Takes the kind and the seed from the check's own pattern and changes only the packet size it
    // is cut by. The lower bound of 1 keeps an endpoint that declares no payload from giving a
    // packet size of 0.
    const StreamPattern pattern(target.pattern->kind(), size, target.pattern->seed(),
                                std::max(1u, endpoint.payload_per_interval));
    Bytes data(size);
    pattern.fill(data.data(), data.size(), 0);
    return data;
}

// A device that refuses data halts the endpoint once it has looked at it, so
// the endpoint must be found as it was before: not halted.
std::string halted_after(const CheckTarget& target, const usb::EndpointInfo& endpoint,
                         size_t moved) {
    // `moved` is used only for the message. If the status cannot be read, that counts as a problem
    // as well, because the endpoint is then not known to be free of a halt.
    unsigned status = 0;
    if (const int rc =
            get_status(target.handle, LIBUSB_RECIPIENT_ENDPOINT, endpoint.address, status);
        rc < 0)
        return failed("GET_STATUS after the data that followed the clear", rc);
    if ((status & 1u) == 0)
        return {};
    return "after the clear the device " + std::string(endpoint.is_in() ? "sent " : "took ") +
           std::to_string(moved) + " bytes and then halted the endpoint" +
           (endpoint.is_in() ? "" : ": it refused them");
}

// What must work once a halt is cleared: data moves again, and after a clear
// both ends start the data toggle at DATA0, so two packets in a row go through
// (a device that keeps its toggle drops one of them as a repeat). Through the
// loop they must come back as sent; an endpoint outside it must be left not
// halted, having taken or given them.
std::string flows_after_clear(const CheckTarget& target, const usb::EndpointInfo& endpoint) {
    const size_t packet = std::max(1u, endpoint.payload_per_interval);
    // The round trip uses both ends whichever of them was halted, and halted_after() then asks
    // about the one under test. The data is written in one transfer of two packets and read back
    // packet by packet: for 512 bytes, 1024 out and twice 512 in.
    if (is_loop_end(target, endpoint) && target.loop_out && target.loop_in) {
        if (std::string problem = round_trip(target, 2 * packet, packet); !problem.empty())
            return "after the clear, " + problem;
        return halted_after(target, endpoint, 2 * packet);
    }
    // A short packet after the two ends the device's request, however long:
    // firmware looks at what it took only then (the kernel's SourceSink
    // checks its pattern there, and halts on a wrong byte).
    Bytes data =
        endpoint.is_in() ? Bytes(2 * packet) : pattern_for(target, endpoint, 2 * packet + 1);
    int moved = 0;
    if (const int rc = transfer(target.handle, endpoint, data, moved); rc < 0)
        return "after the clear, " + failed(endpoint.is_in() ? "a read" : "a write", rc);
    if (std::string problem = overlong(endpoint, data.size(), moved); !problem.empty())
        return "after the clear, " + problem;
    // A transfer can succeed with an empty packet, which does not show that data flows again.
    if (moved == 0)
        return "after the clear, nothing moved";
    return halted_after(target, endpoint, static_cast<size_t>(moved));
}

// Halts the endpoint, sees it in the status and in a stalled transfer, clears it and sees data
// move again. The order matters: each step is judged against the state the one before it left, and
// the first that fails ends the case through `fail`.
void check_halt(const CheckTarget& target, const usb::EndpointInfo& endpoint, Outcomes& outcomes) {
    const std::string name = usb::endpoint_name(endpoint.address);
    const std::string used = is_loop_end(target, endpoint) && target.loop_out && target.loop_in
                                 ? usb::endpoint_name(target.loop_out->address) + ", " +
                                       usb::endpoint_name(target.loop_in->address)
                                 : name;
    // Clears the halt before it reports, so that the cases after this one do not meet an endpoint
    // that this one left halted. The result of the clear is ignored, since `why` already holds the
    // finding.
    const auto fail = [&](const std::string& why) {
        usb::clear_halt(target.handle, endpoint.address);
        outcomes.add("halt " + name, used, CheckVerdict::Fail, why);
    };
    if (const int rc = set_halt(target.handle, endpoint.address); rc < 0)
        return fail(failed("SET_FEATURE(ENDPOINT_HALT)", rc));
    unsigned status = 0;
    if (const int rc =
            get_status(target.handle, LIBUSB_RECIPIENT_ENDPOINT, endpoint.address, status);
        rc < 0)
        return fail(failed("GET_STATUS after SET_FEATURE(ENDPOINT_HALT)", rc));
    if ((status & 1u) == 0)
        return fail("GET_STATUS says not halted after SET_FEATURE(ENDPOINT_HALT)");
    const size_t packet = std::max(1u, endpoint.payload_per_interval);
    Bytes data = endpoint.is_in() ? Bytes(packet) : pattern_for(target, endpoint, packet);
    int moved = 0;
    // LIBUSB_ERROR_PIPE is how libusb reports a stall and is the one result wanted here. Another
    // negative code, such as a timeout, means the endpoint did not answer as halted, and 0 means
    // that it went on working.
    if (const int rc = transfer(target.handle, endpoint, data, moved); rc != LIBUSB_ERROR_PIPE)
        return fail(rc < 0 ? "a transfer to the halted endpoint did not stall: " +
                                 std::string(libusb_strerror(rc))
                           : "a transfer to the halted endpoint went through (" +
                                 std::to_string(moved) + " bytes) instead of stalling");
    // Whether the halt outlived the stalled transfer: the host may have
    // cleared it already, and then our clear proves nothing.
    if (const int rc =
            get_status(target.handle, LIBUSB_RECIPIENT_ENDPOINT, endpoint.address, status);
        rc < 0)
        return fail(failed("GET_STATUS after the stalled transfer", rc));
    // The same status means different things on different stacks. A cleared halt may be the
    // device's fault or the work of WinUSB, so the stack is part of the decision. What is found is
    // kept, because the wording of the PASS depends on it.
    const usb::HaltAfterStall after_stall = usb::halt_after_stall(target.stack, (status & 1u) != 0);
    if (after_stall == usb::HaltAfterStall::ClearedByDevice)
        return fail("the halt was gone after the stalled transfer (GET_STATUS 0), before any "
                    "CLEAR_FEATURE(ENDPOINT_HALT): a halt stays until the host clears it");
    // Sent even when the host's stack has already cleared the halt, so that the checks after it
    // start from the same request on either path.
    if (const int rc = usb::clear_halt(target.handle, endpoint.address); rc < 0)
        return fail(failed("CLEAR_FEATURE(ENDPOINT_HALT)", rc));
    if (const int rc =
            get_status(target.handle, LIBUSB_RECIPIENT_ENDPOINT, endpoint.address, status);
        rc < 0)
        return fail(failed("GET_STATUS after CLEAR_FEATURE(ENDPOINT_HALT)", rc));
    if (status & 1u)
        return fail("GET_STATUS still says halted after CLEAR_FEATURE(ENDPOINT_HALT)");
    // A status of 0 alone is not enough: firmware may drop the halt bit and still not move data.
    if (std::string problem = flows_after_clear(target, endpoint); !problem.empty())
        return fail(problem);
    // Still a PASS, but the detail has to say that the device's own CLEAR_FEATURE was not put to
    // the test, since the halt was gone before the request was sent.
    if (after_stall == usb::HaltAfterStall::ClearedByWinUsb) {
        outcomes.add("halt " + name, used, CheckVerdict::Pass,
                     "SET_FEATURE halts it (GET_STATUS 1, the next transfer stalls); WinUSB "
                     "cleared the halt itself after the stalled transfer (GET_STATUS 0), so the "
                     "device's CLEAR_FEATURE was not tested; two packets go through after, "
                     "leaving it not halted");
        return;
    }
    outcomes.add("halt " + name, used, CheckVerdict::Pass,
                 "SET_FEATURE halts it (GET_STATUS 1, the next transfer stalls), CLEAR_FEATURE "
                 "clears it (GET_STATUS 0) and two packets go through after, leaving it not "
                 "halted");
}

// A transfer that the device ends early, with a short packet, is data.
void check_short_read(const CheckTarget& target, Outcomes& outcomes) {
    if (!target.loop_out || !target.loop_in) {
        outcomes.add("short read", "-", CheckVerdict::Skip, target.no_loop);
        return;
    }
    const std::string used = usb::endpoint_name(target.loop_out->address) + ", " +
                             usb::endpoint_name(target.loop_in->address);
    const size_t packet = std::max(1u, target.loop_in->payload_per_interval);
    // Less than one packet, so that the packet is a short one: a packet size of 512 gives 100
    // bytes, 64 gives 63. A packet size of 1 would leave 0 bytes, and 1 is sent instead.
    const size_t size = std::min<size_t>(100, packet - 1 > 0 ? packet - 1 : 1);
    // The read asks for four packets while less than one is coming, so it can complete only if the
    // device's packet ends it. For 512-byte packets, 100 bytes must end a read of 2048.
    if (std::string problem = round_trip(target, size, 4 * packet); !problem.empty()) {
        outcomes.add("short read", used, CheckVerdict::Fail, problem);
        return;
    }
    outcomes.add("short read", used, CheckVerdict::Pass,
                 "a " + std::to_string(size) + "-byte packet ended a " +
                     std::to_string(4 * packet) + "-byte read as data, all of it as sent");
}

// Gadget Zero keeps a buffer that vendor request 0x5b writes and 0x5c reads
// back; the kernel's usbtest uses it to test control transfers of every length.
void check_control_round_trip(const CheckTarget& target, Outcomes& outcomes) {
    std::vector<std::string> problems;
    // The lengths 63, 64 and 65 lie on both sides of a 64-byte packet on endpoint 0, where a
    // transfer goes from one packet to two; the longer ones need many packets.
    const uint16_t lengths[] = {1, 8, 63, 64, 65, 255, 512, 1000, 4096};
    unsigned done = 0;
    for (uint16_t length : lengths) {
        Bytes sent(length);
        target.pattern->fill(sent.data(), sent.size(), length);
        const int rc = libusb_control_transfer(target.handle, kVendorOut, kControlWrite, 0, 0,
                                               sent.data(), length, kTimeoutMs);
        // A stall on the very first length means that the device does not know the request, which
        // is no fault. Once a length has gone through, the request is known to exist, and a stall
        // falls to the test below and becomes a FAIL.
        if (rc == LIBUSB_ERROR_PIPE && done == 0) {
            outcomes.add("control round trip", "EP0", CheckVerdict::Skip,
                         "the device stalls vendor request 0x5b: it has no Gadget Zero control "
                         "buffer");
            return;
        }
        // One comparison covers both an error, which is negative, and a count that differs. The
        // first problem ends the loop, as the buffer's contents can no longer be relied on for the
        // next length.
        if (rc != length) {
            problems.push_back(rc < 0 ? failed("writing " + std::to_string(length) + " bytes", rc)
                                      : "the device took " + std::to_string(rc) + " of " +
                                            std::to_string(length) + " bytes");
            break;
        }
        Bytes received(length);
        const int got = libusb_control_transfer(target.handle, kVendorIn, kControlRead, 0, 0,
                                                received.data(), length, kTimeoutMs);
        // The write was accepted, but without a matching read nothing can be compared. As with the
        // write, this is a SKIP only while no length has gone through.
        if (got == LIBUSB_ERROR_PIPE && done == 0) {
            outcomes.add("control round trip", "EP0", CheckVerdict::Skip,
                         "the device takes vendor request 0x5b but stalls 0x5c: it has no Gadget "
                         "Zero control buffer");
            return;
        }
        if (got != length) {
            problems.push_back(
                got < 0 ? failed("reading back " + std::to_string(length) + " bytes", got)
                : got > length
                    ? "a read of " + std::to_string(length) + " bytes reported " +
                          std::to_string(got) + ": more than was asked"
                    : std::to_string(got) + " of " + std::to_string(length) + " bytes came back");
            break;
        }
        // Both buffers hold `length` bytes, and the read has just been found to have filled all of
        // its own, so each byte compared was reported as received.
        if (const auto bad = std::mismatch(sent.begin(), sent.end(), received.begin());
            bad.first != sent.end()) {
            problems.push_back(std::to_string(length) + " bytes written, byte " +
                               std::to_string(bad.first - sent.begin()) + " " +
                               came_back_as(*bad.second, *bad.first));
            break;
        }
        ++done;
    }
    outcomes.judge("control round trip", "EP0", problems,
                   std::to_string(done) + " lengths from 1 to 4096 bytes written with 0x5b and "
                                          "read back with 0x5c unchanged");
}

} // namespace

// Makes round_trip() callable from other source files, which the unnamed namespace prevents. The
// same condition holds: loop_out and loop_in must both be set.
std::string loop_round_trip(const CheckTarget& target, size_t size, size_t read_size) {
    return round_trip(target, size, read_size);
}

// PASS is returned behind the switch, so a verdict added to the enumeration would read as PASS
// until it gets a case here.
const char* verdict_name(CheckVerdict verdict) {
    switch (verdict) {
    case CheckVerdict::Fail:
        return "FAIL";
    case CheckVerdict::Skip:
        return "SKIP";
    case CheckVerdict::Pass:
        break;
    }
    return "PASS";
}

// Builds the list of cases first and then runs it in order. Earlier cases leave results for later
// ones in `facts`, `windows` and whatever `target` points to, so moving an entry can change what
// another one sees. The run ends early when a case is cut or a stop is requested.
CatalogueRun run_catalogue(const CheckTarget& target, const CheckReporter& report) {
    Outcomes outcomes{target.handle, report, {}};
    DeviceFacts facts;
    // The lambdas hold references to the locals of this function, so they must be run before it
    // returns. Their arguments are evaluated at the call: `facts.configurations` is what the
    // device descriptor case has stored by then, not the 0 it holds while the list is built.
    std::vector<std::function<void()>> cases = {
        [&] { check_device_descriptor(target, outcomes, facts); },
        [&] { check_configurations(target, outcomes, facts); },
        [&] { check_strings(target, outcomes, facts); },
        [&] { check_status(target, outcomes); },
        [&] {
            outcomes.add(check_bad_descriptor(target, facts.configurations, facts.string_indexes));
        },
        [&] { outcomes.add(check_other_speed(target)); },
        [&] { outcomes.add(check_bos(target)); },
        [&] { outcomes.add(check_requests_that_fail(target)); },
    };
    // Each case gets its own copy of the endpoint, while the target and the outcomes are shared by
    // reference. The halt cases run in the order of `target.endpoints`.
    for (const usb::EndpointInfo& endpoint : target.endpoints)
        cases.emplace_back([&, endpoint] { check_halt(target, endpoint, outcomes); });
    cases.insert(cases.end(), {
                                  [&] { check_short_read(target, outcomes); },
                                  [&] { outcomes.add(check_alternate_settings(target)); },
                                  [&] { outcomes.add(check_toggle_after_clear(target)); },
                                  [&] { outcomes.add(check_queued_transfers(target)); },
                                  [&] { outcomes.add(check_cancel_in_flight(target)); },
                                  [&] { outcomes.add(check_varied_lengths(target)); },
                              });
    // One case for each periodic IN endpoint. Where there is none, a single case is added in their
    // place, so the report still has an entry on the subject.
    const std::vector<usb::EndpointInfo> periodic = periodic_in_endpoints(target);
    if (periodic.empty())
        cases.emplace_back([&] { outcomes.add(no_service_interval()); });
    for (const usb::EndpointInfo& endpoint : periodic)
        cases.emplace_back(
            [&, endpoint] { outcomes.add(check_service_interval(target, endpoint)); });
    cases.insert(cases.end(), {
                                  [&] { check_control_round_trip(target, outcomes); },
                              });
    WindowsFindings windows;
    // Set before the list runs, because the Windows cases receive `windows` and the last of them,
    // windows_driver(), has nothing else to judge by. It therefore has to stay behind the two
    // descriptor cases.
    windows.interface = interface_under_test(target);
    cases.insert(cases.end(), {
                                  [&] { outcomes.add(check_ms_os_10(target, windows)); },
                                  [&] { outcomes.add(check_ms_os_20(target, windows)); },
                                  [&] { outcomes.add(check_serial_number(target)); },
                                  [&] { outcomes.add(windows_driver(windows)); },
                              });
    // Last: a board that does not come back as it was leaves nothing to check.
    if (target.resets > 0)
        cases.emplace_back([&] { outcomes.add(check_resets(target, target.resets)); });
    for (const std::function<void()>& run_case : cases) {
        run_case();
        // Asked before the stop signal, so that a cut recorded by the case itself keeps its own
        // reason and name and is not overwritten as a stop between cases.
        if (outcomes.cut())
            break;
        // The cases on endpoint 0 are short: one that saw the request ends,
        // and its verdict stands.
        if (StopSignal::requested()) {
            outcomes.run.cut = CaseCut::StopRequested;
            // Tells a stop after a finished case from one that interrupted a case. `cut_case` then
            // names the last case that ended, whose verdict is in `ended`, and not a case without
            // a verdict. This applies after the final case as well.
            outcomes.run.cut_between = true;
            if (!outcomes.run.ended.empty())
                outcomes.run.cut_case = outcomes.run.ended.back().name;
            break;
        }
    }
    // `run` is a member and not a local variable of its own, so without std::move the return would
    // copy all the stored outcomes.
    return std::move(outcomes.run);
}

} // namespace pipegauge
