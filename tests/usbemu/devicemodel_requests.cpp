// SPDX-License-Identifier: GPL-3.0-or-later
// The standard requests (USB 2.0 chapter 9) as the device answers them:
// configuration, interface and halt, descriptors and status on endpoint 0;
// Gadget Zero's vendor requests; and the claims the kernel keeps beside them.
#include "tests/usbemu/devicemodel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace usbemu {

namespace {

// Gadget Zero's control-buffer requests and the size of its buffer (the
// kernel's endpoint 0 request).
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xc0;
constexpr uint8_t kControlWrite = 0x5b;
constexpr uint8_t kControlRead = 0x5c;

} // namespace

int DeviceModel::claim_interface(const Client& client, unsigned interface) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool exists = false;
    for (const ConfigSpec& config : described_.configs) {
        if (config.value != active_config_)
            continue;
        for (const InterfaceSpec& described : config.interfaces)
            exists = exists || described.number == interface;
    }
    if (!exists)
        return ENOENT;
    const auto number = static_cast<uint8_t>(interface);
    bool taken_by_other = busy_interfaces_.count(number) > 0;
    for (const auto& claim : claims_) {
        // A holder whose connection closed has released everything, as the kernel does
        // when a program closes the node; the housekeeping poll may not have seen it yet.
        if (claim.first != client.get() && claim.second.interfaces.count(number) &&
            is_connected(claim.first))
            taken_by_other = true;
    }
    if (taken_by_other)
        return EBUSY;
    Claims& claims = claims_[client.get()];
    if (!claims.client)
        claims.client = client;
    if (claims.interfaces.insert(number).second)
        ++claim_count_;
    return 0;
}

int DeviceModel::release_interface(const Client& client, unsigned interface) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = claims_.find(client.get());
    if (it == claims_.end() || !it->second.interfaces.erase(static_cast<uint8_t>(interface)))
        return EINVAL;
    return 0;
}

void DeviceModel::set_interface_busy(uint8_t interface, bool busy) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy)
        busy_interfaces_.insert(interface);
    else
        busy_interfaces_.erase(interface);
}

int DeviceModel::set_interface(unsigned interface_number, unsigned alt_setting) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ConfigSpec& config : described_.configs) {
        if (config.value != active_config_)
            continue;
        for (const InterfaceSpec& interface : config.interfaces) {
            if (interface.number != interface_number)
                continue;
            for (const AltSettingSpec& alt : interface.alt_settings) {
                if (alt.number == alt_setting) {
                    alt_settings_[interface.number] = alt.number;
                    ++set_interfaces_[interface.number];
                    // SET_INTERFACE resets the interface's endpoints in the
                    // device, and the firmware starts its loop afresh.
                    const std::set<uint8_t> addresses = endpoints_of(interface);
                    clear_halts(addresses);
                    for (uint8_t address : addresses) {
                        if (has_fault(address, FaultKind::KeepsToggleAcrossSetInterface))
                            endpoints_[address].toggle_lost = true;
                    }
                    for (uint8_t address : addresses)
                        fifos_.erase(static_cast<uint8_t>(address | kDirectionIn));
                    return 0;
                }
            }
        }
    }
    return EINVAL;
}

int DeviceModel::set_configuration(int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool exists = value <= 0; // -1 and 0 put the device into the unconfigured state
    for (const ConfigSpec& config : described_.configs)
        exists = exists || config.value == value;
    if (!exists)
        return EINVAL;
    active_config_ = static_cast<uint8_t>(std::max(value, 0));
    alt_settings_.clear();
    // SET_CONFIGURATION resets every endpoint, even to the configuration already active.
    for (auto& endpoint : endpoints_)
        endpoint.second.halted = false;
    return 0;
}

int DeviceModel::clear_halt(unsigned endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The kernel refuses endpoints the active configuration does not have.
    if (endpoint > 0xff || !is_endpoint_of_active_config(static_cast<uint8_t>(endpoint)))
        return ENOENT;
    clear_endpoint_halt(static_cast<uint8_t>(endpoint));
    return 0;
}

void DeviceModel::clear_endpoint_halt(uint8_t address) {
    // Counted even when the endpoint was not halted: a test of a program shows with
    // it that a healthy endpoint is never cleared.
    EndpointState& state = endpoints_[address];
    ++state.clear_halts;
    if (!state.halted && has_fault(address, FaultKind::KeepsToggleUnlessHalted))
        state.toggle_lost = true;
    if (!has_fault(address, FaultKind::KeepsHalt))
        state.halted = false;
    // The host starts again at DATA0; a device that does not takes the first
    // packet that follows for a repeat of the last one.
    if (has_fault(address, FaultKind::KeepsToggle))
        state.toggle_lost = true;
}

int DeviceModel::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Firmware restarts: whatever sat in the loopback buffers is gone, and so are the
    // halts.
    fifos_.clear();
    alt_settings_.clear();
    ++resets_;
    int result = 0;
    for (const Fault& fault : faults_) {
        if (fault.endpoint != 0x00 || (fault.transfer != 0 && fault.transfer != resets_))
            continue;
        if (fault.kind == FaultKind::ChangesOnReset)
            changed_by_reset_ = true;
        if (fault.kind == FaultKind::ReenumeratesOnReset)
            result = ENODEV;
    }
    for (auto& endpoint : endpoints_)
        endpoint.second.halted = false;
    return result;
}

std::set<uint8_t> DeviceModel::endpoints_of(const InterfaceSpec& interface) const {
    std::set<uint8_t> addresses;
    for (const AltSettingSpec& setting : interface.alt_settings) {
        for (const EndpointSpec& endpoint : setting.endpoints)
            addresses.insert(endpoint.address);
    }
    return addresses;
}

bool DeviceModel::is_interface_of_active_config(unsigned number) const {
    for (const ConfigSpec& config : described_.configs) {
        if (config.value != active_config_)
            continue;
        for (const InterfaceSpec& interface : config.interfaces) {
            if (interface.number == number)
                return true;
        }
    }
    return false;
}

// The configuration at the current speed under the other speed's type, as
// firmware that keeps one table for both answers it.
std::vector<uint8_t> DeviceModel::other_speed_copy(size_t index) const {
    std::vector<uint8_t> bytes = descriptors_.configs()[index];
    bytes[1] = 0x07;
    return bytes;
}

bool DeviceModel::is_endpoint_of_active_config(uint8_t address) const {
    for (const ConfigSpec& config : described_.configs) {
        if (config.value != active_config_)
            continue;
        for (const InterfaceSpec& interface : config.interfaces) {
            if (endpoints_of(interface).count(address))
                return true;
        }
    }
    return false;
}

void DeviceModel::clear_halts(const std::set<uint8_t>& addresses) {
    for (uint8_t address : addresses) {
        const auto it = endpoints_.find(address);
        if (it != endpoints_.end())
            it->second.halted = false;
    }
}

void DeviceModel::start_control(Transfer& transfer) {
    if (transfer.length < 8 || !transfer.data) {
        finish(transfer, -EINVAL);
        return;
    }
    const uint8_t* setup = transfer.data;
    const uint8_t request_type = setup[0];
    const uint8_t request = setup[1];
    const unsigned value = setup[2] | (setup[3] << 8);
    const unsigned length = setup[6] | (setup[7] << 8);
    const size_t room = std::min<size_t>(length, transfer.length - 8);
    const unsigned w_index = setup[4] | (setup[5] << 8);
    const bool to_endpoint = request_type == 0x02 || request_type == 0x82;
    if (control_buffer_request(transfer) || ms_os_request(transfer))
        return;
    const bool answers_missing = has_fault(0x00, FaultKind::AnswersMissingRecipients);
    const bool to_interface = (request_type & 0x7f) == 0x01;
    if (!(request_type & kDirectionIn)) {
        // SET_FEATURE and CLEAR_FEATURE of ENDPOINT_HALT act on the endpoint;
        // to an interface or endpoint the configuration lacks they stall. Any
        // other OUT request is accepted.
        const bool feature = request == 0x01 || request == 0x03;
        if (feature && to_interface && !answers_missing &&
            !is_interface_of_active_config(w_index)) {
            finish(transfer, -EPIPE);
            return;
        }
        if (to_endpoint && feature && value == 0) {
            const auto address = static_cast<uint8_t>(w_index);
            if (w_index > 0xff || !is_endpoint_of_active_config(address)) {
                if (answers_missing) {
                    finish(transfer, 0);
                    return;
                }
                finish(transfer, -EPIPE);
                return;
            }
            if (request == 0x03)
                halt(address);
            else
                clear_endpoint_halt(address);
        }
        transfer.moved_ = room;
        finish(transfer, 0);
        return;
    }
    std::vector<uint8_t> reply;
    bool known = false;
    if ((request_type & 0x60) == 0) { // standard requests
        switch (request) {
        case 0x00: { // GET_STATUS: an endpoint says whether it is halted
            const auto address = static_cast<uint8_t>(w_index);
            const bool missing = (to_interface && !is_interface_of_active_config(w_index)) ||
                                 (to_endpoint && (address & 0x7f) != 0 &&
                                  (w_index > 0xff || !is_endpoint_of_active_config(address)));
            if (missing && !answers_missing)
                break;
            const auto state = endpoints_.find(address);
            const bool halted = to_endpoint && state != endpoints_.end() && state->second.halted &&
                                !has_fault(address, FaultKind::LyingStatus);
            reply = {uint8_t(halted ? 1 : 0), 0};
            known = true;
            break;
        }
        case 0x06: { // GET_DESCRIPTOR
            const unsigned type = value >> 8;
            const unsigned index = value & 0xff;
            if (type == 0x01)
                reply = descriptors_.device();
            else if (type == 0x02 && index < descriptors_.configs().size())
                reply = config_on_the_wire(index);
            else if (type == 0x03 && described_.wire_strings.count(static_cast<uint8_t>(index)))
                reply = described_.wire_strings.at(static_cast<uint8_t>(index));
            else if (type == 0x03)
                reply = descriptors_.string(static_cast<uint8_t>(index));
            else if (type == 0x06)
                reply = descriptors_.device_qualifier();
            else if (type == 0x07 && has_fault(0x00, FaultKind::CopiesOtherSpeed) &&
                     !descriptors_.other_speed_config(index).empty())
                reply = other_speed_copy(index);
            else if (type == 0x07)
                reply = descriptors_.other_speed_config(index);
            else if (type == 0x0f && !has_fault(0x00, FaultKind::LacksBos))
                reply = descriptors_.bos();
            // Firmware whose descriptor switch falls through to the device's.
            if (reply.empty() && type != 0x03 && type != 0x06 && type != 0x07 && type != 0x0f &&
                has_fault(0x00, FaultKind::AnswersBadDescriptor))
                reply = descriptors_.device();
            known = !reply.empty();
            break;
        }
        case 0x08: // GET_CONFIGURATION
            reply = {active_config_};
            known = true;
            break;
        case 0x0a: { // GET_INTERFACE
            const auto alt = alt_settings_.find(static_cast<uint8_t>(setup[4]));
            reply = {alt == alt_settings_.end() ? uint8_t(0) : alt->second};
            known = true;
            break;
        }
        default:
            break;
        }
    }
    if (!known) {
        finish(transfer, -EPIPE); // the device stalls requests it does not know
        return;
    }
    const size_t count = std::min({room, reply.size(), transfer.wanted() - 8});
    std::memcpy(transfer.data + 8, reply.data(), count);
    transfer.moved_ = count;
    finish(transfer, 0);
}

// Gadget Zero's vendor requests, answered as its source/sink function does:
// 0x5b stores the data stage in the buffer, 0x5c sends it back; either with a
// value or index, or longer than the buffer, stalls. False when `transfer` is
// not one of them (or the device has no buffer).
bool DeviceModel::control_buffer_request(Transfer& transfer) {
    const uint8_t* setup = transfer.data;
    const bool write = setup[0] == kVendorOut && setup[1] == kControlWrite;
    const bool read = setup[0] == kVendorIn && setup[1] == kControlRead;
    if (control_buffer_.empty() || !(write || read))
        return false;
    const unsigned value = setup[2] | (setup[3] << 8);
    const unsigned index = setup[4] | (setup[5] << 8);
    const size_t length = setup[6] | (setup[7] << 8);
    if (value != 0 || index != 0 || length > control_buffer_.size() ||
        transfer.length < 8 + length) {
        finish(transfer, -EPIPE);
        return true;
    }
    if (write) {
        size_t kept = length;
        if (has_fault(0x00, FaultKind::FirstPacketOnly))
            kept = std::min<size_t>(kept, described_.speed == Speed::Super ? 512 : 64);
        std::copy_n(transfer.data + 8, kept, control_buffer_.begin());
    } else {
        std::copy_n(control_buffer_.begin(), length, transfer.data + 8);
    }
    transfer.moved_ = length;
    finish(transfer, 0);
    return true;
}

// The vendor requests of the Microsoft OS descriptors: the extended compat ID
// (MS OS 1.0, wIndex 4) and the descriptor set (MS OS 2.0, wIndex 7), each
// with the vendor code its descriptor gave. False when `transfer` is neither.
bool DeviceModel::ms_os_request(Transfer& transfer) {
    const uint8_t* setup = transfer.data;
    const unsigned index = setup[4] | (setup[5] << 8);
    const size_t length = setup[6] | (setup[7] << 8);
    if ((setup[0] & 0xe0) != kVendorIn || setup[1] == 0)
        return false;
    std::vector<uint8_t> reply;
    if (setup[1] == descriptors_.ms_os_10_vendor_code() && index == 4)
        reply = descriptors_.ms_os_10_compat_id();
    else if (setup[1] == descriptors_.ms_os_20_vendor_code() && index == 7)
        reply = descriptors_.ms_os_20_set();
    else
        return false;
    if (index == 7 && has_fault(0x00, FaultKind::BadMsOs20Set) && reply.size() >= 10) {
        const size_t claimed = reply.size() + 8;
        reply[8] = static_cast<uint8_t>(claimed & 0xff);
        reply[9] = static_cast<uint8_t>(claimed >> 8);
    }
    const size_t count = std::min({length, reply.size(), transfer.length - 8});
    std::copy_n(reply.begin(), count, transfer.data + 8);
    transfer.moved_ = count;
    finish(transfer, 0);
    return true;
}

std::vector<uint8_t> DeviceModel::config_on_the_wire(size_t index) const {
    std::vector<uint8_t> bytes = descriptors_.configs()[index];
    if (index != 0)
        return bytes;
    for (const ByteEdit& edit : described_.wire_config_edits) {
        if (edit.offset < bytes.size())
            bytes[edit.offset] = edit.value;
    }
    bytes.resize(std::min(bytes.size(), described_.wire_config_length));
    if (changed_by_reset_ && bytes.size() > 8)
        bytes[8] = 0; // bMaxPower
    return bytes;
}

} // namespace usbemu
