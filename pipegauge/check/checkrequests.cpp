// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/check/checkrequests.h"

#include "pipegauge/check/checkcatalogue.h"
#include "pipegauge/check/checkcontrol.h"
#include "usb/claimedinterface.h"
#include "usb/descriptors.h"
#include "usb/hextext.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

namespace pipegauge {

namespace {

using Bytes = std::vector<uint8_t>;

// Checks how a device answers standard requests on endpoint 0: which it must refuse with a STALL,
// what its descriptors must say, and whether endpoint 0 still works afterwards. Each check gathers
// its findings as texts and returns one CheckOutcome, which fails if a finding was gathered.
// Single requests go through control_in and get_descriptor and block; the requests that must fail
// are queued asynchronously by run_queue and judged once all have ended. The last two checks also
// send data through the loop pair, because a data toggle that was not reset shows only in the
// traffic that follows.
constexpr unsigned kTimeoutMs = 1000;
constexpr uint8_t kDeviceQualifier = 0x06; // descriptor types libusb does not name
constexpr uint8_t kOtherSpeedConfig = 0x07;
constexpr uint8_t kDescriptorTypeNobodyHas = 0x42;
constexpr uint8_t kMicrosoftOsString = 0xee; // a string a device may answer unnamed
constexpr uint16_t kEnglish = 0x0409;
constexpr uint8_t kStandardIn = LIBUSB_ENDPOINT_IN;
constexpr auto kInterfaceIn =
    static_cast<uint8_t>(unsigned{LIBUSB_ENDPOINT_IN} | unsigned{LIBUSB_RECIPIENT_INTERFACE});
constexpr auto kEndpointIn =
    static_cast<uint8_t>(unsigned{LIBUSB_ENDPOINT_IN} | unsigned{LIBUSB_RECIPIENT_ENDPOINT});
constexpr uint8_t kReservedRequest = 0x02; // no standard request has this code
constexpr uint8_t kDeviceCapability = 0x10;
constexpr uint8_t kUsb2Extension = 0x02;
constexpr uint8_t kSuperSpeedCapability = 0x03;
constexpr uint8_t kPlatform = 0x05;
constexpr uint32_t kLpm = 0x02;
// The mask covers bit 0, bits 5 to 7 and bits 16 to 31 of bmAttributes. kLpm, bit 1, lies outside
// it, so the test for reserved bits and the one for link power management do not disturb each
// other.
constexpr uint32_t kUsb2ExtensionReserved = 0xffff00e1;
constexpr unsigned kSuperSpeedSupported = 0x08; // wSpeedsSupported

unsigned word(const Bytes& bytes, size_t at) {
    return le16(bytes, at);
}

// The high byte is the major version, and the two nibbles of the low byte are printed as separate
// digits, zeros kept: 0x0200 gives "2.00", 0x0201 gives "2.01" and 0x0210 gives "2.10".
std::string bcd_text(unsigned bcd) {
    return std::to_string(bcd >> 8) + "." + std::to_string((bcd >> 4) & 0xf) +
           std::to_string(bcd & 0xf);
}

// What a request that must stall did instead; empty when it stalled.
std::string not_stalled(const std::string& what, const Reply& reply) {
    // Only libusb's pipe error counts as a stall. An answer of zero bytes is still an answer and
    // is reported as one, while a time-out or a lost device is reported with libusb's own text.
    if (reply.stalled())
        return {};
    if (reply.rc >= 0)
        return what + " was answered with " + std::to_string(reply.rc) +
               " bytes instead of a STALL";
    return what + " did not stall: " + libusb_strerror(reply.rc);
}

// Endpoint 0 still works: the device descriptor comes back whole.
std::string device_descriptor_after(libusb_device_handle* handle, const std::string& what) {
    const Reply reply = get_descriptor(handle, LIBUSB_DT_DEVICE, 0, 18);
    if (reply.rc < 0)
        return failed("after " + what + ", GET_DESCRIPTOR(device)", reply.rc);
    // A short answer is a success to libusb, so the size has to be tested too, and before bytes[1]
    // is read, since an answer of no bytes leaves the vector empty.
    if (reply.bytes.size() != 18 || reply.bytes[1] != LIBUSB_DT_DEVICE)
        return "after " + what + ", " + std::to_string(reply.bytes.size()) +
               " bytes came back for the device descriptor";
    return {};
}

// Both ends are dereferenced without a test, so a caller must first have made sure that the target
// has a loop pair.
std::string endpoints_of_loop(const CheckTarget& target) {
    return usb::endpoint_name(target.loop_out->address) + ", " +
           usb::endpoint_name(target.loop_in->address);
}

} // namespace

// Passes only if each request stalls and the device descriptor can be fetched whole straight after
// it. `configurations` is the number of configurations, and `string_indexes` holds the string
// indexes already known, which the string request steers clear of.
CheckOutcome check_bad_descriptor(const CheckTarget& target, unsigned configurations,
                                  const std::set<uint8_t>& string_indexes) {
    struct Bad {
        std::string what;
        uint8_t type;
        unsigned index;
        uint16_t language;
    };
    // Configuration indexes start at 0, so the count itself is the first index past the end: a
    // device with 1 configuration is asked for number 1, one with 2 for number 2.
    std::vector<Bad> requests = {
        {"GET_DESCRIPTOR(type " + usb::hex_number(kDescriptorTypeNobodyHas, 2) + ")",
         kDescriptorTypeNobodyHas, 0, 0},
        {"GET_DESCRIPTOR(configuration " + std::to_string(configurations) + ")", LIBUSB_DT_CONFIG,
         configurations, 0},
    };
    // The set is ordered, so its last element is the highest index: {1, 2, 5} gives 6. An empty
    // set gives 1, because string 0 is the list of languages. The sum is unsigned int, so 255
    // gives 256 and is turned away below instead of wrapping to 0.
    unsigned next_string = string_indexes.empty() ? 1u : *string_indexes.rbegin() + 1u;
    // With 0xed as the highest known index the next would be 0xee, which a device may rightly
    // answer, so 0xef is asked for instead.
    if (next_string == kMicrosoftOsString)
        ++next_string;
    if (next_string <= 0xff)
        requests.push_back({"GET_DESCRIPTOR(string " + std::to_string(next_string) + ")",
                            LIBUSB_DT_STRING, next_string, kEnglish});
    std::vector<std::string> problems;
    std::string names;
    for (const Bad& bad : requests) {
        // The index travels in the low byte of wValue. Without this test the cast below would turn
        // 256 into 0 and ask for a descriptor that exists.
        if (bad.index > 0xff)
            continue;
        names += (names.empty() ? "" : ", ") + bad.what;
        const Reply reply = get_descriptor(target.handle, bad.type, static_cast<uint8_t>(bad.index),
                                           255, bad.language);
        if (std::string problem = not_stalled(bad.what, reply); !problem.empty())
            problems.push_back(problem);
        // A missed stall alone lets the loop go on, but once the device descriptor no longer comes
        // back it ends: the answers to later requests would then tell more about a stuck endpoint
        // 0 than about the requests themselves.
        if (std::string problem = device_descriptor_after(target.handle, bad.what);
            !problem.empty()) {
            problems.push_back(problem);
            break;
        }
    }
    return {"bad descriptor", "EP0", problems.empty() ? CheckVerdict::Pass : CheckVerdict::Fail,
            problems.empty() ? names + " stall, and the device descriptor comes back after each"
                             : join(problems)};
}

namespace {

// What is wrong with endpoint sizes of a configuration at `speed` (full or
// high), walked within the bytes that came.
void walk_packet_sizes(const Bytes& c, int speed, const std::string& where,
                       std::vector<std::string>& problems) {
    // The walk moves by each descriptor's own bLength, so descriptors of types it does not know
    // are stepped over. The condition makes sure that bLength and the type byte are both there
    // before either is read.
    for (size_t at = 0; at + 2 <= c.size();) {
        const size_t length = c[at];
        // A bLength of 0 would keep the walk in place for ever, and 1 would not even cover the
        // type byte. A length past the end would let the endpoint fields be read beyond the
        // vector. After either there is no telling where the next descriptor starts, so the walk
        // ends.
        if (length < 2 || at + length > c.size()) {
            problems.push_back(where + ": the descriptor at byte " + std::to_string(at) +
                               " has bLength " + std::to_string(length) +
                               ", which does not fit what came");
            return;
        }
        if (c[at + 1] == LIBUSB_DT_ENDPOINT && length >= LIBUSB_DT_ENDPOINT_SIZE) {
            const unsigned type = c[at + 3] & 3u;
            // The low 11 bits of wMaxPacketSize are the packet size, and the bits above them ask
            // for extra transactions in a microframe. 0x0200 gives 512 and no high bandwidth;
            // 0x1400 gives 1024 with high bandwidth.
            const unsigned size = word(c, at + 4) & 0x7ffu;
            const bool high_bandwidth = (word(c, at + 4) >> 11) != 0;
            const std::string name = usb::endpoint_name(c[at + 2]);
            // Full speed knows no extra transactions, allows bulk packets of 8, 16, 32 or 64 bytes
            // only, and interrupt packets of up to 64. The size of an isochronous endpoint is not
            // judged here.
            if (speed == LIBUSB_SPEED_FULL &&
                (high_bandwidth ||
                 (type == LIBUSB_TRANSFER_TYPE_BULK && size != 8 && size != 16 && size != 32 &&
                  size != 64) ||
                 (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && size > 64)))
                problems.push_back(std::string(where)
                                       .append(": endpoint ")
                                       .append(name)
                                       .append(" has ")
                                       .append(std::to_string(size))
                                       .append(" bytes, which full speed does not allow"));
            // At high speed only bulk endpoints are judged, since they have one permitted size. A
            // bulk endpoint that still says 64 in its high-speed configuration is reported here.
            if (speed == LIBUSB_SPEED_HIGH && type == LIBUSB_TRANSFER_TYPE_BULK && size != 512)
                problems.push_back(std::string(where)
                                       .append(": bulk endpoint ")
                                       .append(name)
                                       .append(" has ")
                                       .append(std::to_string(size))
                                       .append(" bytes, not the 512 of high speed"));
        }
        at += length;
    }
}

// The other-speed configuration `index` against the configuration at this
// speed: the same interfaces and value, packet sizes of the other speed.
void check_other_speed_config(libusb_device_handle* handle, unsigned index, int other_speed,
                              std::vector<std::string>& problems) {
    const std::string where = "other-speed configuration " + std::to_string(index);
    // The 9 bytes of the header are fetched first, because only their wTotalLength tells how much
    // to ask for in the second request. Each failed step returns, as the later ones read fields
    // that it vouches for.
    const Reply head = get_descriptor(handle, kOtherSpeedConfig, static_cast<uint8_t>(index), 9);
    if (head.rc < 0) {
        problems.push_back(failed("GET_DESCRIPTOR(" + where + ")", head.rc));
        return;
    }
    if (head.bytes.size() != 9 || head.bytes[0] != 9 || head.bytes[1] != kOtherSpeedConfig) {
        problems.push_back(where + ": " + std::to_string(head.bytes.size()) +
                           " bytes came back, not a descriptor of 9 bytes and type 7");
        return;
    }
    // A smaller total would make the second request too short for a whole header, and bytes 4 and
    // 5 of that reply are read below without another test.
    if (word(head.bytes, 2) < 9) {
        problems.push_back(where + ": wTotalLength " + std::to_string(word(head.bytes, 2)) +
                           ", less than the 9 bytes of the descriptor itself");
        return;
    }
    const Reply whole = get_descriptor(handle, kOtherSpeedConfig, static_cast<uint8_t>(index),
                                       static_cast<uint16_t>(word(head.bytes, 2)));
    // Exactly wTotalLength bytes were asked for, so a different size without an error means that
    // the device sent fewer than it had announced.
    if (whole.rc < 0 || whole.bytes.size() != word(head.bytes, 2)) {
        problems.push_back(
            whole.rc < 0 ? failed("GET_DESCRIPTOR(" + where + ", whole)", whole.rc)
                         : where + ": wTotalLength " + std::to_string(word(head.bytes, 2)) +
                               " but " + std::to_string(whole.bytes.size()) + " bytes came back");
        return;
    }
    libusb_config_descriptor* config = nullptr;
    // The configuration at the present speed is the one libusb holds. If it cannot be had, the
    // comparison is left out and the packet sizes are still walked. It is freed only on success,
    // since only then was one handed out.
    if (libusb_get_config_descriptor(libusb_get_device(handle), static_cast<uint8_t>(index),
                                     &config) == LIBUSB_SUCCESS) {
        if (config->bNumInterfaces != whole.bytes[4] ||
            config->bConfigurationValue != whole.bytes[5])
            problems.push_back(where + " has " + std::to_string(whole.bytes[4]) +
                               " interface(s) and value " + std::to_string(whole.bytes[5]) +
                               ", the configuration " + std::to_string(config->bNumInterfaces) +
                               " and " + std::to_string(config->bConfigurationValue));
        libusb_free_config_descriptor(config);
    }
    walk_packet_sizes(whole.bytes, other_speed, where, problems);
}

} // namespace

// The speed decides what the two replies must be. At speeds other than full and high both must
// stall. At full speed a stalled qualifier marks a device without high speed, whose other-speed
// configuration must stall as well. Otherwise the qualifier has to come back, and every
// other-speed configuration is read and walked.
CheckOutcome check_other_speed(const CheckTarget& target) {
    CheckOutcome outcome{"other speed", "EP0", CheckVerdict::Pass, {}};
    const Reply qualifier = get_descriptor(target.handle, kDeviceQualifier, 0, 10);
    // This reply counts only where a stall is due. Where the device does describe its other speed,
    // check_other_speed_config asks again for each index, 0 included.
    const Reply other = get_descriptor(target.handle, kOtherSpeedConfig, 0, 9);
    std::vector<std::string> problems;
    if (target.speed != LIBUSB_SPEED_HIGH && target.speed != LIBUSB_SPEED_FULL) {
        // A SuperSpeed device at SuperSpeed, and a low-speed one, has no other
        // speed of USB 2.0 to describe.
        const std::string speed = usb::speed_name(target.speed) + " speed";
        for (const std::string& problem :
             {not_stalled("at " + speed + ", GET_DESCRIPTOR(device qualifier)", qualifier),
              not_stalled("at " + speed + ", GET_DESCRIPTOR(other-speed configuration)", other)})
            if (!problem.empty())
                problems.push_back(problem);
        outcome.detail = "the device qualifier and the other-speed configuration stall, as they "
                         "must at " +
                         speed;
    } else if (target.speed == LIBUSB_SPEED_FULL && qualifier.stalled()) {
        if (std::string problem = not_stalled(
                "GET_DESCRIPTOR(other-speed configuration) of a full-speed-only device", other);
            !problem.empty())
            problems.push_back(problem);
        outcome.detail = "full speed only: the device qualifier and the other-speed "
                         "configuration stall";
    } else if (qualifier.rc < 0) {
        problems.push_back(failed("GET_DESCRIPTOR(device qualifier) at high speed", qualifier.rc));
    } else {
        libusb_device_descriptor device{};
        libusb_get_device_descriptor(libusb_get_device(target.handle), &device);
        const Bytes& q = qualifier.bytes;
        // Byte 7 is read only when all ten bytes came. Otherwise the 0 is a filler that is never
        // reported, because the next test catches the wrong size first and keeps q[8] from being
        // read as well.
        const unsigned ep0 = q.size() == 10 ? q[7] : 0;
        if (q.size() != 10 || q[0] != 10 || q[1] != kDeviceQualifier)
            problems.push_back(std::to_string(q.size()) +
                               " bytes came back for the device qualifier: it is 10 bytes of "
                               "type 6");
        else if (word(q, 2) < 0x0200 || (ep0 != 8 && ep0 != 16 && ep0 != 32 && ep0 != 64) ||
                 q[8] != device.bNumConfigurations)
            problems.push_back(
                "the device qualifier says bcdUSB " + usb::hex_number(word(q, 2), 4) +
                ", bMaxPacketSize0 " + std::to_string(ep0) + ", " + std::to_string(q[8]) +
                " configuration(s); the device has " + std::to_string(device.bNumConfigurations));
        // Packet sizes are judged by the rules of the speed described, not of the one in use: with
        // the device at high speed, a bulk endpoint of 64 bytes in the other-speed configuration
        // is right and one of 512 is reported.
        const int other_speed =
            target.speed == LIBUSB_SPEED_HIGH ? LIBUSB_SPEED_FULL : LIBUSB_SPEED_HIGH;
        for (unsigned index = 0; index < device.bNumConfigurations; ++index)
            check_other_speed_config(target.handle, index, other_speed, problems);
        outcome.detail = "the device qualifier and " + std::to_string(device.bNumConfigurations) +
                         " other-speed configuration(s) describe the device at " +
                         usb::speed_name(other_speed) + " speed as it is at this one";
    }
    // The branches that can pass left the wording of a pass in `detail`; a single problem replaces
    // it.
    if (!problems.empty()) {
        outcome.verdict = CheckVerdict::Fail;
        outcome.detail = join(problems);
    }
    return outcome;
}

namespace {

// The capabilities in a BOS descriptor that came whole: each one's length
// fits, and is what its type needs.
void walk_capabilities(const Bytes& bos, unsigned bcd_usb, int speed,
                       std::vector<std::string>& problems, std::vector<std::string>& seen) {
    unsigned count = 0;
    bool usb2 = false;
    bool super = false;
    // The walk starts after the 5 bytes of the BOS header. The caller passes in only a descriptor
    // of at least that size whose length equals its wTotalLength, so bos[4] and the end of the
    // vector can be relied on.
    for (size_t at = 5; at < bos.size();) {
        const size_t length = bos[at];
        // Three bytes are the least that hold the length, the descriptor type and the capability
        // type read below. A length that does not fit returns at once, without the tests at the
        // end, because the capabilities behind it cannot be found and would be reported as
        // missing.
        if (length < 3 || at + length > bos.size()) {
            problems.push_back("the capability at byte " + std::to_string(at) + " has bLength " +
                               std::to_string(length) + ", which does not fit wTotalLength");
            return;
        }
        // A descriptor of the wrong type is counted too, so it gives one problem of its own and
        // not a second one about bNumDeviceCaps.
        ++count;
        const uint8_t type = bos[at + 2];
        if (bos[at + 1] != kDeviceCapability) {
            problems.push_back("the descriptor at byte " + std::to_string(at) + " has type " +
                               std::to_string(bos[at + 1]) + ", not a device capability (16)");
        } else if (type == kUsb2Extension) {
            // The flag is set by the type alone, before the contents are judged, so a malformed
            // extension is reported for what is wrong in it and not also as absent. The SuperSpeed
            // flag works in the same way.
            usb2 = true;
            seen.emplace_back("USB 2.0 extension");
            // bmAttributes is 4 bytes, little-endian, after the 3 bytes of the header: 02 00 00 00
            // gives 2, link power management alone. The top byte is widened to uint32_t first,
            // because as an int its high bit would be shifted into the sign. The 0 for a short
            // capability is not judged, as the length test comes first.
            const uint32_t attributes = length >= 7
                                            ? bos[at + 3] | bos[at + 4] << 8 | bos[at + 5] << 16 |
                                                  uint32_t{bos[at + 6]} << 24
                                            : 0;
            if (length != 7)
                problems.push_back("the USB 2.0 extension has bLength " + std::to_string(length) +
                                   ", not 7");
            else if (attributes & kUsb2ExtensionReserved)
                problems.push_back("the USB 2.0 extension's bmAttributes " +
                                   usb::hex_number(attributes, 8) + " has reserved bits set");
            else if (bcd_usb >= 0x0201 && !(attributes & kLpm))
                problems.push_back("bcdUSB " + bcd_text(bcd_usb) +
                                   " but the USB 2.0 extension does not say link power "
                                   "management is supported");
        } else if (type == kSuperSpeedCapability) {
            super = true;
            seen.emplace_back("SuperSpeed");
            // wSpeedsSupported, at bytes 4 and 5, is read only once the length is known to be 10.
            // A value of 0x000e contains the bit 0x08 and passes; 0x0006 does not and is reported.
            if (length != 10)
                problems.push_back("the SuperSpeed capability has bLength " +
                                   std::to_string(length) + ", not 10");
            else if (!(word(bos, at + 4) & kSuperSpeedSupported))
                problems.push_back("the SuperSpeed capability's wSpeedsSupported " +
                                   usb::hex_number(word(bos, at + 4), 4) +
                                   " does not include SuperSpeed");
        } else if (type == kPlatform) {
            // Platform capabilities and those of types not handled here are only listed for the
            // report; beyond a length that fits, nothing in them is judged.
            seen.emplace_back("platform");
        } else {
            seen.push_back("type " + std::to_string(type));
        }
        at += length;
    }
    if (count != bos[4])
        problems.push_back("bNumDeviceCaps says " + std::to_string(bos[4]) + " but " +
                           std::to_string(count) + " follow");
    if (speed >= LIBUSB_SPEED_SUPER && !super)
        problems.emplace_back("no SuperSpeed capability at SuperSpeed");
    // The extension is due at SuperSpeed whatever bcdUSB says, and at lower speeds from 2.01 on. A
    // device that says 2.00 at high speed may leave it out.
    if ((speed >= LIBUSB_SPEED_SUPER || bcd_usb >= 0x0201) && !usb2)
        problems.emplace_back("no USB 2.0 extension");
}

} // namespace

CheckOutcome check_bos(const CheckTarget& target) {
    CheckOutcome outcome{"BOS", "EP0", CheckVerdict::Pass, {}};
    libusb_device_descriptor device{};
    libusb_get_device_descriptor(libusb_get_device(target.handle), &device);
    const unsigned bcd = device.bcdUSB;
    // This decides what a stall means: with bcdUSB 2.00 at high speed it skips the case, with 2.10
    // it fails it. A device that need not have a BOS descriptor but answers with one has it judged
    // in full.
    const bool required = bcd >= 0x0201 || target.speed >= LIBUSB_SPEED_SUPER;
    const Reply head = get_descriptor(target.handle, LIBUSB_DT_BOS, 0, 5);
    if (head.stalled() && !required) {
        outcome.verdict = CheckVerdict::Skip;
        outcome.detail = "bcdUSB " + bcd_text(bcd) + " needs no BOS descriptor, and it stalls";
        return outcome;
    }
    std::vector<std::string> problems;
    std::vector<std::string> seen;
    if (head.stalled()) {
        problems.push_back("bcdUSB " + bcd_text(bcd) +
                           " requires a BOS descriptor, but GET_DESCRIPTOR(BOS) stalls");
    } else if (head.rc < 0) {
        problems.push_back(failed("GET_DESCRIPTOR(BOS)", head.rc));
    } else if (head.bytes.size() != 5 || head.bytes[0] != 5 || head.bytes[1] != LIBUSB_DT_BOS) {
        problems.push_back(std::to_string(head.bytes.size()) +
                           " bytes came back for the BOS descriptor's first 5, not a descriptor "
                           "of 5 bytes and type 15");
    } else {
        const unsigned total = word(head.bytes, 2);
        // The request never goes below the 5 bytes of the header, even for a smaller total. A
        // total of 3 asks for 5 bytes and is then rejected by the size test, whatever came, so
        // walk_capabilities gets at least a header and exactly wTotalLength bytes.
        const Reply whole = get_descriptor(target.handle, LIBUSB_DT_BOS, 0,
                                           static_cast<uint16_t>(std::max(5u, total)));
        if (whole.rc < 0)
            problems.push_back(
                failed("GET_DESCRIPTOR(BOS, " + std::to_string(total) + " bytes)", whole.rc));
        else if (whole.bytes.size() != total || total < 5)
            problems.push_back("wTotalLength " + std::to_string(total) + " but " +
                               std::to_string(whole.bytes.size()) + " bytes came back");
        else
            walk_capabilities(whole.bytes, bcd, target.speed, problems, seen);
    }
    outcome.verdict = problems.empty() ? CheckVerdict::Pass : CheckVerdict::Fail;
    outcome.detail = problems.empty() ? "bcdUSB " + bcd_text(bcd) + ", wTotalLength as sent, " +
                                            std::to_string(seen.size()) + " capabilities (" +
                                            join(seen, ", ") + ") of the right lengths and bits"
                                      : join(problems);
    return outcome;
}

namespace {

// One request of a queue on endpoint 0.
struct QueuedRequest {
    std::string what;
    bool must_stall = false;
    // The setup packet and the data stage share this block. libusb works on it until the transfer
    // has ended, so the entry must live at least that long.
    std::unique_ptr<uint8_t[]> buffer;
    // Stays null when none could be allocated. The check that built the queue frees it, after
    // reading its status.
    libusb_transfer* transfer = nullptr;
    int submitted = LIBUSB_SUCCESS; // what the host said to the submission
    // Set by the callback, or by run_queue itself for a request that never went out. The wait ends
    // only when it is set on every entry.
    bool done = false;
};

// libusb calls this from its event handling once a submitted transfer has ended, be it with an
// answer, a stall or a time-out. It only marks the entry; the status is read from the transfer
// after the whole queue has drained.
void LIBUSB_CALL request_done(libusb_transfer* transfer) {
    static_cast<QueuedRequest*>(transfer->user_data)->done = true;
}

// Submits every request at once and waits for all of them; the host's
// time-out of each bounds the wait.
void run_queue(libusb_context* context, libusb_device_handle* handle,
               std::vector<QueuedRequest>& queue,
               const std::vector<std::array<uint16_t, 5>>& setups) {
    // setups[i] belongs to queue[i], so the two vectors must be of the same length and in the same
    // order.
    for (size_t i = 0; i < queue.size(); ++i) {
        // The address of this element goes to libusb as user data, so the vector must not grow or
        // be moved until every transfer has ended. That is why the caller fills it completely
        // beforehand.
        QueuedRequest& request = queue[i];
        const auto& setup = setups[i];
        // A setup holds request type, request, value, index and length, in that order. The data
        // follows the 8 bytes of the setup packet, so an 18-byte device descriptor needs a block
        // of 26.
        request.buffer = std::make_unique<uint8_t[]>(LIBUSB_CONTROL_SETUP_SIZE + setup[4]);
        libusb_fill_control_setup(request.buffer.get(), static_cast<uint8_t>(setup[0]),
                                  static_cast<uint8_t>(setup[1]), setup[2], setup[3], setup[4]);
        request.transfer = libusb_alloc_transfer(0);
        if (!request.transfer) {
            request.submitted = LIBUSB_ERROR_NO_MEM;
            // No callback will come for this entry, so it is marked done here, or the wait below
            // would never end. The other requests still go out.
            request.done = true;
            continue;
        }
        libusb_fill_control_transfer(request.transfer, handle, request.buffer.get(), request_done,
                                     &request, kTimeoutMs);
        request.submitted = libusb_submit_transfer(request.transfer);
        // A submission that the host refuses brings no callback either, so it counts as done at
        // once and its error is kept in `submitted` for the caller to judge.
        request.done = request.submitted != LIBUSB_SUCCESS;
    }
    const auto pending = [&] {
        return std::any_of(queue.begin(), queue.end(),
                           [](const QueuedRequest& request) { return !request.done; });
    };
    // Each request's own time-out ends it.
    while (pending()) {
        // One pass handles events for at most 50 ms, then the queue is looked at again. The loop
        // itself has no limit: it ends because each transfer carries kTimeoutMs and is completed
        // as timed out if the device stays silent.
        timeval wait{0, 50000};
        libusb_handle_events_timeout_completed(context, &wait, nullptr);
    }
}

const char* transfer_status_text(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return "it was answered";
    case LIBUSB_TRANSFER_STALL:
        return "it stalled";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "it timed out";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "the device has gone";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "it overflowed";
    default:
        return "it failed";
    }
}

// The first endpoint address that the active configuration lacks, preferring
// one whose other direction it has: Linux's usbfs passes a request to such an
// address on to the device (programs often get the direction bit wrong),
// where one to an address of nothing it refuses.
uint8_t missing_endpoint(const libusb_config_descriptor& config) {
    std::set<uint8_t> present;
    usb::for_each_endpoint(
        config, [&](const usb::EndpointInfo& endpoint) { present.insert(endpoint.address); });
    for (uint8_t address : present) {
        // The exclusive or flips the direction bit, 0x80. With endpoints 0x02 and 0x81 the set
        // yields 0x02 first, its twin 0x82 is absent, and 0x82 is returned.
        const auto twin = static_cast<uint8_t>(address ^ LIBUSB_ENDPOINT_IN);
        if (!present.count(twin))
            return twin;
    }
    // Reached only when each endpoint has its twin, so a number whose OUT address is free is
    // unused in both directions. With 0x01 and 0x81 alone this returns 0x02.
    for (unsigned number = 1; number <= 15; ++number) {
        if (!present.count(static_cast<uint8_t>(number)))
            return static_cast<uint8_t>(number);
    }
    return 0x8f;
}

} // namespace

// The verdict comes in two stages: the requests are all queued and run to their end, then each
// entry is judged by whether it was submitted, whether it had to stall and how its transfer ended.
CheckOutcome check_requests_that_fail(const CheckTarget& target) {
    CheckOutcome outcome{"requests that must fail", "EP0", CheckVerdict::Pass, {}};
    unsigned interface = 0;
    uint8_t endpoint = 0x8f;
    try {
        const usb::ConfigDescriptor config =
            usb::active_config_descriptor(libusb_get_device(target.handle));
        // Interface numbers may have gaps, so the number is taken as one past the highest, not as
        // the count: interfaces 0 and 2 give 3, where the count would give 2, which exists.
        for (uint8_t i = 0; i < config->bNumInterfaces; ++i)
            interface = std::max<unsigned>(
                interface, config->interface[i].altsetting[0].bInterfaceNumber + 1u);
        endpoint = missing_endpoint(*config);
    } catch (const std::exception& error) {
        outcome.verdict = CheckVerdict::Fail;
        outcome.detail = std::string("the active configuration cannot be read: ") + error.what();
        return outcome;
    }
    const std::string in = "interface " + std::to_string(interface);
    const std::string ep = "endpoint " + usb::endpoint_name(endpoint);
    // Four of these name an interface or an endpoint that the active configuration lacks. The last
    // is addressed to the device itself, so the host has no such target to look up, and it is the
    // request code that the device must refuse.
    const std::vector<std::pair<std::string, std::array<uint16_t, 5>>> bad = {
        {"GET_STATUS(" + in + ")",
         {kInterfaceIn, LIBUSB_REQUEST_GET_STATUS, 0, uint16_t(interface), 2}},
        {"CLEAR_FEATURE(" + in + ")",
         {LIBUSB_RECIPIENT_INTERFACE, LIBUSB_REQUEST_CLEAR_FEATURE, 0, uint16_t(interface), 0}},
        {"GET_STATUS(" + ep + ")", {kEndpointIn, LIBUSB_REQUEST_GET_STATUS, 0, endpoint, 2}},
        {"CLEAR_FEATURE(ENDPOINT_HALT, " + ep + ")",
         {LIBUSB_RECIPIENT_ENDPOINT, LIBUSB_REQUEST_CLEAR_FEATURE, 0, endpoint, 0}},
        {"standard request " + usb::hex_number(kReservedRequest, 2),
         {kStandardIn, kReservedRequest, 0, 0, 2}},
    };
    // Twice over, each followed by a request that must be answered, all in
    // flight at once, as the kernel's usbtest queues its control tests.
    constexpr int kRounds = 2;
    std::vector<QueuedRequest> queue;
    std::vector<std::array<uint16_t, 5>> setups;
    // Both vectors grow together, which keeps each request beside its setup. Five bad requests,
    // each with its follow-up, over two rounds make 20 transfers in the queue.
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& request : bad) {
            queue.push_back({request.first, true, nullptr, nullptr, 0, false});
            setups.push_back(request.second);
            queue.push_back({"after " + request.first + ", GET_DESCRIPTOR(device)", false, nullptr,
                             nullptr, 0, false});
            // The descriptor type belongs in the high byte of wValue and the index, 0, in the low
            // one: type 1 gives 0x0100.
            setups.push_back(
                {kStandardIn, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8, 0, 18});
        }
    }
    run_queue(target.context, target.handle, queue, setups);
    std::vector<std::string> problems;
    std::set<std::string> refused;
    unsigned stalled = 0;
    for (QueuedRequest& request : queue) {
        libusb_transfer* transfer = request.transfer;
        std::string problem;
        // The order of these tests matters. Only an entry that could not be allocated has a null
        // transfer, and it leaves here; the branches that read the transfer's status come after
        // those for failed submissions. A refused request that had to stall is only noted, while a
        // refused follow-up is a problem.
        if (request.submitted == LIBUSB_ERROR_NO_MEM && !transfer)
            problem = failed("allocating a transfer for " + request.what, request.submitted);
        else if (request.submitted != LIBUSB_SUCCESS && request.must_stall)
            refused.insert(request.what);
        else if (request.submitted != LIBUSB_SUCCESS)
            problem = failed(request.what, request.submitted);
        else if (request.must_stall && transfer->status == LIBUSB_TRANSFER_STALL)
            ++stalled;
        else if (request.must_stall)
            problem = request.what + " did not stall: " + transfer_status_text(transfer->status);
        else if (transfer->status != LIBUSB_TRANSFER_COMPLETED || transfer->actual_length != 18)
            problem = request.what + ": " + transfer_status_text(transfer->status) + " with " +
                      std::to_string(transfer->actual_length) + " bytes, EP0 is stuck";
        // Both rounds use the same wording, so a fault that shows in each of them is reported
        // once.
        if (!problem.empty() &&
            std::find(problems.begin(), problems.end(), problem) == problems.end())
            problems.push_back(problem);
        // libusb ignores a null transfer, so an entry without one needs no test. The buffer is not
        // freed with the transfer; it stays with the entry's unique_ptr.
        libusb_free_transfer(transfer);
    }
    const std::string not_sent =
        refused.empty() ? std::string()
                        : "; the host refused to send " +
                              join(std::vector<std::string>(refused.begin(), refused.end()), ", ") +
                              " (Linux's usbfs passes nothing to what the configuration lacks)";
    if (!problems.empty()) {
        outcome.verdict = CheckVerdict::Fail;
        outcome.detail = join(problems);
    } else if (stalled == 0) {
        // With no problem and no stall, the host must have refused every request that had to fail.
        // Nothing was learnt about the device, so this is neither a pass nor a failure.
        outcome.verdict = CheckVerdict::Skip;
        outcome.detail = "no request reached the device" + not_sent;
    } else {
        outcome.detail = std::to_string(stalled) + " requests stalled, " + std::to_string(kRounds) +
                         " rounds queued at once, the device descriptor coming back after each" +
                         not_sent;
    }
    return outcome;
}

namespace {

// GET_INTERFACE of `interface`, which must say `expected`.
std::string interface_reads_back(libusb_device_handle* handle, uint8_t interface,
                                 uint8_t expected) {
    const Reply reply =
        control_in(handle, kInterfaceIn, LIBUSB_REQUEST_GET_INTERFACE, 0, interface, 1);
    const std::string what = "GET_INTERFACE(" + std::to_string(interface) + ")";
    if (reply.rc < 0)
        return failed(what, reply.rc);
    // The size is tested first, so an answer without a byte is reported as "nothing" and bytes[0]
    // is not read.
    if (reply.bytes.size() != 1 || reply.bytes[0] != expected)
        return what + " says " +
               (reply.bytes.empty() ? std::string("nothing") : std::to_string(reply.bytes[0])) +
               ", set " + std::to_string(expected);
    return {};
}

} // namespace

// Works in a fixed order: read back the configuration and the settings, send one packet through
// the loop, step through the settings of one interface, then loop data again. A problem in an
// earlier step keeps the later ones from running, as their results would depend on it.
CheckOutcome check_alternate_settings(const CheckTarget& target) {
    CheckOutcome outcome{"alternate settings", "EP0", CheckVerdict::Pass, {}};
    usb::ConfigDescriptor config;
    try {
        config = usb::active_config_descriptor(libusb_get_device(target.handle));
    } catch (const std::exception& error) {
        return {outcome.name, outcome.endpoints, CheckVerdict::Fail,
                std::string("the active configuration cannot be read: ") + error.what()};
    }
    std::vector<std::string> problems;
    // The device's own answer is compared with the descriptor that the host takes for the active
    // one, so the two disagreeing is a finding in itself.
    const Reply configuration =
        control_in(target.handle, kStandardIn, LIBUSB_REQUEST_GET_CONFIGURATION, 0, 0, 1);
    if (configuration.rc < 0)
        problems.push_back(failed("GET_CONFIGURATION", configuration.rc));
    else if (configuration.bytes.size() != 1 ||
             configuration.bytes[0] != config->bConfigurationValue)
        problems.push_back("GET_CONFIGURATION says " +
                           (configuration.bytes.empty() ? std::string("nothing")
                                                        : std::to_string(configuration.bytes[0])) +
                           ", the active configuration is " +
                           std::to_string(config->bConfigurationValue));
    std::map<uint8_t, std::vector<uint8_t>> settings; // interface -> its settings
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (std::count(target.passed_over.begin(), target.passed_over.end(),
                       interface.altsetting[0].bInterfaceNumber))
            continue; // another driver's
        for (int a = 0; a < interface.num_altsetting; ++a)
            settings[interface.altsetting[a].bInterfaceNumber].push_back(
                interface.altsetting[a].bAlternateSetting);
    }
    // Each interface that was not passed over is expected at setting 0 before SET_INTERFACE is
    // sent, so whatever ran before this check must have left it there.
    for (const auto& interface : settings) {
        if (std::string problem = interface_reads_back(target.handle, interface.first, 0);
            !problem.empty())
            problems.push_back(problem);
    }
    const bool loop = target.loop_out && target.loop_in;
    // With a loop pair, the interface of its OUT end is tested, so that data can show what
    // SET_INTERFACE did to the toggles. Without one it is the lowest-numbered interface in the
    // map, and only the control requests are judged.
    const uint8_t under_test = loop               ? target.loop_out->location.interface_number
                               : settings.empty() ? 0
                                                  : settings.begin()->first;
    // The lower bound of 1 keeps the loop transfers from having a size of zero.
    const size_t packet = loop ? std::max(1u, target.loop_out->payload_per_interval) : 0;
    // One packet each way first: both toggles stand at DATA1, and a device
    // that does not reset them on SET_INTERFACE drops the next packet.
    if (loop && problems.empty()) {
        if (std::string problem = loop_round_trip(target, packet, packet); !problem.empty())
            problems.push_back("before SET_INTERFACE, " + problem);
    }
    // Setting 0 is taken out of the sorted list and put last: 0, 1, 2 becomes 1, 2, 0. The
    // interface thus ends where it began, and the data that follows runs on setting 0. An
    // interface with no other setting still gets one SET_INTERFACE, to 0.
    std::vector<uint8_t> order = settings[under_test];
    std::sort(order.begin(), order.end());
    order.erase(std::remove(order.begin(), order.end(), 0), order.end());
    order.push_back(0);
    std::string visited;
    for (uint8_t alt : order) {
        if (!problems.empty())
            break;
        visited += (visited.empty() ? "" : ", ") + std::to_string(alt);
        // libusb needs the interface to be claimed on this handle for the call. Success alone does
        // not count: the device must also name the new setting when asked.
        if (const int rc = libusb_set_interface_alt_setting(target.handle, under_test, alt); rc < 0)
            problems.push_back(failed("SET_INTERFACE(" + std::to_string(under_test) + ", setting " +
                                          std::to_string(alt) + ")",
                                      rc));
        else if (std::string problem = interface_reads_back(target.handle, under_test, alt);
                 !problem.empty())
            problems.push_back("after SET_INTERFACE, " + problem);
    }
    if (loop && problems.empty()) {
        outcome.endpoints = "EP0, " + endpoints_of_loop(target);
        // Three packets are sent and read back one packet at a time: with 512 bytes per packet,
        // 1536 bytes in reads of 512. If the device drops the first one as a repeat, what comes
        // back is not what was sent.
        if (std::string problem = loop_round_trip(target, 3 * packet, packet); !problem.empty())
            problems.push_back("after SET_INTERFACE back to setting 0, " + problem +
                               " (a data toggle not reset drops a packet as a repeat)");
    }
    if (!problems.empty()) {
        outcome.verdict = CheckVerdict::Fail;
        outcome.detail = join(problems);
        return outcome;
    }
    outcome.detail =
        "GET_CONFIGURATION " + std::to_string(config->bConfigurationValue) +
        ", GET_INTERFACE 0 on " + std::to_string(settings.size()) +
        " interface(s); SET_INTERFACE to setting(s) " + visited + " of interface " +
        std::to_string(under_test) + ", each read back" +
        (loop ? ", and " + std::to_string(3 * packet) + " bytes looped as sent after it"
              : std::string(" (") + target.no_loop + ": no data after it)");
    return outcome;
}

// Clears halt on two endpoints that are not halted and then loops data. The clear must reset the
// data toggle even so, and a device that treats it as nothing to do is found out by the packets
// that follow.
CheckOutcome check_toggle_after_clear(const CheckTarget& target) {
    if (!target.loop_out || !target.loop_in)
        return {"toggle after clear", "-", CheckVerdict::Skip, target.no_loop};
    const std::string used = endpoints_of_loop(target);
    const size_t packet = std::max(1u, target.loop_out->payload_per_interval);
    // The OUT end is cleared before the IN end, and the first failure ends the round. An empty
    // text means that both were cleared.
    const auto clear_both = [&]() -> std::string {
        for (const usb::EndpointInfo* end : {&*target.loop_out, &*target.loop_in}) {
            if (const int rc = usb::clear_halt(target.handle, end->address); rc < 0)
                return failed("CLEAR_FEATURE(ENDPOINT_HALT) of " +
                                  usb::endpoint_name(end->address) + ", not halted",
                              rc);
        }
        return {};
    };
    // Three packets leave both toggles at DATA1; the clear must bring both
    // ends back to DATA0 although nothing was halted.
    for (int round = 1; round <= 2; ++round) {
        // Round 1 starts from wherever earlier traffic left the toggles, which may be DATA0
        // already. Its packets go out as DATA0, DATA1, DATA0, so the next would be DATA1, and
        // round 2 is sure to have something to reset.
        std::string problem = clear_both();
        if (problem.empty())
            problem = loop_round_trip(target, 3 * packet, packet);
        if (!problem.empty())
            return {"toggle after clear", used, CheckVerdict::Fail,
                    "after a clear of the endpoints while not halted (round " +
                        std::to_string(round) + "), " + problem};
    }
    return {"toggle after clear", used, CheckVerdict::Pass,
            "cleared while not halted, then 3 packets looped as sent, twice: both ends start "
            "again at DATA0"};
}

} // namespace pipegauge
