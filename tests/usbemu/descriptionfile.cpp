// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/usbemu/descriptionfile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>
#include <stdexcept>

namespace usbemu {

namespace {

// Turns a JSON description of devices into DeviceSetup values and parses the short text forms of
// numbers and faults. Loading reads the whole file, parses the document and descends through
// devices, configurations, interfaces, alternate settings and endpoints, using one list helper at
// each level. Every level starts from a default-constructed structure and overwrites just the
// fields whose keys are present. A path such as ".devices[0].configs[1]" is passed down and put in
// front of error messages, and errors leave as std::runtime_error.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Numbers may be JSON numbers or strings such as "0x81".
unsigned long long number(const QJsonValue& value, const std::string& what,
                          unsigned long long max) {
    unsigned long long result = 0;
    // Strings go through parse_number, because JSON has no hexadecimal literals. A fraction in a
    // JSON number is cut off, so 2.7 becomes 2. A missing key gives an undefined value, which is
    // neither string nor number and fails here.
    if (value.isString())
        result = SpecFile::parse_number(value.toString().toStdString(), what);
    else if (value.isDouble() && value.toDouble() >= 0)
        result = static_cast<unsigned long long>(value.toDouble());
    else
        fail(what + ": expected a number");
    // Checked before the caller narrows the result: 256 for a uint8_t field fails instead of
    // wrapping to 0.
    if (result > max)
        fail(what + ": " + std::to_string(result) + " is too large");
    return result;
}

// An absent key leaves the target at its default. The upper limit comes from the target's own
// type, so widening a field also widens the range it accepts.
template <typename T>
void read(const QJsonObject& object, const char* key, T& target, const std::string& where) {
    if (object.contains(key))
        target = static_cast<T>(
            number(object.value(key), where + "." + key, std::numeric_limits<T>::max()));
}

// A present value that is not a string stores an empty one, since toString() falls back to that.
void read_string(const QJsonObject& object, const char* key, std::string& target) {
    if (object.contains(key))
        target = object.value(key).toString().toStdString();
}

// A present value that is not a JSON boolean counts as false, so the string "true" does not switch
// a flag on.
void read_bool(const QJsonObject& object, const char* key, bool& target) {
    if (object.contains(key))
        target = object.value(key).toBool();
}

// Maps a word to an enum value through a table whose length is deduced from the array. The
// fallback applies just to an absent key; a present value that is not a string reads as empty text
// and fails as unknown.
template <typename Enum, size_t N>
Enum choice(const QJsonObject& object, const char* key, Enum fallback,
            const std::pair<const char*, Enum> (&names)[N], const std::string& where) {
    if (!object.contains(key))
        return fallback;
    const std::string text = object.value(key).toString().toStdString();
    for (const auto& name : names) {
        if (text == name.first)
            return name.second;
    }
    fail(where + "." + key + ": unknown value \"" + text + "\"");
}

// These tables hold the accepted spellings, and the comparison is case-sensitive. A new enum value
// needs a row here before a description can select it.
const std::pair<const char*, TransferType> kTypes[] = {{"control", TransferType::Control},
                                                       {"isochronous", TransferType::Isochronous},
                                                       {"bulk", TransferType::Bulk},
                                                       {"interrupt", TransferType::Interrupt}};
const std::pair<const char*, Behaviour> kBehaviours[] = {{"loopback", Behaviour::Loopback},
                                                         {"sink", Behaviour::Sink},
                                                         {"source", Behaviour::Source},
                                                         {"silent", Behaviour::Silent}};
const std::pair<const char*, SourcePattern> kPatterns[] = {{"counter", SourcePattern::Counter},
                                                           {"mod63", SourcePattern::Mod63}};
const std::pair<const char*, Speed> kSpeeds[] = {
    {"full", Speed::Full}, {"high", Speed::High}, {"super", Speed::Super}};

EndpointSpec parse_endpoint(const QJsonObject& object, const std::string& where) {
    EndpointSpec ep;
    // The address is the one key required of every endpoint. The default behaviour below depends
    // on its direction bit, so it has to be read first.
    if (!object.contains("address"))
        fail(where + ".address: missing");
    read(object, "address", ep.address, where);
    read(object, "maxPacketSize", ep.max_packet_size, where);
    read(object, "interval", ep.interval, where);
    ep.type = choice(object, "type", TransferType::Bulk, kTypes, where);
    // Sensible defaults: an IN endpoint produces, an OUT endpoint swallows.
    ep.behaviour =
        choice(object, "behaviour", (ep.address & 0x80) ? Behaviour::Source : Behaviour::Sink,
               kBehaviours, where);
    read(object, "peer", ep.peer, where);
    ep.pattern = choice(object, "pattern", SourcePattern::Counter, kPatterns, where);
    read_bool(object, "checksPattern", ep.checks_pattern);
    // Peer 0 counts as not given. An absent key and an explicit 0 are therefore both refused for a
    // loopback endpoint.
    if (ep.behaviour == Behaviour::Loopback && ep.peer == 0)
        fail(where + ".peer: a loopback endpoint needs its peer");
    return ep;
}

// Parses each object of an array with the given function and keeps their order. An absent key, or
// a value that is not an array, yields an empty list, so callers that need at least one item check
// for that themselves.
template <typename Item, typename Parse>
std::vector<Item> parse_list(const QJsonObject& object, const char* key, const std::string& where,
                             Parse parse) {
    std::vector<Item> items;
    const QJsonArray array = object.value(key).toArray();
    for (int i = 0; i < array.size(); ++i) {
        // The index becomes part of the path: the second endpoint below "x" is reported as
        // "x.endpoints[1]".
        const std::string at = where + "." + key + "[" + std::to_string(i) + "]";
        if (!array[i].isObject())
            fail(at + ": expected an object");
        items.push_back(parse(array[i].toObject(), at));
    }
    return items;
}

// The nested lambdas follow the nesting of the JSON, and each receives the path of its own item,
// so an error deep inside names the exact element.
ConfigSpec parse_config(const QJsonObject& object, const std::string& where) {
    ConfigSpec config;
    read(object, "value", config.value, where);
    config.interfaces = parse_list<InterfaceSpec>(
        object, "interfaces", where, [](const QJsonObject& o, const std::string& at) {
            InterfaceSpec interface;
            read(o, "number", interface.number, at);
            interface.alt_settings = parse_list<AltSettingSpec>(
                o, "altSettings", at, [](const QJsonObject& a, const std::string& at2) {
                    AltSettingSpec alt;
                    read(a, "number", alt.number, at2);
                    read(a, "class", alt.interface_class, at2);
                    alt.endpoints = parse_list<EndpointSpec>(a, "endpoints", at2, parse_endpoint);
                    return alt;
                });
            // An absent "altSettings" ends up here too, because parse_list returns an empty list
            // for it.
            if (interface.alt_settings.empty())
                fail(at + ".altSettings: at least one is needed");
            return interface;
        });
    return config;
}

// Describes the same fault as the text form EP:N:KIND[:VALUE], with the parts as separate keys.
// The kind is mandatory: without it the lookup gets an empty name and throws.
Fault parse_fault_object(const QJsonObject& object, const std::string& where) {
    Fault fault;
    read(object, "endpoint", fault.endpoint, where);
    read(object, "transfer", fault.transfer, where);
    read(object, "value", fault.value, where);
    // The lookup knows nothing of the JSON path, so its message is caught and thrown again with
    // the path in front.
    try {
        fault.kind = SpecFile::parse_fault_kind(object.value("kind").toString().toStdString());
    } catch (const std::runtime_error& e) {
        fail(where + ".kind: " + e.what());
    }
    return fault;
}

// Starts from the default loopback device, so a description lists just what differs from it. An
// empty object gives one high-speed copy of that device.
DeviceSetup parse_device(const QJsonObject& object, const std::string& where) {
    DeviceSetup setup;
    DeviceSpec& described = setup.described;
    read(object, "count", setup.count, where);
    read(object, "vendorId", described.vendor_id, where);
    read(object, "productId", described.product_id, where);
    described.speed = choice(object, "speed", Speed::High, kSpeeds, where);
    read_string(object, "manufacturer", described.manufacturer);
    read_string(object, "product", described.product);
    read_string(object, "serial", described.serial);
    read(object, "fifo", described.fifo_capacity, where);
    read(object, "staleBytes", described.stale_bytes, where);
    read(object, "rate", described.rate_bytes_per_second, where);
    read(object, "latencyUs", described.latency_microseconds, where);
    read_bool(object, "malformedLastConfig", described.malformed_last_config);
    read_bool(object, "unreadableDescriptors", described.unreadable_descriptors);
    read_bool(object, "recordWrites", described.record_writes);
    read_bool(object, "controlBuffer", described.control_buffer);
    read_bool(object, "packetised", described.packetised);
    // Each edit needs both an offset and a value, since a missing one reads as undefined and
    // number() refuses it. Edits are stored in the order given.
    for (const QJsonValue& edit : object.value("wireConfigEdits").toArray()) {
        const QJsonObject byte = edit.toObject();
        const std::string at = where + ".wireConfigEdits";
        described.wire_config_edits.push_back(
            {static_cast<size_t>(number(byte.value("offset"), at + ".offset", 65535)),
             static_cast<uint8_t>(number(byte.value("value"), at + ".value", 255))});
    }
    // Stored just when the key is present, so a device without it keeps the default. The limit is
    // the largest value that a configuration's 16-bit total length can hold.
    if (object.contains("wireConfigLength"))
        described.wire_config_length = static_cast<size_t>(
            number(object.value("wireConfigLength"), where + ".wireConfigLength", 65535));
    read_bool(object, "openRefused", setup.open_refused);
    // The limit of 2^30 fits in an int, so the cast cannot produce a negative number, and -1 keeps
    // its meaning of never disconnecting.
    if (object.contains("disconnectAfterMs"))
        setup.disconnect_after_ms = static_cast<int>(
            number(object.value("disconnectAfterMs"), where + ".disconnectAfterMs", 1u << 30));
    for (const QJsonValue& busy : object.value("busyInterfaces").toArray())
        setup.busy_interfaces.push_back(
            static_cast<uint8_t>(number(busy, where + ".busyInterfaces", 255)));
    // Without the key the default device's configurations stay. With it they are replaced as a
    // whole, never merged, and an empty list is an error.
    if (object.contains("configs")) {
        described.configs = parse_list<ConfigSpec>(object, "configs", where, parse_config);
        if (described.configs.empty())
            fail(where + ".configs: at least one is needed");
    }
    setup.faults = parse_list<Fault>(object, "faults", where, parse_fault_object);
    return setup;
}

} // namespace

// The path appears just in the error for a file that cannot be opened; errors in the content come
// from parse() without it.
std::vector<DeviceSetup> SpecFile::load(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        fail(path + ": " + file.errorString().toStdString());
    return parse(file.readAll().toStdString());
}

std::vector<DeviceSetup> SpecFile::parse(const std::string& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    // A null document is how Qt reports a syntax error; error.offset then tells where parsing
    // stopped.
    if (document.isNull())
        fail("offset " + std::to_string(error.offset) + ": " + error.errorString().toStdString());
    // Checked explicitly because parse_list would take a missing or mistyped "devices" for an
    // empty list. An empty array is accepted and gives no devices.
    if (!document.isObject() || !document.object().value("devices").isArray())
        fail("expected an object with a \"devices\" array");
    return parse_list<DeviceSetup>(document.object(), "devices", "", parse_device);
}

unsigned long long SpecFile::parse_number(const std::string& text, const std::string& what) {
    size_t used = 0;
    unsigned long long value = 0;
    try {
        // Base 0 lets the prefix choose the base, so "0x81" and "129" give the same value. Text
        // without digits and values beyond 64 bits throw, and both end up in the error below.
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole text must be used, which refuses "12ab", where stoull stops after two characters.
    // The sign needs its own test because stoull accepts "-1" and wraps it to a huge value.
    if (used == 0 || used != text.size() || text[0] == '-')
        fail(what + ": \"" + text + "\" is not a number");
    return value;
}

// Names must match exactly, in lower case. This table serves JSON descriptions, the text form and
// the control channel alike, so a kind added here works in all three.
FaultKind SpecFile::parse_fault_kind(const std::string& name) {
    static const std::pair<const char*, FaultKind> kinds[] = {
        {"short", FaultKind::Short},
        {"corrupt", FaultKind::Corrupt},
        {"overlong", FaultKind::Overlong},
        {"nocompletion", FaultKind::NoCompletion},
        {"stall", FaultKind::Stall},
        {"overflow", FaultKind::Overflow},
        {"protocol", FaultKind::Protocol},
        {"disconnect", FaultKind::Disconnect},
        {"unbind", FaultKind::Unbind},
        {"nodevice", FaultKind::NoDevice},
        {"departs", FaultKind::Departs},
        {"leavesquietly", FaultKind::LeavesQuietly},
        {"stopafter", FaultKind::StopAfter},
        {"drop", FaultKind::Drop},
        {"keepshalt", FaultKind::KeepsHalt},
        {"lyingstatus", FaultKind::LyingStatus},
        {"clearshaltafterstall", FaultKind::ClearsHaltAfterStall},
        {"keepstoggle", FaultKind::KeepsToggle},
        {"cancelmiscounts", FaultKind::CancelMiscounts},
        {"firstpacketonly", FaultKind::FirstPacketOnly},
        {"swapspackets", FaultKind::SwapsPackets},
        {"repeatspacket", FaultKind::RepeatsPacket},
        {"losespackets", FaultKind::LosesPackets},
        {"losesburst", FaultKind::LosesBurst},
        {"keepstoggleacrosssetinterface", FaultKind::KeepsToggleAcrossSetInterface},
        {"keepstoggleunlesshalted", FaultKind::KeepsToggleUnlessHalted},
        {"answersbaddescriptor", FaultKind::AnswersBadDescriptor},
        {"answersmissingrecipients", FaultKind::AnswersMissingRecipients},
        {"copiesotherspeed", FaultKind::CopiesOtherSpeed},
        {"lacksbos", FaultKind::LacksBos},
        {"badmsos20set", FaultKind::BadMsOs20Set},
        {"changesonreset", FaultKind::ChangesOnReset},
        {"reenumeratesonreset", FaultKind::ReenumeratesOnReset}};
    for (const auto& kind : kinds) {
        if (name == kind.first)
            return kind.second;
    }
    fail("unknown fault \"" + name +
         "\" (short, corrupt, overlong, nocompletion, stall, overflow, protocol, disconnect, "
         "unbind, stopafter, drop, keepshalt, lyingstatus, clearshaltafterstall, keepstoggle, "
         "cancelmiscounts, firstpacketonly, swapspackets, repeatspacket, losespackets, "
         "losesburst)");
}

// The control channel's "fault" command also ends up here, with its words joined by colons.
Fault SpecFile::parse_fault(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
        parts.push_back(text.substr(start, colon - start));
    // The loop stores just what stands before a colon, so the last part is added here.
    // "0x81:3:short" gives three parts, and text without a colon gives one, which the count check
    // refuses.
    parts.push_back(text.substr(start));
    if (parts.size() < 3 || parts.size() > 4)
        fail("fault \"" + text + "\": expected EP:N:KIND[:VALUE]");
    Fault fault;
    const auto endpoint = parse_number(parts[0], "fault endpoint");
    // Tested before the cast, since 0x181 would otherwise be cut down to 0x81 and hit the wrong
    // endpoint.
    if (endpoint > 0xff)
        fail("fault endpoint " + parts[0] + " is not an endpoint address");
    fault.endpoint = static_cast<uint8_t>(endpoint);
    fault.transfer = parse_number(parts[1], "fault transfer");
    fault.kind = parse_fault_kind(parts[2]);
    // Without a fourth part the value stays at the default of Fault.
    if (parts.size() == 4)
        fault.value = parse_number(parts[3], "fault value");
    return fault;
}

} // namespace usbemu
