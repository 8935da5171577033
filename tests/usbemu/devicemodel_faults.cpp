// SPDX-License-Identifier: GPL-3.0-or-later
// The faults a test gives the device: how each one marks a transfer as it is
// submitted, and the endpoint behaviours that outlast one transfer.
#include "tests/usbemu/devicemodel.h"

#include <algorithm>
#include <cerrno>

namespace usbemu {

// Faults sit in one list and are matched by endpoint and kind. As a transfer is submitted,
// apply_faults numbers it and turns the matching entries into flags and limits on that transfer,
// so the code that moves data need not search for them. Behaviours that outlast a transfer stay in
// the list, looked up by has_fault and loses_next_packet, or live on as counters and flags in the
// endpoint's state. The public calls take mutex_; the private helpers leave locking to their
// caller, since the mutex is not recursive.
bool DeviceModel::loses_next_packet(uint8_t endpoint) {
    EndpointState& state = endpoints_[endpoint];
    // Counted before the burst is looked at, so packets lost in a burst still advance the
    // LosesPackets period. With a value of 3, packets 3, 6 and 9 are lost.
    const uint64_t number = ++state.iso_packets;
    if (state.burst_left > 0) {
        --state.burst_left;
        return true;
    }
    return std::any_of(faults_.begin(), faults_.end(), [&](const Fault& fault) {
        return fault.endpoint == endpoint && fault.kind == FaultKind::LosesPackets &&
               fault.value > 0 && number % fault.value == 0;
    });
}

bool DeviceModel::has_fault(uint8_t endpoint, FaultKind kind) const {
    return std::any_of(faults_.begin(), faults_.end(), [&](const Fault& fault) {
        return fault.endpoint == endpoint && fault.kind == kind;
    });
}

// With its toggle out of step, the first packet that moves on `endpoint` is
// dropped by whichever side receives it. Returns the bytes to drop of the
// `available` ones.
size_t DeviceModel::lose_repeated_packet(uint8_t endpoint, size_t available) {
    EndpointState& state = endpoints_[endpoint];
    // With no bytes available the flag stays set, so the loss waits for the first packet that
    // carries data.
    if (!state.toggle_lost || available == 0)
        return 0;
    state.toggle_lost = false;
    const EndpointSpec* described = find_endpoint(endpoint);
    // At most one packet goes: with a packet size of 512, 700 available bytes lose 512 and 100
    // lose all 100. Without a description of the endpoint everything available is dropped.
    return std::min<size_t>(available, described ? std::max<uint16_t>(1, described->max_packet_size)
                                                 : available);
}

// Several faults may match one transfer. The smallest Short or StopAfter limit wins and Overlong
// values add up, while for a forced status the entry added last wins.
void DeviceModel::apply_faults(Transfer& transfer) {
    // Numbers start at 1 for each endpoint, which leaves 0 in fault.transfer free to mean every
    // transfer.
    const uint64_t number = ++endpoints_[transfer.endpoint].submitted;
    if (const auto mark = marks_.find({transfer.endpoint, number});
        mark != marks_.end() && !mark->second)
        mark->second = Clock::now();
    for (const Fault& fault : faults_) {
        if (fault.endpoint != transfer.endpoint ||
            (fault.transfer != 0 && fault.transfer != number))
            continue;
        switch (fault.kind) {
        case FaultKind::Short:
            transfer.limit_ = std::min<size_t>(transfer.limit_, fault.value);
            break;
        case FaultKind::Corrupt:
            transfer.corrupt_offsets_.push_back(fault.value);
            break;
        case FaultKind::Overlong:
            transfer.extra_ += fault.value;
            break;
        case FaultKind::NoCompletion:
            transfer.never_ = true;
            break;
        case FaultKind::Stall:
            // A stalled control request ends with that request; a data endpoint stays
            // halted.
            if (transfer.type == TransferType::Control)
                transfer.forced_status_ = -EPIPE;
            else
                transfer.stall_ = true;
            break;
        case FaultKind::Overflow:
            transfer.forced_status_ = -EOVERFLOW;
            break;
        case FaultKind::Protocol:
            transfer.forced_status_ = -EPROTO;
            break;
        case FaultKind::Disconnect:
            transfer.disconnect_ = true;
            transfer.junk_at_disconnect_ = fault.value;
            break;
        case FaultKind::Unbind:
            transfer.unbind_ = true;
            transfer.unbind_ms_ = fault.value;
            break;
        case FaultKind::NoDevice:
            // The refusal is a positive errno because the submission itself fails with it; the
            // other values let the transfer in and set a negative completion status.
            if (fault.value == 2)
                transfer.refused_ = ENODEV;
            else
                transfer.forced_status_ = fault.value == 1 ? -ENODEV : -ESHUTDOWN;
            break;
        case FaultKind::Departs:
            transfer.disconnect_ = true;
            transfer.departs_status_ = fault.value == 1 ? -EPIPE : -EPROTO;
            break;
        case FaultKind::LeavesQuietly:
            transfer.disconnect_ = true;
            transfer.leaves_quietly_ = true;
            break;
        case FaultKind::Drop:
            transfer.drop_ = true;
            break;
        case FaultKind::SwapsPackets:
        case FaultKind::RepeatsPacket:
            transfer.misplaces_ = fault.kind;
            break;
        case FaultKind::LosesBurst:
            // The count belongs to the endpoint, so a burst longer than this transfer's packets
            // runs on into the next ones.
            if (transfer.type == TransferType::Isochronous)
                endpoints_[transfer.endpoint].burst_left += fault.value;
            break;
        case FaultKind::LosesPackets:
        case FaultKind::KeepsHalt:
        case FaultKind::ClearsHaltAfterStall:
        case FaultKind::LyingStatus:
        case FaultKind::KeepsToggle:
        case FaultKind::CancelMiscounts:
        case FaultKind::FirstPacketOnly:
        case FaultKind::KeepsToggleAcrossSetInterface:
        case FaultKind::KeepsToggleUnlessHalted:
        case FaultKind::AnswersBadDescriptor:
        case FaultKind::AnswersMissingRecipients:
        case FaultKind::CopiesOtherSpeed:
        case FaultKind::LacksBos:
        case FaultKind::BadMsOs20Set:
        case FaultKind::ChangesOnReset:
        case FaultKind::ReenumeratesOnReset:
            break; // behaviours of the endpoint, not of one transfer
        case FaultKind::StopAfter:
            if (transfer.type == TransferType::Control ||
                transfer.type == TransferType::Isochronous) {
                transfer.never_ = true;
            } else {
                // A packet shorter than the endpoint's size would end the transfer.
                const size_t packet =
                    std::max<size_t>(transfer.endpoint_described_->max_packet_size, 1);
                // Rounded down to whole packets: with a packet size of 512, a value of 1000 stops
                // after 512 bytes and a value of 500 before any.
                transfer.stop_after_ =
                    std::min<size_t>(transfer.stop_after_, fault.value / packet * packet);
            }
            break;
        }
    }
}

// The first two packets of a write, as the firmware hands them on: in the
// wrong order, or the first one twice. Nothing in the stream's length shows it.
void DeviceModel::misplace_packets(Transfer& transfer) const {
    if (!transfer.misplaces_ || !transfer.endpoint_described_)
        return;
    const size_t packet = std::max<size_t>(transfer.endpoint_described_->max_packet_size, 1);
    // Both ranges below need two full packets. With a packet size of 512, a write of 1023 bytes
    // stays as it is.
    if (transfer.payload_.size() < 2 * packet)
        return;
    const auto first = transfer.payload_.begin();
    const auto second = first + static_cast<std::ptrdiff_t>(packet);
    if (*transfer.misplaces_ == FaultKind::SwapsPackets)
        std::swap_ranges(first, second, second);
    else
        std::copy(first, second, second);
}

void DeviceModel::add_fault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes part from the next submission or lookup on; transfers already submitted keep the flags
    // they have.
    faults_.push_back(fault);
}

void DeviceModel::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the list is emptied. Flags on submitted transfers, a burst under way and a lost toggle
    // remain.
    faults_.clear();
}

void DeviceModel::mark_transfer(uint8_t endpoint, uint64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing mark is kept with its time, as emplace does not overwrite.
    marks_.emplace(std::make_pair(endpoint, number), std::nullopt);
}

std::optional<DeviceModel::Clock::time_point> DeviceModel::marked_time(uint8_t endpoint,
                                                                       uint64_t number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto mark = marks_.find({endpoint, number});
    // An unknown mark and one whose transfer has not been submitted both give an empty result.
    return mark == marks_.end() ? std::nullopt : mark->second;
}

} // namespace usbemu
