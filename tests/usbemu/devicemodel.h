// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/usbemu/descriptorset.h"
#include "tests/usbemu/usbemu.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace usbemu {

// Whoever opened the device and sends it requests. The model compares clients by
// identity (get()) and keeps a client alive while it holds that client's claims or
// transfers, so that its address cannot be reused for another one meanwhile.
using Client = std::shared_ptr<void>;

// One transfer the host submitted. The submitter fills in the request; the model moves
// the data and sets the outcome; the submitter takes the transfer back when it is
// complete (DeviceModel::take_completed). A submitter that attaches resources of its own
// derives from Transfer: the model destroys the transfers it drops.
class Transfer {
public:
    using Clock = std::chrono::steady_clock;

    struct IsoPacket {
        size_t length = 0; // asked for
        size_t actual = 0; // moved
        int status = 0;
    };

    Transfer() = default;
    virtual ~Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The request.
    Client client;
    uint64_t tag = 0; // the submitter's name for it, for discard()
    TransferType type = TransferType::Bulk;
    uint8_t endpoint = 0;    // address, direction bit included
    uint8_t* data = nullptr; // the host's buffer (control: the setup packet first)
    size_t length = 0;
    std::vector<IsoPacket> packets; // isochronous only; the model fills in the outcome
    bool zero_packet = false;       // OUT: a zero-length packet ends a transfer of whole packets

    bool in() const { return (endpoint & 0x80) != 0; }

    // The outcome, once complete: 0 or a negative errno, as usbdevfs reports it.
    int status() const { return status_; }
    // The count the device reports; Overlong inflates it past what moved (for
    // IN, past what `data` received).
    size_t actual_length() const { return moved_ + (status_ == 0 ? extra_ : 0); }
    const EndpointSpec* endpoint_described() const { return endpoint_described_; }

private:
    friend class DeviceModel;

    size_t wanted() const { return std::min(length, limit_); }
    // The device goes quiet before the transfer is done: no short packet ends it.
    bool stops_short() const { return stop_after_ < wanted(); }
    size_t deliverable() const { return std::min(wanted(), stop_after_); }

    const EndpointSpec* endpoint_described_ = nullptr; // null for endpoint 0
    size_t moved_ = 0;
    size_t limit_ = SIZE_MAX;      // Short: the device ends the transfer here
    size_t stop_after_ = SIZE_MAX; // StopAfter: whole packets; then the device goes quiet
    size_t extra_ = 0;             // Overlong
    std::vector<size_t> corrupt_offsets_;
    bool never_ = false;
    bool drop_ = false;                  // Drop: OUT data is taken and not looped
    std::optional<FaultKind> misplaces_; // SwapsPackets or RepeatsPacket
    bool stall_ = false;                 // halts its endpoint when it reaches the head of the queue
    bool disconnect_ = false;
    size_t junk_at_disconnect_ = 0; // Disconnect on IN: bytes of 0xff it reports as it ends
    int departs_status_ = 0;        // Departs: what the gone device answers
    bool leaves_quietly_ = false;   // LeavesQuietly: gone, and nothing answers
    int refused_ = 0;               // NoDevice: the errno the submission fails with
    bool unbind_ = false;           // Unbind: the device's function goes away here
    uint64_t unbind_ms_ = 0;        // how long after that the device is unplugged
    int forced_status_ = 0;
    std::vector<uint8_t> payload_; // OUT: the data as the device receives it
    bool done_ = false;
    int status_ = 0;
    uint64_t finished_order_ = 0; // the kernel hands URBs back in the order they finished
    Clock::time_point ready_at_;
};

// What one emulated device does with the requests of its hosts: configurations and
// claims, endpoints with their FIFOs and halts, faults and the link model. It knows
// nothing of how the requests arrive. The host's requests come from one thread while
// a test observes and changes faults from another, so every public call locks.
class DeviceModel {
public:
    // Tells whether a client still has the device open.
    using ClientProbe = std::function<bool(const void* client)>;
    using Clock = Transfer::Clock;

    explicit DeviceModel(const DeviceSpec& described);
    ~DeviceModel();

    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    const DeviceSpec& described() const { return described_; }
    const DescriptorSet& descriptors() const { return descriptors_; }

    // Without a probe every client counts as connected.
    void set_client_probe(ClientProbe probe);
    // Called as the device is unplugged (unplug, or a Disconnect fault on the
    // host's thread before the faulty submission returns), with the device's
    // lock held, so the owner takes the node away while no request of the host
    // can be answered.
    void set_unplug_hook(std::function<void()> hook);

    // Requests of the host; each returns 0 or the errno the request fails with.
    int claim_interface(const Client& client, unsigned interface);
    int release_interface(const Client& client, unsigned interface);
    int set_interface(unsigned interface, unsigned alt_setting);
    int set_configuration(int value);
    int clear_halt(unsigned endpoint);
    // 0, or ENODEV where the device is to be enumerated anew.
    int reset();
    int submit(std::unique_ptr<Transfer> transfer);
    // The oldest complete transfer of `client` that is due, or null.
    std::unique_ptr<Transfer> take_completed(const void* client);
    // Ends the transfer `tag` of `client` with -ENOENT; EINVAL if it is complete already.
    int discard(const void* client, uint64_t tag);

    // Transfers in flight complete with -ESHUTDOWN.
    void unplug();
    bool is_unplugged() const;
    // Gone after a Departs fault: its transfers are still taken, and fail.
    bool answers_when_gone() const;
    // A LeavesQuietly fault took the device away: what the host sends it is
    // taken and never answered, and can be discarded.
    bool gone_quietly() const;
    // An Unbind fault has run its course: the owner unplugs the device now.
    bool unbind_due() const;
    // While held, an Unbind fault's course does not end (see
    // Emulator::hold_departure).
    void hold_departure(bool held);
    // Drops the claims and transfers of clients that went away without saying so.
    void drop_vanished_clients();
    void drop_client(const void* client);

    void add_fault(const Fault& fault);
    void clear_faults();
    void set_interface_busy(uint8_t interface, bool busy);
    // Notes the time the host submits the `number`-th transfer of `endpoint`
    // (counted as faults count them), for marked_time.
    void mark_transfer(uint8_t endpoint, uint64_t number);
    // When the marked transfer was submitted, if it has been.
    std::optional<Clock::time_point> marked_time(uint8_t endpoint, uint64_t number) const;

    std::vector<std::vector<uint8_t>> written_blocks(uint8_t endpoint) const;
    uint64_t transfer_count(uint8_t endpoint) const;
    uint64_t byte_count(uint8_t endpoint) const;
    uint64_t zero_packet_count(uint8_t endpoint) const;
    std::vector<uint8_t> claimed_interfaces() const;
    uint64_t claim_count() const;
    uint64_t clear_halt_count(uint8_t endpoint) const;
    uint64_t set_interface_count(uint8_t interface) const;
    bool is_halted(uint8_t endpoint) const;

private:
    static constexpr uint8_t kDirectionIn = 0x80;
    struct EndpointState {
        uint64_t submitted = 0;
        uint64_t completed = 0;
        uint64_t bytes = 0;
        uint64_t produced = 0; // source pattern position
        uint64_t clear_halts = 0;
        uint64_t zero_packets = 0;
        bool halted = false;
        bool toggle_lost = false; // the next packet is taken for a repeat (KeepsToggle)
        uint64_t iso_packets = 0; // isochronous packets so far, lost ones too
        uint64_t burst_left = 0;  // LosesBurst: packets still to lose
        std::vector<std::vector<uint8_t>> blocks;
    };
    struct Claims {
        Client client;
        std::set<uint8_t> interfaces;
    };
    // A packet that ends the host's read (DeviceSpec::packetised): `at` is its
    // end, counted in bytes of the stream through the FIFO.
    struct ReadEnd {
        uint64_t at = 0;
        bool zero = false; // a zero-length packet; otherwise a short one
    };
    // What a loopback's OUT side took and its IN side has not sent yet.
    struct Fifo {
        std::deque<uint8_t> bytes;
        uint64_t sent = 0;        // bytes taken out so far
        std::deque<ReadEnd> ends; // packetised only, in stream order
        uint64_t end_of_data() const { return sent + bytes.size(); }
        // Takes `count` bytes out; a short packet among them is gone with them.
        void drop_front(size_t count);
    };

    // Transfers (devicemodel.cpp).
    bool is_connected(const void* client) const;
    void fill_stale_fifos();
    void start_isochronous(Transfer& transfer);
    // Whether the next isochronous packet of `endpoint` is lost
    // (LosesPackets, LosesBurst); counts it.
    bool loses_next_packet(uint8_t endpoint);
    void pump();
    bool move_out(Transfer& transfer);
    bool move_in(Transfer& transfer);
    bool move_packets_in(Transfer& transfer, Fifo& fifo);
    bool takes_as_sent(const Transfer& transfer, size_t count);
    size_t next_chunk(const Transfer& transfer, size_t available) const;
    void finish(Transfer& transfer, int status);
    void halt(uint8_t address);
    // In-flight transfers end with `status`.
    void unplug_locked(int status);
    bool unbind_due_locked() const;
    const EndpointSpec* find_endpoint(uint8_t address) const;
    Fifo& fifo_of(uint8_t in_address);
    void end_write(const Transfer& transfer, Fifo& fifo);
    void drop_clients(const std::function<bool(const void*)>& gone);

    // Requests on endpoint 0 and the halts (devicemodel_requests.cpp).
    void start_control(Transfer& transfer);
    bool control_buffer_request(Transfer& transfer);
    bool ms_os_request(Transfer& transfer);
    std::vector<uint8_t> config_on_the_wire(size_t index) const;
    void clear_halts(const std::set<uint8_t>& addresses);
    void clear_endpoint_halt(uint8_t address);
    std::set<uint8_t> endpoints_of(const InterfaceSpec& interface) const;
    bool is_endpoint_of_active_config(uint8_t address) const;
    bool is_interface_of_active_config(unsigned number) const;
    std::vector<uint8_t> other_speed_copy(size_t index) const;

    // Faults (devicemodel_faults.cpp).
    void apply_faults(Transfer& transfer);
    void misplace_packets(Transfer& transfer) const;
    bool has_fault(uint8_t endpoint, FaultKind kind) const;
    size_t lose_repeated_packet(uint8_t endpoint, size_t available);

    const DeviceSpec described_;
    const DescriptorSet descriptors_;

    mutable std::mutex mutex_;
    ClientProbe client_probe_;
    bool unplugged_ = false;
    // Set by a Departs fault: the status of every transfer to the gone device.
    std::optional<int> gone_status_;
    // Set by a LeavesQuietly fault: nothing sent to the gone device completes.
    bool gone_quietly_ = false;
    // Set by an Unbind fault: until then every transfer ends with -EPROTO.
    std::optional<Clock::time_point> unbound_until_;
    bool departure_held_ = false;
    std::function<void()> unplug_hook_;
    std::vector<Fault> faults_;
    // Marked transfers (endpoint, number) and when they were submitted.
    std::map<std::pair<uint8_t, uint64_t>, std::optional<Clock::time_point>> marks_;
    std::set<uint8_t> busy_interfaces_;
    std::vector<uint8_t> control_buffer_; // what vendor request 0x5b stored
    std::map<const void*, Claims> claims_;
    uint64_t claim_count_ = 0;
    uint8_t active_config_;
    std::map<uint8_t, uint8_t> alt_settings_;    // interface -> alternate setting
    std::map<uint8_t, uint64_t> set_interfaces_; // interface -> SET_INTERFACE requests
    std::map<uint8_t, EndpointState> endpoints_;
    std::map<uint8_t, Fifo> fifos_;                   // keyed by the IN endpoint
    std::deque<std::unique_ptr<Transfer>> transfers_; // in submission order
    // Link model. Full and high speed are half-duplex: OUT and IN take turns on
    // one bus, so both directions share link_free_at_. SuperSpeed has a pair of
    // wires each way, so IN has a link of its own.
    Clock::time_point& link_of(const Transfer& transfer);
    Clock::time_point link_free_at_;
    Clock::time_point in_link_free_at_;
    uint64_t finished_ = 0;
    uint64_t resets_ = 0;
    bool changed_by_reset_ = false; // ChangesOnReset has taken effect
};

} // namespace usbemu
