// SPDX-License-Identifier: GPL-3.0-or-later
// The device's transfers: submission, the data's way through FIFOs, sources and
// sinks, the link model's timing, completion, cancels and unplugging. The
// requests on endpoint 0, the faults and what tests read back have files of
// their own (devicemodel_*.cpp).
#include "tests/usbemu/devicemodel.h"

#include <algorithm>
#include <cerrno>

namespace usbemu {

namespace {

// The host controller follows an OUT transfer of whole packets with an empty
// one when the URB asks for it.
bool ends_with_zero_packet(const Transfer& transfer) {
    const EndpointSpec* described = transfer.endpoint_described();
    return transfer.zero_packet && !transfer.in() && described &&
           transfer.actual_length() % std::max<uint16_t>(1, described->max_packet_size) == 0;
}

// Byte n of a source endpoint's stream. Mod63 is the Linux kernel's source
// pattern: byte i of every max packet is i mod 63.
uint8_t source_byte(const EndpointSpec& endpoint, uint64_t n) {
    if (endpoint.pattern == SourcePattern::Mod63)
        return static_cast<uint8_t>(n % std::max<uint16_t>(1, endpoint.max_packet_size) % 63);
    return static_cast<uint8_t>(n);
}

// The size of Gadget Zero's control buffer (the kernel's endpoint 0 request).
constexpr size_t kControlBufferSize = 4096;

} // namespace

DeviceModel::DeviceModel(const DeviceSpec& described)
    : described_(described), descriptors_(described),
      control_buffer_(described.control_buffer ? kControlBufferSize : 0),
      active_config_(described.configs.empty() ? 0 : described.configs.front().value) {
    fill_stale_fifos();
}

// Old bytes of an unknown stream, so that nothing a host sends could match them.
void DeviceModel::fill_stale_fifos() {
    if (described_.stale_bytes == 0 || described_.configs.empty())
        return;
    for (const InterfaceSpec& interface : described_.configs.front().interfaces) {
        for (const AltSettingSpec& setting : interface.alt_settings) {
            for (const EndpointSpec& endpoint : setting.endpoints) {
                if (!(endpoint.address & kDirectionIn) || endpoint.behaviour != Behaviour::Loopback)
                    continue;
                Fifo& fifo = fifo_of(endpoint.address);
                const size_t count = std::min(described_.stale_bytes, described_.fifo_capacity);
                for (size_t i = 0; i < count; ++i)
                    fifo.bytes.push_back(static_cast<uint8_t>(0xa5 ^ (i * 7)));
            }
        }
    }
}

DeviceModel::~DeviceModel() = default;

void DeviceModel::set_client_probe(ClientProbe probe) {
    std::lock_guard<std::mutex> lock(mutex_);
    client_probe_ = std::move(probe);
}

void DeviceModel::set_unplug_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    unplug_hook_ = std::move(hook);
}

bool DeviceModel::is_connected(const void* client) const {
    return !client_probe_ || client_probe_(client);
}

// A stalled endpoint answers every later transaction with STALL until the host
// clears it, so what is queued on it fails as well.
void DeviceModel::halt(uint8_t address) {
    endpoints_[address].halted = true;
    for (const auto& transfer : transfers_) {
        if (!transfer->done_ && transfer->endpoint == address)
            finish(*transfer, -EPIPE);
    }
}

const EndpointSpec* DeviceModel::find_endpoint(uint8_t address) const {
    for (const ConfigSpec& config : described_.configs) {
        if (config.value != active_config_)
            continue;
        for (const InterfaceSpec& interface : config.interfaces) {
            const auto alt = alt_settings_.find(interface.number);
            const uint8_t current = alt == alt_settings_.end() ? 0 : alt->second;
            for (const AltSettingSpec& setting : interface.alt_settings) {
                if (setting.number != current)
                    continue;
                for (const EndpointSpec& endpoint : setting.endpoints) {
                    if (endpoint.address == address)
                        return &endpoint;
                }
            }
        }
    }
    return nullptr;
}

DeviceModel::Fifo& DeviceModel::fifo_of(uint8_t in_address) {
    return fifos_[static_cast<uint8_t>(in_address | kDirectionIn)];
}

void DeviceModel::Fifo::drop_front(size_t count) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    sent += count;
    // A zero-length packet at the point reached is still to be sent.
    while (!ends.empty() &&
           (ends.front().at < sent || (!ends.front().zero && ends.front().at == sent)))
        ends.pop_front();
}

// The loop sends a write back in the packets it came in: whole ones, then a
// short one if the write did not fill its last, or after a write of whole
// packets the zero-length one the host ended it with. A write of nothing is
// a zero-length packet itself.
void DeviceModel::end_write(const Transfer& transfer, Fifo& fifo) {
    if (!described_.packetised)
        return;
    const size_t packet = std::max<size_t>(transfer.endpoint_described_->max_packet_size, 1);
    const size_t length = transfer.payload_.size();
    if (length % packet != 0)
        fifo.ends.push_back({fifo.end_of_data(), false});
    else if (length == 0 || transfer.zero_packet)
        fifo.ends.push_back({fifo.end_of_data(), true});
}

int DeviceModel::submit(std::unique_ptr<Transfer> submitted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unplugged_ && !gone_status_ && !gone_quietly_)
        return ENODEV;
    Transfer& transfer = *submitted;
    if (transfer.type != TransferType::Control) {
        transfer.endpoint_described_ = find_endpoint(transfer.endpoint);
        if (!transfer.endpoint_described_)
            return ENOENT;
    }
    if (unplugged_) {
        transfers_.push_back(std::move(submitted));
        if (gone_quietly_)
            transfer.never_ = true;
        else
            finish(transfer, *gone_status_);
        return 0;
    }
    if (unbound_until_) {
        // The system has noticed the departure; the owner is taking the node away.
        if (unbind_due_locked())
            return ENODEV;
        // The host controller finds no function behind the device any more.
        transfers_.push_back(std::move(submitted));
        finish(transfer, -EPROTO);
        return 0;
    }
    apply_faults(transfer);
    if (transfer.refused_ != 0)
        return transfer.refused_;
    if (!transfer.in() && transfer.type != TransferType::Control && transfer.data) {
        transfer.payload_.assign(transfer.data, transfer.data + transfer.wanted());
        for (size_t offset : transfer.corrupt_offsets_) {
            if (offset < transfer.payload_.size())
                transfer.payload_[offset] = static_cast<uint8_t>(~transfer.payload_[offset]);
        }
        misplace_packets(transfer);
    }
    transfers_.push_back(std::move(submitted));

    if (transfer.disconnect_)
        ; // completes with -ESHUTDOWN below, with everything else in flight
    else if (transfer.unbind_)
        ; // completes with -EPROTO below, with everything else in flight
    else if (transfer.endpoint_described_ && endpoints_[transfer.endpoint].halted)
        finish(transfer, -EPIPE);
    else if (transfer.forced_status_ != 0)
        finish(transfer, transfer.forced_status_);
    else if (transfer.stall_)
        ; // halts the endpoint once the transfers before it are done (pump)
    else if (transfer.never_)
        ; // stays in flight until the host discards it
    else if (transfer.type == TransferType::Control)
        start_control(transfer);
    else if (transfer.type == TransferType::Isochronous)
        start_isochronous(transfer);
    pump();

    if (transfer.disconnect_) {
        if (transfer.in() && transfer.junk_at_disconnect_ > 0) {
            const size_t junk = std::min(transfer.junk_at_disconnect_, transfer.wanted());
            std::fill_n(transfer.data, junk, uint8_t(0xff));
            transfer.moved_ = junk;
        }
        if (transfer.leaves_quietly_) {
            gone_quietly_ = true;
            unplugged_ = true;
        } else if (transfer.departs_status_ != 0) {
            gone_status_ = transfer.departs_status_;
            unplug_locked(transfer.departs_status_);
        } else {
            unplug_locked(-ESHUTDOWN);
        }
        if (unplug_hook_)
            unplug_hook_();
    }
    if (transfer.unbind_) {
        for (const auto& in_flight : transfers_) {
            if (!in_flight->done_)
                finish(*in_flight, -EPROTO);
        }
        unbound_until_ = Clock::now() + std::chrono::milliseconds(transfer.unbind_ms_);
    }
    return 0;
}

void DeviceModel::start_isochronous(Transfer& transfer) {
    const EndpointSpec& endpoint = *transfer.endpoint_described_;
    size_t offset = 0;
    Fifo* fifo = nullptr;
    if (endpoint.behaviour == Behaviour::Loopback)
        fifo = transfer.in() ? &fifo_of(transfer.endpoint) : &fifo_of(endpoint.peer);
    EndpointState& state = endpoints_[transfer.endpoint];
    for (Transfer::IsoPacket& packet : transfer.packets) {
        const size_t length = std::min(packet.length, transfer.length - offset);
        size_t actual = 0;
        if (loses_next_packet(transfer.endpoint)) {
            if (transfer.in() && endpoint.behaviour == Behaviour::Source)
                state.produced += length;
            packet.actual = 0;
            packet.status = -EXDEV;
        } else if (transfer.in()) {
            if (endpoint.behaviour == Behaviour::Source) {
                for (; actual < length; ++actual) {
                    transfer.data[offset + actual] = source_byte(endpoint, state.produced++);
                }
            } else if (fifo) {
                actual = std::min(length, fifo->bytes.size());
                std::copy_n(fifo->bytes.begin(), actual, transfer.data + offset);
                fifo->drop_front(actual);
            }
        } else {
            actual = length;
            // Isochronous data is never refused: what does not fit is lost.
            for (size_t i = 0; fifo && i < length && fifo->bytes.size() < described_.fifo_capacity;
                 ++i)
                fifo->bytes.push_back(
                    transfer.payload_.size() > offset + i ? transfer.payload_[offset + i] : 0);
        }
        if (packet.status == 0)
            packet.actual = actual;
        transfer.moved_ += actual;
        offset += packet.length;
        if (offset >= transfer.length)
            offset = transfer.length;
    }
    finish(transfer, 0);
    // One packet per (micro)frame.
    const auto frame = std::chrono::microseconds(described_.speed == Speed::Full ? 1000 : 125);
    transfer.ready_at_ += frame * std::max<size_t>(transfer.packets.size(), 1);
}

// The bytes of `transfer` the device takes or gives now, `available` at most: whole
// packets only when it is about to go quiet, since a short packet would end the transfer.
size_t DeviceModel::next_chunk(const Transfer& transfer, size_t available) const {
    const size_t count = std::min(available, transfer.deliverable() - transfer.moved_);
    if (!transfer.stops_short())
        return count;
    const size_t packet = std::max<size_t>(transfer.endpoint_described_->max_packet_size, 1);
    return count / packet * packet;
}

bool DeviceModel::move_out(Transfer& transfer) {
    size_t count = 0;
    switch (transfer.endpoint_described_->behaviour) {
    case Behaviour::Loopback: {
        if (transfer.drop_) {
            count = next_chunk(transfer, SIZE_MAX);
            break;
        }
        const uint8_t peer = transfer.endpoint_described_->peer;
        Fifo& fifo = fifo_of(peer ? peer : transfer.endpoint);
        const size_t room = described_.fifo_capacity > fifo.bytes.size()
                                ? described_.fifo_capacity - fifo.bytes.size()
                                : 0;
        count = next_chunk(transfer, room);
        const size_t lost = lose_repeated_packet(transfer.endpoint, count);
        const auto from = transfer.payload_.begin() + static_cast<std::ptrdiff_t>(transfer.moved_);
        fifo.bytes.insert(fifo.bytes.end(), from + static_cast<std::ptrdiff_t>(lost),
                          from + static_cast<std::ptrdiff_t>(count));
        if (transfer.moved_ + count == transfer.payload_.size())
            end_write(transfer, fifo);
        break;
    }
    case Behaviour::Silent:
        return false;
    case Behaviour::Sink:
    case Behaviour::Source:
        count = next_chunk(transfer, SIZE_MAX);
        break;
    }
    const bool refused = !takes_as_sent(transfer, count);
    transfer.moved_ += count;
    if (transfer.moved_ == transfer.payload_.size())
        finish(transfer, 0);
    if (refused)
        halt(transfer.endpoint); // after the finish: the packets were acknowledged
    return transfer.done_ || count > 0;
}

bool DeviceModel::move_in(Transfer& transfer) {
    const EndpointSpec& endpoint = *transfer.endpoint_described_;
    size_t count = 0;
    switch (endpoint.behaviour) {
    case Behaviour::Source: {
        EndpointState& state = endpoints_[transfer.endpoint];
        count = next_chunk(transfer, SIZE_MAX);
        for (size_t i = transfer.moved_; i < transfer.moved_ + count; ++i) {
            transfer.data[i] = source_byte(endpoint, state.produced++);
        }
        break;
    }
    case Behaviour::Loopback: {
        // What the device does not send stays in its buffer for the next transfer.
        Fifo& fifo = fifo_of(transfer.endpoint);
        fifo.drop_front(lose_repeated_packet(transfer.endpoint, fifo.bytes.size()));
        if (described_.packetised)
            return move_packets_in(transfer, fifo);
        count = next_chunk(transfer, fifo.bytes.size());
        std::copy_n(fifo.bytes.begin(), count, transfer.data + transfer.moved_);
        fifo.drop_front(count);
        break;
    }
    case Behaviour::Sink:
    case Behaviour::Silent:
        return false;
    }
    transfer.moved_ += count;
    if (transfer.moved_ == transfer.wanted()) {
        finish(transfer, 0);
        return true;
    }
    return count > 0;
}

// A sink that checks its pattern looks at the `count` bytes it is about to
// take of `transfer`; false when one of them is wrong.
bool DeviceModel::takes_as_sent(const Transfer& transfer, size_t count) {
    const EndpointSpec& endpoint = *transfer.endpoint_described_;
    if (endpoint.behaviour != Behaviour::Sink || !endpoint.checks_pattern)
        return true;
    EndpointState& state = endpoints_[transfer.endpoint];
    bool sound = true;
    for (size_t i = transfer.moved_; i < transfer.moved_ + count; ++i) {
        // Each transfer starts a packet, so mod63 counts from its first byte.
        const uint64_t n = endpoint.pattern == SourcePattern::Mod63 ? i : state.produced++;
        sound = sound && transfer.payload_[i] == source_byte(endpoint, n);
    }
    return sound;
}

// A read takes the stream up to the next packet that ends a read, and ends
// there or when it is full. Whole packets alone do not end it: it holds them
// and waits for more.
bool DeviceModel::move_packets_in(Transfer& transfer, Fifo& fifo) {
    size_t reach = fifo.bytes.size();
    if (!fifo.ends.empty())
        reach = std::min<size_t>(reach, fifo.ends.front().at - fifo.sent);
    const size_t count = next_chunk(transfer, reach);
    bool ended =
        !fifo.ends.empty() && !fifo.ends.front().zero && fifo.ends.front().at == fifo.sent + count;
    std::copy_n(fifo.bytes.begin(), count, transfer.data + transfer.moved_);
    fifo.drop_front(count);
    transfer.moved_ += count;
    ended = ended || transfer.moved_ == transfer.wanted();
    if (!ended && !fifo.ends.empty() && fifo.ends.front().at == fifo.sent) {
        fifo.ends.pop_front(); // the zero-length packet: this read's end
        ended = true;
    }
    if (ended)
        finish(transfer, 0);
    return ended || count > 0;
}

void DeviceModel::pump() {
    if (gone_quietly_)
        return; // nothing moves on a device that has gone
    bool progress = true;
    while (progress) {
        progress = false;
        std::set<uint8_t> blocked; // endpoints whose oldest transfer still waits
        for (const auto& transfer : transfers_) {
            if (transfer->done_ || blocked.count(transfer->endpoint))
                continue;
            if (transfer->stall_) {
                halt(transfer->endpoint);
                progress = true;
                continue;
            }
            if (transfer->type == TransferType::Control ||
                transfer->type == TransferType::Isochronous)
                continue;
            if (!transfer->never_ && !transfer->disconnect_ && !transfer->unbind_)
                progress = (transfer->in() ? move_in(*transfer) : move_out(*transfer)) || progress;
            if (!transfer->done_)
                blocked.insert(transfer->endpoint);
        }
    }
    // A loopback IN transfer that got some data but finds the buffer empty ends with a
    // short packet, as the firmware sends what it has (a packetised device's
    // waits for the packet that ends it).
    if (described_.packetised)
        return;
    for (const auto& transfer : transfers_) {
        if (!transfer->done_ && !transfer->never_ && !transfer->disconnect_ && !transfer->unbind_ &&
            !transfer->stops_short() && transfer->in() && transfer->moved_ > 0 &&
            transfer->endpoint_described_ && transfer->type != TransferType::Isochronous &&
            transfer->endpoint_described_->behaviour == Behaviour::Loopback)
            finish(*transfer, 0);
    }
}

Transfer::Clock::time_point& DeviceModel::link_of(const Transfer& transfer) {
    return described_.speed == Speed::Super && transfer.in() ? in_link_free_at_ : link_free_at_;
}

void DeviceModel::finish(Transfer& transfer, int status) {
    transfer.done_ = true;
    transfer.status_ = status;
    transfer.finished_order_ = ++finished_;
    const auto now = Clock::now();
    transfer.ready_at_ = now;
    if (status != -ESHUTDOWN && described_.rate_bytes_per_second > 0) {
        Clock::time_point& link = link_of(transfer);
        const auto start = std::max(now, link);
        link = start + std::chrono::microseconds(static_cast<int64_t>(
                           transfer.moved_ * 1000000ull / described_.rate_bytes_per_second));
        transfer.ready_at_ = link;
    }
    // The kernel gives a discarded URB back before DISCARDURB returns, whatever the
    // link still had to do; only a transfer the device finishes waits for the link.
    if (status == -ESHUTDOWN || status == -ENOENT)
        transfer.ready_at_ = now;
    else
        transfer.ready_at_ += std::chrono::microseconds(described_.latency_microseconds);
    // Bytes that reached the host went over the same wire, however the transfer ended.
    if (transfer.in() && transfer.data) {
        for (size_t offset : transfer.corrupt_offsets_) {
            if (offset < transfer.moved_)
                transfer.data[offset] = static_cast<uint8_t>(~transfer.data[offset]);
        }
    }
    EndpointState& state = endpoints_[transfer.endpoint];
    state.bytes += transfer.moved_;
    if (status == 0)
        ++state.completed;
    if (status == 0 && ends_with_zero_packet(transfer))
        ++state.zero_packets;
    if (!transfer.in() && transfer.type != TransferType::Control && described_.record_writes &&
        (status == 0 || transfer.moved_ > 0))
        state.blocks.emplace_back(transfer.payload_.begin(),
                                  transfer.payload_.begin() +
                                      static_cast<std::ptrdiff_t>(transfer.moved_));
    // The host's own clear, sent as the stalled transfer comes back.
    if (status == -EPIPE && transfer.type != TransferType::Control &&
        has_fault(transfer.endpoint, FaultKind::ClearsHaltAfterStall))
        clear_endpoint_halt(transfer.endpoint);
}

std::unique_ptr<Transfer> DeviceModel::take_completed(const void* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    // The first to be due, and of those the first to finish: a loop's reader
    // must hear of a write before the read that returned its data.
    // An endpoint hands its transfers back in the order they finished, even
    // when cancels, newest first, cut their time on the wire short in the
    // other order: a cancel must not let a read overtake the one before it.
    const auto waits_for_earlier = [&](const Transfer& transfer) {
        return std::any_of(transfers_.begin(), transfers_.end(), [&](const auto& other) {
            return other->client.get() == client && other->endpoint == transfer.endpoint &&
                   other->done_ && other->finished_order_ < transfer.finished_order_;
        });
    };
    auto chosen = transfers_.end();
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        const Transfer& transfer = **it;
        if (transfer.client.get() != client || !transfer.done_ || transfer.ready_at_ > now ||
            waits_for_earlier(transfer))
            continue;
        if (chosen == transfers_.end() || transfer.ready_at_ < (*chosen)->ready_at_ ||
            (transfer.ready_at_ == (*chosen)->ready_at_ &&
             transfer.finished_order_ < (*chosen)->finished_order_))
            chosen = it;
    }
    if (chosen == transfers_.end())
        return nullptr;
    std::unique_ptr<Transfer> taken = std::move(*chosen);
    transfers_.erase(chosen);
    return taken;
}

int DeviceModel::discard(const void* client, uint64_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    for (const auto& transfer : transfers_) {
        if (transfer->client.get() != client || transfer->tag != tag)
            continue;
        const bool miscounts =
            !transfer->in() && has_fault(transfer->endpoint, FaultKind::CancelMiscounts);
        if (!transfer->done_) {
            if (miscounts)
                transfer->moved_ = 0;
            finish(*transfer, -ENOENT);
            pump(); // a later transfer on that endpoint may move now
            return 0;
        }
        // Still on the wire (the link model has not delivered it): the host
        // cuts it, and hears of it as cancelled with the bytes that went.
        if (transfer->status_ == 0 && transfer->ready_at_ > now &&
            transfer->type != TransferType::Control) {
            EndpointState& state = endpoints_[transfer->endpoint];
            --state.completed;
            if (ends_with_zero_packet(*transfer))
                --state.zero_packets;
            transfer->status_ = -ENOENT;
            transfer->ready_at_ = now;
            if (miscounts)
                transfer->moved_ = 0;
            return 0;
        }
        break;
    }
    return EINVAL; // complete already: the host reaps it
}

void DeviceModel::unplug_locked(int status) {
    if (gone_quietly_)
        return; // gone already, and what it holds stays unanswered
    for (const auto& transfer : transfers_) {
        if (!transfer->done_)
            finish(*transfer, status);
    }
    unplugged_ = true;
    unbound_until_.reset();
}

void DeviceModel::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    // As a Disconnect fault does: the node goes while no request can be
    // answered, so no host finds the device gone from the list and still
    // answering (the system stops a device before it unlists it).
    if (unplug_hook_)
        unplug_hook_();
    unplug_locked(-ESHUTDOWN);
}

bool DeviceModel::answers_when_gone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unplugged_ && (gone_status_.has_value() || gone_quietly_);
}

bool DeviceModel::gone_quietly() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_quietly_;
}

bool DeviceModel::is_unplugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unplugged_;
}

bool DeviceModel::unbind_due() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unbind_due_locked();
}

bool DeviceModel::unbind_due_locked() const {
    return unbound_until_ && !departure_held_ && Clock::now() >= *unbound_until_;
}

void DeviceModel::hold_departure(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    departure_held_ = held;
}

void DeviceModel::drop_clients(const std::function<bool(const void*)>& gone) {
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (gone(it->first))
            it = claims_.erase(it);
        else
            ++it;
    }
    transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                    [&](const std::unique_ptr<Transfer>& transfer) {
                                        return gone(transfer->client.get());
                                    }),
                     transfers_.end());
    pump();
}

void DeviceModel::drop_vanished_clients() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_clients([this](const void* client) { return !is_connected(client); });
}

void DeviceModel::drop_client(const void* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_clients([client](const void* candidate) { return candidate == client; });
}

} // namespace usbemu
