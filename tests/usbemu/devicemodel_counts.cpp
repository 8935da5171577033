// SPDX-License-Identifier: GPL-3.0-or-later
// What a test reads back of the device: its counts, halts, claims and the
// data it was written.
#include "tests/usbemu/devicemodel.h"

namespace usbemu {

// The copy is made under the lock, so a test can look through it while transfers go on. find
// leaves endpoints_ as it is, and an endpoint with no entry gives an empty list.
std::vector<std::vector<uint8_t>> DeviceModel::written_blocks(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? std::vector<std::vector<uint8_t>>{} : it->second.blocks;
}

uint64_t DeviceModel::transfer_count(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.completed;
}

uint64_t DeviceModel::zero_packet_count(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.zero_packets;
}

uint64_t DeviceModel::byte_count(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.bytes;
}

// The set merges the claims of several clients, so an interface number appears once, in ascending
// order. A closed client's claims are listed for as long as its entry stays in claims_.
std::vector<uint8_t> DeviceModel::claimed_interfaces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<uint8_t> all;
    for (const auto& claim : claims_)
        all.insert(claim.second.interfaces.begin(), claim.second.interfaces.end());
    return {all.begin(), all.end()};
}

// claim_interface raises this only when a claim adds an interface, and a release does not lower
// it: claim, release and claim again count 2.
uint64_t DeviceModel::claim_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return claim_count_;
}

uint64_t DeviceModel::clear_halt_count(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.clear_halts;
}

uint64_t DeviceModel::set_interface_count(uint8_t interface) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = set_interfaces_.find(interface);
    return it == set_interfaces_.end() ? 0 : it->second;
}

// This reads the real state, so it is true even while a LyingStatus fault makes GET_STATUS deny
// the halt.
bool DeviceModel::is_halted(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() && it->second.halted;
}

} // namespace usbemu
