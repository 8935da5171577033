// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An emulator of USB devices for libusb, over umockdev. It answers the usbdevfs
// ioctls that libusb issues, so enumeration, descriptors, claiming and transfers
// run through the real library against devices described here.
//
// In-process use (a test): construct an Emulator, add devices, then use libusb
// (or the code under test) in the same process. The process must run with the
// umockdev preload library (LD_PRELOAD=libumockdev-preload.so.0); the CTest
// entries of the emulated tests set it.
//
// Make the Emulator before the first libusb_init of the process and keep that one
// for the whole process: libusb's udev monitor binds to the testbed that exists when
// the context is made. A context made earlier, or a second Emulator, sees nothing.
// With that, devices added or disconnected later are in (or gone from) the very next
// libusb_get_device_list, no waiting needed, and hotplug callbacks fire.
//
// Program use: see usbemu_main.cpp (`usbemu [options] -- COMMAND ARGS...`).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace usbemu {

enum class Speed { Full, High, Super };
enum class TransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// What an endpoint does with the data the host moves.
enum class Behaviour {
    Loopback, // OUT: feeds `peer` (an IN endpoint) through the device's FIFO; IN: reads from it
    Sink,     // OUT: accepts and counts everything
    Source,   // IN: produces data forever after `pattern`
    Silent,   // never completes a transfer (the host times out)
};

enum class SourcePattern {
    Counter, // byte n of the stream is n mod 256
    Mod63,   // byte i of every max packet is i mod 63, as the Linux kernel's source
};

struct EndpointSpec {
    uint8_t address = 0x01;
    TransferType type = TransferType::Bulk;
    uint16_t max_packet_size = 512;
    uint8_t interval = 0; // bInterval for interrupt and isochronous endpoints
    Behaviour behaviour = Behaviour::Sink;
    uint8_t peer = 0; // loopback: the other endpoint of the pair
    SourcePattern pattern = SourcePattern::Counter;
    // A sink that checks what it takes against `pattern` (mod63 per this
    // endpoint's own max packet, as each transfer starts a packet; counter
    // over everything it took), as the Linux kernel's SourceSink does: the
    // transfer with a wrong byte is taken, its packets were acknowledged before
    // the firmware looked at them, and then the endpoint halts.
    bool checks_pattern = false;
    // SuperSpeed companion: bMaxBurst (packets per burst less one) and, for
    // isochronous endpoints, Mult (bursts per service interval less one).
    uint8_t max_burst = 0;
    uint8_t mult = 0;
};

// A byte that a device answers differently from what the host read at
// enumeration.
struct ByteEdit {
    size_t offset = 0;
    uint8_t value = 0;
};

struct AltSettingSpec {
    uint8_t number = 0;
    uint8_t interface_class = 0xff;
    std::vector<EndpointSpec> endpoints;
};

struct InterfaceSpec {
    uint8_t number = 0;
    std::vector<AltSettingSpec> alt_settings; // at least one
};

struct ConfigSpec {
    uint8_t value = 1; // bConfigurationValue
    std::vector<InterfaceSpec> interfaces;
};

struct DeviceSpec {
    uint16_t vendor_id = 0x04b4;
    uint16_t product_id = 0x00f0;
    Speed speed = Speed::High;
    std::string manufacturer = "Tallyloop";
    std::string product = "Emulated loopback";
    std::string serial;
    std::vector<ConfigSpec> configs; // at least one; the first is active
    size_t fifo_capacity = 4096;     // loopback FIFO, bytes; a full FIFO NAKs writes
    // Bytes an earlier run left in each loopback FIFO (up to its capacity),
    // there when the device is plugged in: what a host finds after a run that
    // wrote more than it read back.
    size_t stale_bytes = 0;
    // Link model: 0 = no limit. Full and high speed share the rate between OUT
    // and IN (one half-duplex bus); SuperSpeed gives each direction the rate.
    uint64_t rate_bytes_per_second = 0;
    uint32_t latency_microseconds = 0; // link model: added to every transfer
    // The last configuration descriptor carries a broken interface descriptor:
    // libusb lists the device, but cannot parse that configuration.
    bool malformed_last_config = false;
    // The sysfs descriptors cannot be read at all: libusb cannot list the device.
    bool unreadable_descriptors = false;
    // Keep the data of each OUT transfer for written_blocks(). Off unless a test
    // asks: a long run would keep every byte it wrote.
    bool record_writes = false;
    // The Linux kernel's Gadget Zero control buffer: vendor request 0x5b (OUT,
    // to the device) stores up to 4096 bytes, 0x5c (IN) returns them. Without
    // it the device stalls 0x5c, as most firmware does.
    bool control_buffer = false;
    // Loopback IN transfers end as a real device's do: when their buffer is
    // full, or with the short or zero-length packet that ended a write (the
    // loop sends back the packets as they came in). A read that took only
    // whole packets waits for more, however long, until the host discards it
    // and gets what it holds. Without it a read ends as soon as the FIFO runs
    // dry, so a host never meets a read still waiting at the end of its stream.
    bool packetised = false;
    // Endpoint 0 answers GET_DESCRIPTOR(configuration) of the first
    // configuration with other bytes than enumeration read (sysfs keeps the
    // true ones), as firmware whose descriptor changes once the host has
    // enumerated it: each edit replaces a byte (one past the end is ignored),
    // then the answer is cut to `wire_config_length` bytes.
    std::vector<ByteEdit> wire_config_edits;
    size_t wire_config_length = SIZE_MAX;
    // Endpoint 0 answers GET_DESCRIPTOR(string N) with these bytes instead of
    // the string it describes, as firmware with a hand-written string table.
    std::map<uint8_t, std::vector<uint8_t>> wire_strings;
    // bcdUSB: 0 means 0x0200, or 0x0300 at SuperSpeed. From 0x0201 on (and at
    // SuperSpeed) the device has a BOS descriptor with the USB 2.0 extension,
    // link power management supported.
    uint16_t bcd_usb = 0;
    // Microsoft OS descriptors, which make Windows bind WinUSB without an INF;
    // a vendor code of 0 means none. MS OS 1.0: string 0xEE "MSFT100" with
    // this vendor code, whose request with wIndex 4 answers an extended
    // compat ID of "WINUSB" for every interface of the first configuration.
    // MS OS 2.0: a platform capability in the BOS (Windows reads it only from
    // bcdUSB 2.01 on), whose vendor request with wIndex 7 answers a
    // descriptor set giving each interface the compatible ID "WINUSB" and a
    // DeviceInterfaceGUID (in a function subset each when there are more than
    // one).
    uint8_t ms_os_10_vendor_code = 0;
    uint8_t ms_os_20_vendor_code = 0;

    // The default device: vendor 0x04b4, product 0x00f0, high speed, one interface,
    // bulk OUT 0x01 looped to bulk IN 0x81, 512 bytes each.
    static DeviceSpec default_loopback();
};

enum class FaultKind {
    Short,        // the transfer completes with only `value` bytes
    Corrupt,      // byte at offset `value` is inverted
    Overlong,     // the transfer reports `value` bytes more than it moved (IN: than asked)
    NoCompletion, // the URB never completes; the host times out
    Stall,        // status -EPIPE, and the endpoint stays halted (see Emulator::is_halted)
    Overflow,     // status -EOVERFLOW
    Protocol,     // status -EPROTO
    // The device goes away at this transfer. An IN transfer reports `value`
    // bytes of 0xff as it ends, as a host controller may hand back what its
    // buffer held when the device went.
    Disconnect,
    // The device's function goes away at this transfer, as a Linux gadget does
    // when it is unbound from its controller: the host controller ends this
    // transfer and every one in flight with -EPROTO, and every transfer
    // submitted for the next `value` milliseconds (control requests too) with
    // the same, before the system notices the departure and the device is
    // unplugged as by Disconnect. Through libusb: I/O errors first, then "No
    // such device".
    Unbind,
    // The transfer ends as a device's on its way out does, but the device stays
    // plugged in and listed at its address: with status -ESHUTDOWN (`value`
    // 0) or -ENODEV (1), or refused at submission with ENODEV (2). Through
    // libusb: "No such device", from a board that never left.
    NoDevice,
    // The device goes away at this transfer, as by Disconnect, but answers as
    // a gone device does through libusb's Windows backend: this transfer,
    // those in flight and every request after it (control requests too) end
    // with -EPIPE (`value` 1: a stall, as an unplug's ERROR_GEN_FAILURE is
    // reported) or -EPROTO (0: an I/O error), never with "No such device";
    // only clearing a halt or selecting a setting says "No such device".
    Departs,
    // The device goes away at this transfer, as by Disconnect, but nothing
    // tells the host: this transfer and those in flight never come back, and
    // every transfer submitted after it (control requests too) is taken and
    // never answered, until the host discards it. So an isochronous stream
    // goes quiet through libusb's Windows backend, which submits a failed
    // transfer once more and drops the first result.
    LeavesQuietly,
    // The device moves `value` bytes (rounded down to whole packets of the endpoint)
    // and then nothing more, so the host times out with that much transferred. On
    // control and isochronous transfers it acts as NoCompletion.
    StopAfter,
    // A loopback OUT transfer completes as usual, but its data never reaches the
    // IN side: the firmware lost it.
    Drop,
    // Endpoint behaviours (the transfer number does not matter): the halt of
    // the endpoint survives CLEAR_FEATURE(ENDPOINT_HALT); GET_STATUS of the
    // endpoint always says it is not halted; after a clear the device keeps its
    // data toggle, so the first packet that follows is taken for a repeat and
    // lost.
    KeepsHalt,
    LyingStatus,
    // Also an endpoint behaviour, though of the host: every transfer that
    // comes back stalled is followed by CLEAR_FEATURE(ENDPOINT_HALT), counted
    // as any clear, as WinUSB sends it when AUTO_CLEAR_STALL is set (libusb
    // sets it for a board of one interface).
    ClearsHaltAfterStall,
    KeepsToggle,
    // An OUT endpoint: a transfer that the host discards before it is done
    // (or while the link model still has it on the wire) reports 0 bytes,
    // although the device took what moved (and a loopback sends it back):
    // the count of a cut transfer is lost.
    CancelMiscounts,
    // Endpoint 0 with a control buffer: a control write keeps only the first
    // packet of its data stage; the rest is acknowledged and not stored.
    FirstPacketOnly,
    // A loopback OUT transfer of two packets or more: the firmware passes its
    // first two packets on to the IN side in swapped order, or its first
    // packet twice and the second not at all (a DMA descriptor reused before
    // it completed). The byte count stays what it was.
    SwapsPackets,
    RepeatsPacket,
    // An isochronous endpoint (the transfer number does not matter): every
    // `value`-th packet of it, counted over all its transfers, is lost, as
    // when the host lets its interval pass: the packet ends with -EXDEV and
    // moves nothing, and the stream goes on. A source still spends the
    // packet's place in its pattern, as a device that sends each interval's
    // data whether or not the host takes it.
    LosesPackets,
    // An isochronous endpoint: `value` packets in a row are lost, from the
    // first packet of this transfer on (into the next transfers, when they
    // are more than it has), each as LosesPackets loses one.
    LosesBurst,
    // Endpoint behaviours of a toggle that resets only sometimes: after
    // SET_INTERFACE the device keeps the data toggle of the interface's
    // endpoints; a CLEAR_FEATURE(ENDPOINT_HALT) of an endpoint that is not
    // halted leaves its toggle as it was (firmware that resets it only when
    // it had a halt to clear). Either way the first packet that follows is
    // taken for a repeat and lost.
    KeepsToggleAcrossSetInterface,
    KeepsToggleUnlessHalted,
    // Endpoint 0 behaviours: GET_DESCRIPTOR of a type or configuration the
    // device lacks is answered with the device descriptor instead of a STALL;
    // GET_STATUS and CLEAR_FEATURE of an interface or endpoint the
    // configuration lacks are answered; the other-speed configuration is the
    // configuration at the current speed relabelled (its packet sizes those of
    // high speed); GET_DESCRIPTOR(BOS) stalls whatever bcdUSB says.
    AnswersBadDescriptor,
    AnswersMissingRecipients,
    CopiesOtherSpeed,
    LacksBos,
    // Endpoint 0: the MS OS 2.0 descriptor set's header says a wTotalLength
    // 8 bytes longer than the set the BOS announces and the request returns,
    // as firmware whose set grew and whose lengths were not all updated.
    BadMsOs20Set,
    // Endpoint 0, `transfer` counting resets (USBDEVFS_RESET) instead of
    // transfers: from that reset on, the first configuration comes back
    // with bMaxPower 0, as firmware that leaves a field unset after a warm
    // reset. The host's copy from enumeration keeps the true one.
    ChangesOnReset,
    // Endpoint 0, `transfer` counting resets: that reset fails with ENODEV,
    // as Linux answers a reset after which the device could not be taken for
    // the one it was (its descriptors changed) and is enumerated anew; libusb
    // reports LIBUSB_ERROR_NOT_FOUND.
    ReenumeratesOnReset,
};

// A fault on the `transfer`-th transfer (1-based, counted per endpoint) of
// `endpoint`. transfer 0 means every transfer from now on.
struct Fault {
    uint8_t endpoint = 0x81;
    uint64_t transfer = 1;
    FaultKind kind = FaultKind::Short;
    uint64_t value = 0;
};

using DeviceId = int;

class Emulator {
public:
    Emulator();  // creates the umockdev testbed (sets UMOCKDEV_DIR)
    ~Emulator(); // removes every device and the testbed directory

    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Adds a device; it is announced with a udev "add" event so that a libusb
    // context made earlier sees it too.
    DeviceId add_device(const DeviceSpec& described);

    // Unplugs a device: in-flight transfers fail with -ESHUTDOWN, the node goes
    // away and a udev "remove" event is sent.
    void disconnect(DeviceId device);
    // Unplugs after `ms` milliseconds, from the emulator's own thread.
    void disconnect_after(DeviceId device, unsigned ms);
    // Unplugs after `after_ms` (0: now) and plugs the same device back at the same
    // port `gone_ms` later, as a board whose firmware resets: a fresh device of the
    // same description (buffers empty, the counts below from zero) at a new bus
    // address, under the same DeviceId.
    void replug(DeviceId device, unsigned gone_ms, unsigned after_ms = 0);
    // Re-plugs as replug() does, `after_ms` after the host has submitted the
    // `transfer`-th transfer of `endpoint` (counted per endpoint of the device
    // as it is then, as faults count them): a board that resets at a point of
    // the host's run, however long the host took to get there. A test that
    // orders a reset after a fault times it from the fault's transfer, not
    // from its own start.
    void replug_after_transfer(DeviceId device, uint8_t endpoint, uint64_t transfer,
                               unsigned gone_ms, unsigned after_ms = 0);

    // The device comes back from its next re-plug (and each one after it) as
    // `described`: another firmware, or another serial number.
    void set_replug_description(DeviceId device, const DeviceSpec& described);

    void add_fault(DeviceId device, const Fault& fault);
    void clear_faults(DeviceId device);
    void set_open_refused(DeviceId device, bool refused);                   // EACCES on open
    void set_interface_busy(DeviceId device, uint8_t interface, bool busy); // EBUSY on claim
    // While held, a device whose function an Unbind fault took away stays
    // listed and answers I/O errors past the fault's time, however long the
    // host takes; once released, it goes when that time has passed, as usual.
    // A test that must meet the device in between holds it: the emulator's
    // clock, not the test's guess at it, then decides when it goes.
    void hold_departure(DeviceId device, bool held);

    // What the device saw.
    std::vector<std::vector<uint8_t>> written_blocks(DeviceId device, uint8_t endpoint) const;
    uint64_t transfer_count(DeviceId device, uint8_t endpoint) const; // completed transfers
    uint64_t byte_count(DeviceId device, uint8_t endpoint) const;     // bytes moved
    // Zero-length packets the host sent on an OUT endpoint to end a transfer
    // of whole packets (a URB with USBDEVFS_URB_ZERO_PACKET).
    uint64_t zero_packet_count(DeviceId device, uint8_t endpoint) const;
    std::vector<uint8_t> claimed_interfaces(DeviceId device) const;
    uint64_t claim_count(DeviceId device) const; // successful claims so far

    // A stall leaves its endpoint halted, as a real device does: every later transfer
    // on it fails with -EPIPE (LIBUSB_ERROR_PIPE) until the host sends CLEAR_HALT for
    // it, selects an alternate setting of its interface, or sets a configuration.
    bool is_halted(DeviceId device, uint8_t endpoint) const;
    // CLEAR_HALT requests for `endpoint` so far, whether it was halted or not.
    uint64_t clear_halt_count(DeviceId device, uint8_t endpoint) const;
    // SET_INTERFACE requests for `interface` so far. Each one also empties the
    // loopback buffers of the interface's endpoints, as firmware that starts
    // the interface afresh does.
    uint64_t set_interface_count(DeviceId device, uint8_t interface) const;

    std::string testbed_directory() const;
    std::string sysfs_path(DeviceId device) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace usbemu
