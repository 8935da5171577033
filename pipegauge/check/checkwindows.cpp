// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/check/checkwindows.h"

#include "pipegauge/check/checkcontrol.h"
#include "usb/descriptors.h"
#include "usb/hextext.h"
#include "usb/stringdescriptor.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace pipegauge {

namespace {

using Bytes = std::vector<uint8_t>;

// Asks the device over control requests what Windows would read from it and reports whether WinUSB
// would bind without a hand-installed driver. The MS OS 1.0 and 2.0 cases each read their own
// chain of descriptors and share one WindowsFindings: its interface must be set before they run,
// and they record in it either that WinUSB binds and by which way, or why not. windows_driver
// turns that record into the final verdict, so it has to run after both. The serial number case
// stands apart and uses no findings. Lengths the device reports are checked against the bytes that
// came before fields are read.
constexpr uint8_t kMsOsString = 0xee;
constexpr uint8_t kVendorToDevice = 0xc0; // vendor, device, to the host
// This and kMsOs20SetIndex are the wIndex values of the two vendor requests; the vendor code that
// goes with them comes from the device itself, from string 0xEE or from the BOS capability.
constexpr uint16_t kExtendedCompatId = 4;
constexpr uint16_t kMsOs20SetIndex = 7;
constexpr uint16_t kEnglish = 0x0409;
constexpr uint8_t kPlatformCapability = 0x05;
// A dwWindowsVersion value, with the major version in the top byte and the minor in the next, so a
// plain numeric comparison orders Windows releases: 0x06020000 (Windows 8) is below it.
constexpr uint32_t kWindows81 = 0x06030000;
// {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F}, in the byte order of the BOS.
constexpr uint8_t kMsOs20Uuid[16] = {0xdf, 0x60, 0xdd, 0xd8, 0x89, 0x45, 0xc7, 0x4c,
                                     0x9c, 0xd2, 0x65, 0x9d, 0x9e, 0x64, 0x8a, 0x9f};
// The descriptors of a descriptor set.
constexpr unsigned kSetHeader = 0x00;
constexpr unsigned kConfigurationSubset = 0x01;
constexpr unsigned kFunctionSubset = 0x02;
constexpr unsigned kCompatibleId = 0x03;
constexpr unsigned kRegistryProperty = 0x04;
constexpr const char* kBindsByItself = "WinUSB binds by itself";
constexpr const char* kByHand = "needs a driver installed by hand (Zadig, or an INF file)";

// Builds the outcome all cases here return: the endpoint column is EP0, since the answers come
// over control transfers, and the section is the Windows one. windows_driver replaces the endpoint
// text afterwards.
CheckOutcome windows_case(std::string name, CheckVerdict verdict, std::string detail) {
    CheckOutcome outcome{std::move(name), "EP0", verdict, std::move(detail)};
    outcome.section = kWindowsSection;
    return outcome;
}

// An 8-byte compatible ID as text: up to its first NUL, the bytes as they
// came (the check's line escapes what is not printable).
std::string compatible_id(const Bytes& bytes, size_t at) {
    // The caller must have made sure that 8 bytes exist from `at`; there is no bounds check here.
    // An ID padded with NULs, \"WINUSB\" and two zero bytes, comes out as the 6-character text the
    // cases compare with.
    std::string id;
    for (size_t i = at; i < at + 8 && bytes[i] != 0; ++i)
        id += static_cast<char>(bytes[i]);
    return id;
}

// UTF-16LE text of `length` bytes at `at`, up to its first NUL, as UTF-8.
std::string utf16_text(const Bytes& bytes, size_t at, size_t length) {
    // Both bytes of a unit must be zero to end the text, because an ASCII character has a zero
    // high byte. Text without a NUL ends at `length`, and an odd last byte is left out. The range
    // must lie inside `bytes`.
    size_t end = at;
    while (end + 1 < at + length && (bytes[end] | bytes[end + 1]) != 0)
        end += 2;
    return usb::utf8_from_utf16le(bytes.data() + at, end - at);
}

// Checks the form only, in either letter case: 38 characters, braces at 0 and 37, dashes at 9, 14,
// 19 and 24, hex digits elsewhere. The groups are therefore 8, 4, 4, 4 and 12 digits long.
bool is_guid(const std::string& text) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        // The cast matters: std::isxdigit is undefined for a negative value, which a plain char
        // above 0x7f can be.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// More than one interface makes the device composite for check_ms_os_20, which then refuses a
// compatible ID outside a function subset.
unsigned interface_count(const CheckTarget& target) {
    try {
        return usb::active_config_descriptor(libusb_get_device(target.handle))->bNumInterfaces;
    } catch (const std::exception&) {
        // Without a readable configuration the device counts as having a single interface, so a
        // device-wide compatible ID is accepted.
        return 1;
    }
}

} // namespace

// Picks the interface of the loop's OUT endpoint if there is one, otherwise the first interface of
// the active configuration. Its number is read from the descriptor, as it need not be 0; 0 is the
// answer only when the configuration cannot be read or has no interface.
uint8_t interface_under_test(const CheckTarget& target) {
    if (target.loop_out)
        return target.loop_out->location.interface_number;
    try {
        const usb::ConfigDescriptor config =
            usb::active_config_descriptor(libusb_get_device(target.handle));
        if (config->bNumInterfaces > 0)
            return config->interface[0].altsetting[0].bInterfaceNumber;
    } catch (const std::exception&) {
    }
    return 0;
}

// Follows the 1.0 chain: string 0xEE gives a vendor code, the vendor code fetches a 16-byte
// header, and the header gives the length of the whole extended compat ID. A link that is present
// but malformed is a Fail; a well-formed chain that does not name WinUSB is still a Pass, with the
// reason kept in the findings.
CheckOutcome check_ms_os_10(const CheckTarget& target, WindowsFindings& findings) {
    const std::string name = "MS OS 1.0";
    const std::string in = "interface " + std::to_string(findings.interface);
    const Reply string = get_descriptor(target.handle, LIBUSB_DT_STRING, kMsOsString, 255);
    // Only a stall means the device has no such string and gives a Skip. Other errors, such as a
    // timeout, say nothing about its absence and fail below.
    if (string.stalled())
        return windows_case(name, CheckVerdict::Skip,
                            "no string 0xEE: Windows finds no MS OS 1.0 descriptors (it asks "
                            "once per VID, PID and bcdDevice, and remembers the answer)");
    if (string.rc < 0)
        return windows_case(name, CheckVerdict::Fail,
                            failed("GET_DESCRIPTOR(string 0xEE)", string.rc));
    const Bytes& s = string.bytes;
    // The size test comes first so that the reads after it stay in range. The 18 bytes are a
    // 2-byte header, 14 bytes of UTF-16 for the 7 characters of \"MSFT100\", the vendor code at
    // byte 16 and one last byte.
    if (s.size() != 18 || s[0] != 18 || s[1] != LIBUSB_DT_STRING ||
        utf16_text(s, 2, 14) != "MSFT100")
        return windows_case(name, CheckVerdict::Fail,
                            "string 0xEE is not \"MSFT100\" and a vendor code in 18 bytes (" +
                                std::to_string(s.size()) + " came): Windows ignores it");
    const uint8_t code = s[16];
    const std::string code_text = "vendor code " + usb::hex_number(code, 2);
    const Reply head = control_in(target.handle, kVendorToDevice, code, 0, kExtendedCompatId, 16);
    if (head.rc < 0 || head.bytes.size() != 16)
        return windows_case(name, CheckVerdict::Fail,
                            "string 0xEE gives " + code_text + ", but the extended compat ID " +
                                (head.rc < 0 ? failed("request", head.rc)
                                             : "request gave " + std::to_string(head.rc) +
                                                   " of its 16-byte header") +
                                ": Windows finds no compatible ID");
    const uint32_t total = le32(head.bytes, 0);
    const unsigned count = head.bytes[8];
    // The length must agree with the function count: one function gives 16 + 24 = 40 bytes. With a
    // one-byte count the largest total accepted is 16 + 24 * 255 = 6136, so the cast to uint16_t
    // below loses nothing.
    if (le16(head.bytes, 4) != 0x0100 || le16(head.bytes, 6) != kExtendedCompatId ||
        total != 16 + 24 * count || total > 0xffff)
        return windows_case(
            name, CheckVerdict::Fail,
            "the extended compat ID's header says dwLength " + std::to_string(total) +
                ", bcdVersion " + usb::hex_number(le16(head.bytes, 4), 4) + ", wIndex " +
                std::to_string(le16(head.bytes, 6)) + " and " + std::to_string(count) +
                " function(s) (16 + 24 bytes each, version 0x0100, wIndex 4): "
                "Windows ignores it");
    const Reply whole = control_in(target.handle, kVendorToDevice, code, 0, kExtendedCompatId,
                                   static_cast<uint16_t>(total));
    // The size must match exactly because the loop below indexes by `count`, which is only known
    // to fit `total`, not the bytes that came.
    if (whole.rc < 0 || whole.bytes.size() != total)
        return windows_case(name, CheckVerdict::Fail,
                            whole.rc < 0 ? failed("the whole extended compat ID", whole.rc)
                                         : "the extended compat ID says " + std::to_string(total) +
                                               " bytes but " + std::to_string(whole.rc) + " came");
    // Empty means no function entry names the interface, which is reported differently from an
    // entry whose ID is blank or another driver's. If several entries name it, the last one
    // counts.
    std::optional<std::string> id;
    for (unsigned i = 0; i < count; ++i) {
        // Each 24-byte entry starts with its interface number and has the compatible ID 2 bytes
        // in. Entry 1 starts at 16 + 24 = 40, so its ID is in bytes 42 to 49.
        if (whole.bytes[16 + 24 * i] == findings.interface)
            id = compatible_id(whole.bytes, 16 + 24 * i + 2);
    }
    std::string said = "string 0xEE \"MSFT100\", " + code_text + ", an extended compat ID of " +
                       std::to_string(count) + " function(s)";
    if (id && *id == "WINUSB") {
        findings.winusb = true;
        findings.how = "MS OS 1.0";
        return windows_case(name, CheckVerdict::Pass,
                            said + ", \"WINUSB\" for " + in + ": " + kBindsByItself);
    }
    const std::string lacks = id ? "the compatible ID of " + in + " is \"" + *id + "\""
                                 : "the extended compat ID names nothing for " + in;
    // An earlier reason is kept here, whereas the MS OS 2.0 case overwrites it when it has a set
    // to judge.
    if (findings.why_not.empty())
        findings.why_not = lacks;
    return windows_case(name, CheckVerdict::Pass,
                        said + "; " + lacks + ": Windows does not bind WinUSB by it");
}

namespace {

// The MS OS 2.0 platform capability in the BOS, or why there is none.
struct Capability {
    // When set, holds at least 28 bytes, enough for the version at 20, the set length at 24 and
    // the vendor code at 26 that check_ms_os_20 reads without further checks.
    std::optional<Bytes> bytes;
    std::string none; // why there is none
};

// Reads the 5-byte BOS header for its wTotalLength, then the whole BOS, and returns a copy of the
// first capability that carries the MS OS 2.0 UUID. check_ms_os_20 compares `none` with the text
// \"no BOS descriptor\", so the two must be changed together.
Capability find_ms_os_20(libusb_device_handle* handle) {
    const Reply head = get_descriptor(handle, LIBUSB_DT_BOS, 0, 5);
    if (head.rc < 0 || head.bytes.size() != 5)
        return {std::nullopt, "no BOS descriptor"};
    const Reply bos =
        get_descriptor(handle, LIBUSB_DT_BOS, 0, static_cast<uint16_t>(le16(head.bytes, 2)));
    // Capabilities start after the 5-byte header and are stepped by their own bLength. A bLength
    // below 3 ends the walk: a zero would otherwise never advance, and the type byte at offset 2
    // would lie outside the capability.
    for (size_t at = 5; at + 3 <= bos.bytes.size() && bos.bytes[at] >= 3; at += bos.bytes[at]) {
        const size_t length = bos.bytes[at];
        // The bounds test stands first, and the length test before the UUID comparison, which
        // reads bytes 4 to 19 of the capability. A capability that fails is passed over;
        // `continue` still steps to the next one.
        if (at + length > bos.bytes.size() || bos.bytes[at + 2] != kPlatformCapability ||
            length < 28 ||
            !std::equal(std::begin(kMsOs20Uuid), std::end(kMsOs20Uuid),
                        bos.bytes.begin() + static_cast<std::ptrdiff_t>(at + 4)))
            continue;
        return {Bytes(bos.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bos.bytes.begin() + static_cast<std::ptrdiff_t>(at + length)),
                {}};
    }
    return {std::nullopt, "no MS OS 2.0 platform capability in the BOS"};
}

// What a descriptor set says of `interface`: its compatible ID and
// DeviceInterfaceGUID, or what is wrong with the set.
struct SetReading {
    std::string problem;
    std::string compatible;
    std::string guid;
    bool device_wide = false; // the compatible ID is outside any function subset
};

// Walks the set as a flat list and tracks which function subset, if any, the current descriptor
// lies in. A set with broken lengths comes back with only `problem` filled, so callers must look
// at that first. A later matching ID or GUID replaces an earlier one.
SetReading read_set(const Bytes& set, size_t announced, uint8_t interface) {
    SetReading reading;
    if (set.size() < 10 || le16(set, 0) != 10 || le16(set, 2) != kSetHeader)
        return {"the descriptor set does not start with a 10-byte set header", {}, {}, false};
    // Three lengths must agree: the header's own, the one announced in the BOS and the number of
    // bytes received.
    if (le16(set, 8) != set.size() || set.size() != announced)
        return {"the set header says wTotalLength " + std::to_string(le16(set, 8)) + ", the BOS " +
                    std::to_string(announced) + " and " + std::to_string(set.size()) +
                    " bytes came",
                {},
                {},
                false};
    // The first interface of the function subset being walked, or -1 outside of one; function_end
    // is the offset just past that subset.
    int function = -1;
    size_t function_end = 0;
    for (size_t at = 10; at < set.size();) {
        // Guarantees that the 4-byte descriptor header can be read, that the walk advances by at
        // least 4 bytes, and that later reads within `length` stay inside the set. The order of
        // the tests keeps le16 in range.
        if (at + 4 > set.size() || le16(set, at) < 4 || at + le16(set, at) > set.size())
            return {"the descriptor at byte " + std::to_string(at) +
                        " has a wLength that does not fit the set",
                    {},
                    {},
                    false};
        const size_t length = le16(set, at);
        const unsigned type = le16(set, at + 2);
        // Closes a subset once the walk has passed it. In a 178-byte set with a function subset at
        // 18 of length 160, the end is 178; a descriptor following a shorter subset counts as
        // outside it again.
        if (function >= 0 && at >= function_end)
            function = -1;
        // Descriptors outside a function subset apply to the whole device, so they count for this
        // interface too; those in another function's subset are passed over.
        const bool ours = function == interface || function < 0;
        if (type == kFunctionSubset && length == 8) {
            function = set[at + 4];
            function_end = at + le16(set, at + 6);
        } else if (type == kCompatibleId && length == 20 && ours) {
            reading.compatible = compatible_id(set, at + 4);
            reading.device_wide = function < 0;
        } else if (type == kRegistryProperty && length >= 10 && ours) {
            // For a 132-byte property named DeviceInterfaceGUIDs, the name takes 42 bytes with its
            // NUL from offset 8, the data length is at 50, and the 80 bytes of data run from 52 to
            // the end. The 10 counts the fixed fields, the two length fields among them.
            const size_t name_length = le16(set, at + 6);
            if (10 + name_length <= length) {
                const std::string name = utf16_text(set, at + 8, name_length);
                const size_t data_at = at + 10 + name_length;
                const size_t data_length = le16(set, at + 8 + name_length);
                // Stopping at the first NUL lets both names be handled alike: the plural one holds
                // a list of strings, of which the first is taken. Data that overruns the property
                // is ignored, which leaves any GUID found so far as it was.
                if ((name == "DeviceInterfaceGUID" || name == "DeviceInterfaceGUIDs") &&
                    data_at + data_length <= at + length)
                    reading.guid = utf16_text(set, data_at, data_length);
            }
        } else if ((type == kFunctionSubset || type == kConfigurationSubset) && length != 8) {
            return {"a subset header at byte " + std::to_string(at) + " has wLength " +
                        std::to_string(length) + ", not 8",
                    {},
                    {},
                    false};
        }
        // A subset header is stepped by its own 8 bytes, not by the length of the subset, so the
        // descriptors nested in it are visited next.
        at += length;
    }
    return reading;
}

} // namespace

// Goes from the BOS capability to the descriptor set and judges it for the interface under test.
// Finding no capability is a Skip; a capability that Windows would not read, or a set that does
// not hold together, is a Fail and leaves the findings untouched.
CheckOutcome check_ms_os_20(const CheckTarget& target, WindowsFindings& findings) {
    const std::string name = "MS OS 2.0";
    const std::string in = "interface " + std::to_string(findings.interface);
    libusb_device_descriptor device{};
    libusb_get_device_descriptor(libusb_get_device(target.handle), &device);
    const Capability capability = find_ms_os_20(target.handle);
    if (!capability.bytes) {
        // A reason the MS OS 1.0 case found is more precise than this one and is kept.
        if (findings.why_not.empty())
            findings.why_not = "no Microsoft OS descriptors";
        // Windows 8 and later ask for the BOS only from bcdUSB 2.01 on.
        const std::string bcd = "bcdUSB " + usb::hex_number(device.bcdUSB, 4);
        const std::string asked =
            device.bcdUSB < 0x0201 ? bcd + ": Windows asks for no BOS below 0x0201"
            : capability.none == "no BOS descriptor"
                ? bcd + " but no BOS: Windows 8 and later ask for it and get none"
                : capability.none;
        return windows_case(name, CheckVerdict::Skip,
                            asked + ", so it finds no MS OS 2.0 descriptors");
    }
    const Bytes& c = *capability.bytes;
    if (device.bcdUSB < 0x0201)
        return windows_case(name, CheckVerdict::Fail,
                            "the BOS has an MS OS 2.0 capability, but with bcdUSB " +
                                usb::hex_number(device.bcdUSB, 4) +
                                " Windows never asks for the BOS: it is never read");
    const uint32_t version = le32(c, 20);
    const unsigned total = le16(c, 24);
    const uint8_t code = c[26];
    if (version < kWindows81)
        return windows_case(name, CheckVerdict::Fail,
                            "the capability's dwWindowsVersion " + usb::hex_number(version, 8) +
                                " is older than Windows 8.1 (0x06030000), the first that reads "
                                "MS OS 2.0 descriptors: none reads it");
    // At least 10 bytes are asked for, the size of the set header, even if the capability
    // announces fewer. With 8 announced and 10 received, read_set reports the mismatch.
    const Reply set = control_in(target.handle, kVendorToDevice, code, 0, kMsOs20SetIndex,
                                 static_cast<uint16_t>(std::max(total, 10u)));
    if (set.rc < 0)
        return windows_case(name, CheckVerdict::Fail,
                            failed("the descriptor set's request (vendor code " +
                                       usb::hex_number(code, 2) + ", wIndex 7)",
                                   set.rc) +
                                ": Windows cannot read the set");
    const SetReading reading = read_set(set.bytes, total, findings.interface);
    if (!reading.problem.empty())
        return windows_case(name, CheckVerdict::Fail,
                            reading.problem + ": Windows does not use the set");
    const bool composite = interface_count(target) > 1;
    std::string said = "vendor code " + usb::hex_number(code, 2) + ", a " + std::to_string(total) +
                       "-byte set for Windows " + usb::hex_number(version, 8);
    // On a composite device the ID has to sit in a function subset; on a device with one interface
    // a device-wide ID is enough.
    if (reading.compatible == "WINUSB" && !(composite && reading.device_wide)) {
        // Recorded before the GUID is checked, because the driver binds without a usable GUID.
        // This case can therefore fail while windows_driver still passes.
        findings.winusb = true;
        findings.how = "MS OS 2.0";
        if (!is_guid(reading.guid))
            return windows_case(name, CheckVerdict::Fail,
                                said + ", compatible ID \"WINUSB\" for " + in +
                                    (reading.guid.empty()
                                         ? " but no DeviceInterfaceGUID"
                                         : " but DeviceInterfaceGUID \"" + reading.guid +
                                               "\" is not a GUID in braces") +
                                    ": WinUSB binds, and programs that look for its interface "
                                    "GUID do not find it");
        return windows_case(name, CheckVerdict::Pass,
                            said + ", compatible ID \"WINUSB\" and DeviceInterfaceGUID " +
                                reading.guid + " for " + in + ": " + kBindsByItself);
    }
    const std::string lacks =
        reading.compatible == "WINUSB"
            ? "its compatible ID \"WINUSB\" is outside a function subset, which a composite "
              "device needs"
        : reading.compatible.empty()
            ? "no compatible ID for " + in
            : "the compatible ID of " + in + " is \"" + reading.compatible + "\"";
    // Replaces the reason from MS OS 1.0, but does not clear `winusb`: if the 1.0 descriptors
    // named WINUSB, that finding stands.
    findings.why_not = lacks;
    return windows_case(name, CheckVerdict::Pass,
                        said + "; " + lacks + ": Windows does not bind WinUSB by it");
}

// Judges whether Windows can recognise the device in another port by its serial number. No serial
// number is a Skip, while one that is announced but unreadable, empty or holding a refused
// character is a Fail.
CheckOutcome check_serial_number(const CheckTarget& target) {
    const std::string name = "serial number";
    libusb_device_descriptor device{};
    libusb_get_device_descriptor(libusb_get_device(target.handle), &device);
    if (device.iSerialNumber == 0)
        return windows_case(name, CheckVerdict::Skip,
                            "the device has none: Windows takes it for a new device in every "
                            "port it is plugged into, its driver and settings set up again for "
                            "each");
    const Reply serial =
        get_descriptor(target.handle, LIBUSB_DT_STRING, device.iSerialNumber, 255, kEnglish);
    if (serial.rc < 0 || serial.bytes.size() < 2)
        return windows_case(name, CheckVerdict::Fail,
                            serial.rc < 0 ? failed("GET_DESCRIPTOR(string " +
                                                       std::to_string(device.iSerialNumber) + ")",
                                                   serial.rc)
                                          : "the serial number string is empty");
    const Bytes& s = serial.bytes;
    // A reply of just the 2-byte header has no characters and is invalid from the start; its text
    // is then empty, which selects the message for an empty number below.
    bool valid = s.size() > 2;
    for (size_t i = 2; i + 1 < s.size(); i += 2) {
        // Tests whole UTF-16 units, low byte first, so a character such as 0x00e9 is refused by
        // its value and not byte by byte.
        const unsigned c = s[i] | (s[i + 1] << 8);
        valid = valid && c >= 0x20 && c <= 0x7f && c != ',';
    }
    const std::string text = usb::utf8_from_utf16le(s.data() + 2, s.size() - 2);
    if (!valid)
        return windows_case(name, CheckVerdict::Fail,
                            text.empty() ? std::string("the serial number is empty: Windows "
                                                       "ignores it, and every port is a new "
                                                       "device")
                                         : "serial number \"" + text +
                                               "\" holds a character Windows does not take "
                                               "(below 0x20, above 0x7f, or a comma): it is "
                                               "ignored, and every port is a new device");
    return windows_case(name, CheckVerdict::Pass,
                        "\"" + text +
                            "\": Windows keeps the board's driver and settings from port to port");
}

// Sends no request; it only sums up the findings. An empty `why_not` without WinUSB means the
// cases that ran gave no reason, as after a Fail on a malformed set, hence the general wording
// about unsound descriptors.
CheckOutcome windows_driver(const WindowsFindings& findings) {
    const std::string in = "interface " + std::to_string(findings.interface);
    CheckOutcome outcome =
        findings.winusb
            ? windows_case("WinUSB", CheckVerdict::Pass,
                           std::string(kBindsByItself) + " to " + in + " (" + findings.how + ")")
            : windows_case("WinUSB", CheckVerdict::Skip,
                           in + " " + kByHand + ": " +
                               (findings.why_not.empty() ? "its Microsoft OS descriptors are "
                                                           "not sound"
                                                         : findings.why_not));
    outcome.endpoints = in;
    return outcome;
}

} // namespace pipegauge
