/*
 * Answers the usbdevfs ioctls of umockdev clients as the device described by a DeviceSpec would.
 * handleIoctl takes mutex_ and hands each request to a handler; a submitted URB is marked by
 * applyFaults, queued in urbs_, moved by pump and closed by finish, and it stays queued until
 * handleReap gives it back. Loopback data passes from OUT to IN transfers through fifos_. The
 * handlers and helpers expect mutex_ to be held already, and since it is not recursive they must
 * not call the functions that lock it themselves, such as isUnplugged.
 */
#include "emulateddevice.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace usbemu {

namespace {

// Bit 7 of an endpoint address, and of a control request's first byte, means device to host: 0x81
// is IN, 0x01 is OUT.
constexpr uint8_t kDirectionIn = 0x80;

// The environment is read once, at the first call; changing the variable later has no effect.
bool debugEnabled() {
    static const bool enabled = std::getenv("USBEMU_DEBUG") != nullptr;
    return enabled;
}

// Releases a umockdev data object when it leaves scope.
struct DataRef {
    UMockdevIoctlData* data = nullptr;
    // Takes over the caller's reference and adds none of its own.
    explicit DataRef(UMockdevIoctlData* d) : data(d) {}
    ~DataRef() {
        if (data)
            umockdev_ioctl_data_unref(data);
    }
    // A copy would drop the same reference twice.
    DataRef(const DataRef&) = delete;
    DataRef& operator=(const DataRef&) = delete;
};

// Follows the pointer stored at `offset` in `parent` and fetches `length` bytes from the client.
// The caller owns the returned reference; null means the memory could not be reached, which the
// handlers turn into EFAULT.
UMockdevIoctlData* resolve(UMockdevIoctlData* parent, size_t offset, size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (error) {
        if (debugEnabled())
            std::fprintf(stderr, "usbemu: cannot reach client memory: %s\n", error->message);
        g_error_free(error);
        return nullptr;
    }
    return child;
}

} // namespace

// One transfer, from handleSubmit until it is reaped or its client is dropped. It owns a reference
// to each of client, urbData and buffer but has no destructor to drop them, so releaseUrb must run
// before delete.
struct EmulatedDevice::Urb {
    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* urbData = nullptr;   // the usbdevfs_urb in the client's memory
    UMockdevIoctlData* buffer = nullptr;    // its data buffer, buffer_length bytes
    unsigned long address = 0;              // the client's pointer to the URB
    const EndpointSpec* endpoint = nullptr; // null for endpoint 0
    // The endpoint address with its direction bit, not to be confused with `address`, by which the
    // client names the URB when it discards it.
    uint8_t address_ = 0;
    uint8_t type = 0;
    bool in = false;
    size_t length = 0; // bytes the buffer holds
    size_t moved = 0;  // bytes moved so far
    // SIZE_MAX stands for no limit; Short faults lower it.
    size_t limit = SIZE_MAX;
    size_t stopAfter = SIZE_MAX; // whole packets; then the device goes quiet
    // Added only to the count that handleReap reports; no such bytes are moved.
    size_t extra = 0;
    // Positions whose bytes are inverted: in `payload` at submission for OUT, in the client's
    // buffer at finish for IN.
    std::vector<size_t> corruptOffsets;
    // Such a transfer moves nothing, yet on a bulk or interrupt endpoint it still holds back the
    // ones queued behind it.
    bool never = false;
    bool stall = false; // halts its endpoint when it reaches the head of the queue
    bool disconnect = false;
    // A negative errno to finish with at once, or 0 for none.
    int forcedStatus = 0;
    std::vector<uint8_t> payload; // OUT: the data as the device receives it
    bool done = false;
    int status = 0;
    // handleReap holds the finished URB back until this time, which is how latency and link rate
    // show to the client.
    Clock::time_point readyAt;

    // A 512-byte buffer under a Short fault of 100 wants 100 bytes.
    size_t wanted() const { return std::min(length, limit); }
    // The device goes quiet before the transfer is done: no short packet ends it.
    bool stopsShort() const { return stopAfter < wanted(); }
    // With 1024 bytes wanted and stopAfter at 512, 512 are delivered and the transfer then hangs,
    // since moved cannot reach wanted().
    size_t deliverable() const { return std::min(wanted(), stopAfter); }
    // Null for a transfer without data; length is 0 then, so nothing is read or written through
    // it.
    uint8_t* bytes() const { return buffer ? buffer->data : nullptr; }
};

// The device starts in the first configuration described, or unconfigured (0) when there is none.
EmulatedDevice::EmulatedDevice(const DeviceSpec& described)
    : spec_(described), descriptors_(described),
      activeConfig_(described.configs.empty() ? 0 : described.configs.front().value) {}

// Queued URBs are thrown away without being finished, so they add nothing to the counts.
EmulatedDevice::~EmulatedDevice() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Urb* urb : urbs_) {
        releaseUrb(*urb);
        delete urb;
    }
    urbs_.clear();
    // handleClaim took a reference for each key of this map.
    for (auto& claim : claims_)
        g_object_unref(claim.first);
    claims_.clear();
}

// `error` is a positive errno that goes with a result of -1, unlike a URB's status, which is a
// negative errno.
void EmulatedDevice::complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// The ioctl's argument is a pointer into the client's memory, so it has to be resolved before
// `size` bytes can be copied out. On false the ioctl is still open, and the caller must complete
// it.
bool EmulatedDevice::readArgument(UMockdevIoctlClient* client, void* data, size_t size) {
    DataRef value(resolve(umockdev_ioctl_client_get_arg(client), 0, size));
    if (!value.data)
        return false;
    std::memcpy(data, value.data->data, size);
    return true;
}

// The counterpart of readArgument. It is called before the ioctl is completed, while the client
// still waits for the answer.
bool EmulatedDevice::writeArgument(UMockdevIoctlClient* client, const void* data, size_t size) {
    DataRef value(resolve(umockdev_ioctl_client_get_arg(client), 0, size));
    if (!value.data)
        return false;
    std::memcpy(value.data->data, data, size);
    return true;
}

// Each path completes the ioctl once, with a result or an errno, and returns true. The lock is
// held throughout, so requests from several clients are handled one after the other.
bool EmulatedDevice::handleIoctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    std::lock_guard<std::mutex> lock(mutex_);
    // Reaping comes before the unplugged test, so that a client can still collect its finished
    // URBs from a device that is gone, as the REAP_AFTER_DISCONNECT capability below promises. The
    // blocking form is answered like the other one and does not wait.
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB)
        return handleReap(client);
    if (unplugged_) {
        complete(client, -1, ENODEV);
        return true;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        if (writeArgument(client, &caps, sizeof caps))
            complete(client, 0, 0);
        else
            complete(client, -1, EFAULT);
        return true;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        unsigned interface = 0;
        if (!readArgument(client, &interface, sizeof interface)) {
            complete(client, -1, EFAULT);
            return true;
        }
        return handleClaim(client, interface);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        usbdevfs_disconnect_claim request_ = {};
        if (!readArgument(client, &request_, sizeof request_)) {
            complete(client, -1, EFAULT);
            return true;
        }
        // With no kernel driver to detach, this is a plain claim; the flags and driver name in the
        // request are not looked at.
        return handleClaim(client, request_.interface);
    }
    case USBDEVFS_RELEASEINTERFACE: {
        unsigned interface = 0;
        if (!readArgument(client, &interface, sizeof interface)) {
            complete(client, -1, EFAULT);
            return true;
        }
        return handleRelease(client, interface);
    }
    case USBDEVFS_GETDRIVER:
        complete(client, -1, ENODATA); // no kernel driver is bound to any interface
        return true;
    case USBDEVFS_IOCTL:
        complete(client, -1, ENODATA); // connecting/disconnecting a driver: there is none
        return true;
    case USBDEVFS_SETINTERFACE:
        return handleSetInterface(client);
    case USBDEVFS_SETCONFIGURATION:
        return handleSetConfiguration(client);
    case USBDEVFS_CLEAR_HALT:
        return handleClearHalt(client);
    case USBDEVFS_RESETEP:
        complete(client, 0, 0);
        return true;
    case USBDEVFS_RESET:
        // Firmware restarts: whatever sat in the loopback buffers is gone, and so are
        // the halts.
        fifos_.clear();
        // An interface without an entry here counts as being at alternate setting 0. Claims, the
        // active configuration and queued URBs are left as they are.
        altSettings_.clear();
        for (auto& endpoint : endpoints_)
            endpoint.second.halted = false;
        complete(client, 0, 0);
        return true;
    case USBDEVFS_SUBMITURB:
        return handleSubmit(client);
    case USBDEVFS_DISCARDURB:
        return handleDiscard(client);
    default:
        if (debugEnabled())
            std::fprintf(stderr, "usbemu: unhandled ioctl 0x%lx\n", request);
        // ENOTTY is the usual errno for an ioctl a device does not support.
        complete(client, -1, ENOTTY);
        return true;
    }
}

// Fails with ENOENT for an interface the active configuration lacks and with EBUSY for one held
// elsewhere. Claiming again what the client already holds succeeds and changes nothing.
bool EmulatedDevice::handleClaim(UMockdevIoctlClient* client, unsigned interface) {
    bool exists = false;
    for (const ConfigSpec& config : spec_.configs) {
        if (config.value != activeConfig_)
            continue;
        for (const InterfaceSpec& described : config.interfaces)
            exists = exists || described.number == interface;
    }
    if (!exists) {
        complete(client, -1, ENOENT);
        return true;
    }
    // Narrowed only after the existence test on the full number, so that 257 is not taken for
    // interface 1.
    const auto number = static_cast<uint8_t>(interface);
    // setInterfaceBusy stands in for a holder outside the emulation, so it refuses every client.
    bool takenByOther = busyInterfaces_.count(number) > 0;
    for (const auto& claim : claims_) {
        // A holder whose connection closed has released everything, as the kernel does
        // when a program closes the node; the housekeeping poll may not have seen it yet.
        if (claim.first != client && claim.second.count(number) &&
            umockdev_ioctl_client_get_connected(claim.first))
            takenByOther = true;
    }
    if (takenByOther) {
        complete(client, -1, EBUSY);
        return true;
    }
    // The map takes its own reference to a new client. This keeps the object alive while it serves
    // as a key, so its address cannot come to mean another client.
    auto it = claims_.find(client);
    if (it == claims_.end())
        it = claims_
                 .emplace(static_cast<UMockdevIoctlClient*>(g_object_ref(client)),
                          std::set<uint8_t>{})
                 .first;
    // insert reports whether the number was new, so a repeated claim is not counted.
    if (it->second.insert(number).second)
        ++claimCount_;
    complete(client, 0, 0);
    return true;
}

// A client can release only what it holds itself; anything else is EINVAL. Its entry stays in
// claims_ even with an empty set, along with the reference to the client.
bool EmulatedDevice::handleRelease(UMockdevIoctlClient* client, unsigned interface) {
    auto it = claims_.find(client);
    if (it == claims_.end() || !it->second.erase(static_cast<uint8_t>(interface))) {
        complete(client, -1, EINVAL);
        return true;
    }
    complete(client, 0, 0);
    return true;
}

// Only an alternate setting described for that interface in the active configuration is accepted;
// otherwise the answer is EINVAL and nothing changes.
bool EmulatedDevice::handleSetInterface(UMockdevIoctlClient* client) {
    usbdevfs_setinterface request = {};
    if (!readArgument(client, &request, sizeof request)) {
        complete(client, -1, EFAULT);
        return true;
    }
    for (const ConfigSpec& config : spec_.configs) {
        if (config.value != activeConfig_)
            continue;
        for (const InterfaceSpec& interface : config.interfaces) {
            if (interface.number != request.interface)
                continue;
            for (const AltSettingSpec& alt : interface.altSettings) {
                if (alt.number == request.altsetting) {
                    // findEndpoint looks here, so from now on submissions see the endpoints of the
                    // new setting. URBs already queued keep the endpoint they were given.
                    altSettings_[interface.number] = alt.number;
                    // SET_INTERFACE resets the interface's endpoints in the device.
                    clearHalts(endpointsOf(interface));
                    complete(client, 0, 0);
                    return true;
                }
            }
        }
    }
    complete(client, -1, EINVAL);
    return true;
}

bool EmulatedDevice::handleSetConfiguration(UMockdevIoctlClient* client) {
    int value = 0;
    if (!readArgument(client, &value, sizeof value)) {
        complete(client, -1, EFAULT);
        return true;
    }
    bool exists = value <= 0; // -1 and 0 put the device into the unconfigured state
    for (const ConfigSpec& config : spec_.configs)
        exists = exists || config.value == value;
    if (!exists) {
        complete(client, -1, EINVAL);
        return true;
    }
    // Both -1 and 0 are stored as 0. With described configurations numbered from 1, no interface
    // or endpoint is then found, and claims and data transfers fail with ENOENT.
    activeConfig_ = static_cast<uint8_t>(std::max(value, 0));
    // All interfaces go back to alternate setting 0.
    altSettings_.clear();
    // SET_CONFIGURATION resets every endpoint, even to the configuration already active.
    for (auto& endpoint : endpoints_)
        endpoint.second.halted = false;
    complete(client, 0, 0);
    return true;
}

// The argument is a full endpoint address, direction bit included, so the two directions of one
// endpoint number are cleared separately.
bool EmulatedDevice::handleClearHalt(UMockdevIoctlClient* client) {
    unsigned address = 0;
    if (!readArgument(client, &address, sizeof address)) {
        complete(client, -1, EFAULT);
        return true;
    }
    // The kernel refuses endpoints the active configuration does not have.
    if (address > 0xff || !isEndpointOfActiveConfig(static_cast<uint8_t>(address))) {
        complete(client, -1, ENOENT);
        return true;
    }
    // Counted even when the endpoint was not halted: a test of a program shows with
    // it that a healthy endpoint is never cleared.
    EndpointState& state = endpoints_[static_cast<uint8_t>(address)];
    ++state.clearHalts;
    state.halted = false;
    complete(client, 0, 0);
    return true;
}

// Gathers the addresses of all alternate settings, not just the current one; a set, because
// settings often share addresses.
std::set<uint8_t> EmulatedDevice::endpointsOf(const InterfaceSpec& interface) const {
    std::set<uint8_t> addresses;
    for (const AltSettingSpec& setting : interface.altSettings) {
        for (const EndpointSpec& endpoint : setting.endpoints)
            addresses.insert(endpoint.address);
    }
    return addresses;
}

// Wider than findEndpoint: an endpoint counts even if its alternate setting is not selected, so
// its halt can be cleared at any time.
bool EmulatedDevice::isEndpointOfActiveConfig(uint8_t address) const {
    for (const ConfigSpec& config : spec_.configs) {
        if (config.value != activeConfig_)
            continue;
        for (const InterfaceSpec& interface : config.interfaces) {
            if (endpointsOf(interface).count(address))
                return true;
        }
    }
    return false;
}

// Looks entries up without creating them, since an endpoint with no state is not halted anyway.
void EmulatedDevice::clearHalts(const std::set<uint8_t>& addresses) {
    for (uint8_t address : addresses) {
        const auto it = endpoints_.find(address);
        if (it != endpoints_.end())
            it->second.halted = false;
    }
}

// A stalled endpoint answers every later transaction with STALL until the host
// clears it, so what is queued on it fails as well.
void EmulatedDevice::halt(uint8_t address) {
    // Set first and kept, so handleSubmit also refuses later URBs until the halt is cleared.
    endpoints_[address].halted = true;
    // URBs already done keep their status. finish leaves urbs_ itself unchanged, which lets pump
    // call this in the middle of its own walk over the list.
    for (Urb* urb : urbs_) {
        if (!urb->done && urb->address_ == address)
            finish(*urb, -EPIPE);
    }
}

// Finds an endpoint only in the current alternate setting of the active configuration. The result
// points into spec_ and is kept in Urb::endpoint, so the described endpoints must stay in place
// while URBs are queued.
const EndpointSpec* EmulatedDevice::findEndpoint(uint8_t address) const {
    for (const ConfigSpec& config : spec_.configs) {
        if (config.value != activeConfig_)
            continue;
        for (const InterfaceSpec& interface : config.interfaces) {
            const auto alt = altSettings_.find(interface.number);
            // No entry means the interface was not switched since the last reset or configuration
            // change, so it is at setting 0.
            const uint8_t current = alt == altSettings_.end() ? 0 : alt->second;
            for (const AltSettingSpec& setting : interface.altSettings) {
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

// Both sides of a loopback pair share one buffer, filed under the IN address: 0x01 and 0x81 both
// lead to 0x81. The first use creates it empty.
std::deque<uint8_t>& EmulatedDevice::fifoOf(uint8_t inAddress) {
    return fifos_[static_cast<uint8_t>(inAddress | kDirectionIn)];
}

// The ioctl fails only when the URB cannot be read or its endpoint does not exist. A transfer that
// goes wrong, even at once, is still submitted with result 0, and its error reaches the client as
// the URB's status when it is reaped.
bool EmulatedDevice::handleSubmit(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) {
        complete(client, -1, EFAULT);
        return true;
    }
    auto* header = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    if (header->type == USBDEVFS_URB_TYPE_ISO && header->number_of_packets > 0) {
        // The packet descriptors follow the URB; read them too. A second resolve
        // of the same pointer returns the first, 56-byte block (umockdev caches
        // children by offset), so grow that block and load it again instead.
        const size_t packets = static_cast<size_t>(header->number_of_packets);
        // On a 64-bit system eight packets need 56 + 8 * 12 = 152 bytes.
        const size_t full = sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc);
        // The block may move when it grows, so `header` is stale from here until it is set again
        // after the reload.
        urbData->data = static_cast<guint8*>(g_realloc(urbData->data, full));
        urbData->data_len = static_cast<gint>(full);
        GError* error = nullptr;
        if (!umockdev_ioctl_data_reload(urbData, &error)) {
            g_clear_error(&error);
            // No Urb owns this reference yet, so it is dropped by hand; from the allocation below
            // on, releaseUrb does it.
            umockdev_ioctl_data_unref(urbData);
            complete(client, -1, EFAULT);
            return true;
        }
        header = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    }

    auto* urb = new Urb;
    urb->urbData = urbData;
    urb->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    // DISCARDURB names a URB by this address, so it is kept for comparison.
    urb->address = urbData->client_addr;
    urb->address_ = header->endpoint;
    urb->type = header->type;
    urb->in = (header->endpoint & kDirectionIn) != 0;
    // A negative length from the client is treated as 0, since the cast would turn it into a huge
    // size.
    urb->length = header->buffer_length > 0 ? static_cast<size_t>(header->buffer_length) : 0;
    if (urb->length > 0 && header->buffer) {
        urb->buffer = resolve(urbData, offsetof(usbdevfs_urb, buffer), urb->length);
        if (!urb->buffer) {
            releaseUrb(*urb);
            delete urb;
            complete(client, -1, EFAULT);
            return true;
        }
    } else {
        // A length without a buffer pointer would make later code write through null, so the
        // transfer counts as empty.
        urb->length = 0;
    }

    // Control URBs keep a null endpoint, so code that reads urb->endpoint has to rule them out
    // first.
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL) {
        urb->endpoint = findEndpoint(urb->address_);
        if (!urb->endpoint) {
            releaseUrb(*urb);
            delete urb;
            complete(client, -1, ENOENT);
            return true;
        }
    }
    // Comes after the endpoint lookup because StopAfter needs the packet size, and because a
    // refused submission must not advance the transfer number that faults are matched against.
    applyFaults(*urb);
    if (!urb->in && urb->type != USBDEVFS_URB_TYPE_CONTROL) {
        // The device works on its own copy, cut to wanted(), so corrupting it does not touch the
        // client's buffer. moveOut relies on the copy's size to tell when the write is complete.
        urb->payload.assign(urb->bytes(), urb->bytes() + urb->wanted());
        for (size_t offset : urb->corruptOffsets) {
            // An offset past the end of the data has no effect.
            if (offset < urb->payload.size())
                urb->payload[offset] = static_cast<uint8_t>(~urb->payload[offset]);
        }
    }
    // Queued before it is started, because pump, halt and the unplugging below find transfers only
    // through this list.
    urbs_.push_back(urb);

    // The order decides which condition wins: an existing halt beats a forced status, and a stall
    // beats a transfer that never ends. Bulk and interrupt URBs without such a mark fall through
    // and are moved by pump.
    if (urb->disconnect)
        ; // completes with -ESHUTDOWN below, with everything else in flight
    else if (urb->endpoint && endpoints_[urb->address_].halted)
        finish(*urb, -EPIPE);
    else if (urb->forcedStatus != 0)
        finish(*urb, urb->forcedStatus);
    else if (urb->stall)
        ; // halts the endpoint once the URBs before it are done (pump)
    else if (urb->never)
        ; // stays in flight until the host discards it
    else if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
        startControl(*urb);
    else if (urb->type == USBDEVFS_URB_TYPE_ISO)
        startIsochronous(*urb);
    pump();

    if (urb->disconnect) {
        // Unplugging ends the transfers of all clients on all endpoints; those finished earlier
        // keep their result.
        for (Urb* pending : urbs_) {
            if (!pending->done)
                finish(*pending, -ESHUTDOWN);
        }
        unplugged_ = true;
        // The hook runs with mutex_ held, so it must not call a function of this device that
        // locks.
        if (unplugHook_)
            unplugHook_();
    }
    complete(client, 0, 0);
    return true;
}

// Marks the URB with the faults that match its endpoint and number. Faults add up: the smallest
// Short limit counts, Overlong amounts are summed, and the last forced status wins.
void EmulatedDevice::applyFaults(Urb& urb) {
    // Numbers start at 1 and run per endpoint over the device's whole life, so adding or clearing
    // faults does not restart them. A fault with transfer 0 hits all transfers of its endpoint,
    // one with 3 only the third.
    const uint64_t number = ++endpoints_[urb.address_].submitted;
    for (const Fault& fault : faults_) {
        if (fault.endpoint != urb.address_ || (fault.transfer != 0 && fault.transfer != number))
            continue;
        switch (fault.kind) {
        case FaultKind::Short:
            urb.limit = std::min<size_t>(urb.limit, fault.value);
            break;
        case FaultKind::Corrupt:
            urb.corruptOffsets.push_back(fault.value);
            break;
        case FaultKind::Overlong:
            urb.extra += fault.value;
            break;
        case FaultKind::NoCompletion:
            urb.never = true;
            break;
        case FaultKind::Stall:
            // A stalled control request ends with that request; a data endpoint stays
            // halted.
            if (urb.type == USBDEVFS_URB_TYPE_CONTROL)
                urb.forcedStatus = -EPIPE;
            else
                urb.stall = true;
            break;
        case FaultKind::Overflow:
            urb.forcedStatus = -EOVERFLOW;
            break;
        case FaultKind::Protocol:
            urb.forcedStatus = -EPROTO;
            break;
        case FaultKind::Disconnect:
            urb.disconnect = true;
            break;
        case FaultKind::StopAfter:
            if (urb.type == USBDEVFS_URB_TYPE_CONTROL || urb.type == USBDEVFS_URB_TYPE_ISO) {
                // These types are not moved by pump, so they cannot stop halfway and hang from the
                // start instead.
                urb.never = true;
            } else {
                // A packet shorter than the endpoint's size would end the transfer.
                const size_t packet = std::max<size_t>(urb.endpoint->maxPacketSize, 1);
                // Rounded down to whole packets: with 512-byte packets, 1000 becomes 512, and 100
                // becomes 0, so nothing moves at all.
                urb.stopAfter = std::min<size_t>(urb.stopAfter, fault.value / packet * packet);
            }
            break;
        }
    }
}

// The buffer of a control URB starts with the 8-byte setup packet, and the data stage follows it.
// The request is answered at once, without pump, and has always finished on return.
void EmulatedDevice::startControl(Urb& urb) {
    if (urb.length < 8) {
        finish(urb, -EINVAL);
        return;
    }
    uint8_t* setup = urb.bytes();
    const uint8_t requestType = setup[0];
    const uint8_t request = setup[1];
    // Setup fields are little-endian: the bytes 0x00 0x01 give 0x0100.
    const unsigned value = setup[2] | (setup[3] << 8);
    const unsigned length = setup[6] | (setup[7] << 8);
    // The data stage is bounded by both the requested length and the buffer: a request for 255
    // bytes with a 26-byte buffer has room for 18.
    const size_t room = std::min<size_t>(length, urb.length - 8);
    if (!(requestType & kDirectionIn)) {
        urb.moved = room; // every OUT request is accepted
        finish(urb, 0);
        return;
    }
    std::vector<uint8_t> reply;
    bool known = false;
    // These two bits hold the request type, and 0 is standard. Class and vendor IN requests stay
    // unknown and are stalled below.
    if ((requestType & 0x60) == 0) { // standard requests
        switch (request) {
        case 0x00: // GET_STATUS
            reply = {0, 0};
            known = true;
            break;
        case 0x06: { // GET_DESCRIPTOR
            // The high byte selects the descriptor type and the low byte the index: 0x0302 asks
            // for string 2.
            const unsigned type = value >> 8;
            const unsigned index = value & 0xff;
            if (type == 0x01)
                reply = descriptors_.device();
            else if (type == 0x02 && index < descriptors_.configs().size())
                reply = descriptors_.configs()[index];
            else if (type == 0x03)
                reply = descriptors_.string(static_cast<uint8_t>(index));
            else if (type == 0x06)
                reply = descriptors_.deviceQualifier();
            else if (type == 0x0f)
                reply = descriptors_.bos();
            // An empty reply means the device has no such descriptor, and the request is stalled
            // rather than answered with no data.
            known = !reply.empty();
            break;
        }
        case 0x08: // GET_CONFIGURATION
            reply = {activeConfig_};
            known = true;
            break;
        case 0x0a: { // GET_INTERFACE
            // The low byte of the index field names the interface.
            const auto alt = altSettings_.find(static_cast<uint8_t>(setup[4]));
            reply = {alt == altSettings_.end() ? uint8_t(0) : alt->second};
            known = true;
            break;
        }
        default:
            break;
        }
    }
    if (!known) {
        finish(urb, -EPIPE); // the device stalls requests it does not know
        return;
    }
    // A reply longer than the host asked for is cut, as when it first reads 8 bytes of an 18-byte
    // device descriptor.
    const size_t count = std::min({room, reply.size(), urb.wanted() - 8});
    std::memcpy(urb.bytes() + 8, reply.data(), count);
    // Counts the data stage only; the setup packet is not part of the reported length.
    urb.moved = count;
    finish(urb, 0);
}

// Handles all packets in one go at submission and then finishes the URB with status 0, even if
// some packets carried nothing. The result of each packet goes into its own descriptor.
void EmulatedDevice::startIsochronous(Urb& urb) {
    auto* header = reinterpret_cast<usbdevfs_urb*>(urb.urbData->data);
    // The descriptors lie right behind the URB, in the part of the block that handleSubmit added.
    auto* packets =
        reinterpret_cast<usbdevfs_iso_packet_desc*>(urb.urbData->data + sizeof(usbdevfs_urb));
    const int count = header->number_of_packets;
    size_t offset = 0;
    std::deque<uint8_t>* fifo = nullptr;
    // Stays null for the other behaviours, and the loops below then skip the buffer. An OUT
    // endpoint fills the buffer of its peer.
    if (urb.endpoint->behaviour == Behaviour::Loopback)
        fifo = urb.in ? &fifoOf(urb.address_) : &fifoOf(urb.endpoint->peer);
    EndpointState& state = endpoints_[urb.address_];
    for (int i = 0; i < count; ++i) {
        // A packet is cut at the end of the buffer. Since offset is held at urb.length at most,
        // the subtraction cannot wrap.
        const size_t length = std::min<size_t>(packets[i].length, urb.length - offset);
        size_t actual = 0;
        if (urb.in) {
            if (urb.endpoint->behaviour == Behaviour::Source) {
                for (; actual < length; ++actual) {
                    // The position in the pattern belongs to the endpoint, so the data runs on
                    // across packets and transfers.
                    const uint64_t n = state.produced++;
                    urb.bytes()[offset + actual] = static_cast<uint8_t>(
                        urb.endpoint->pattern == SourcePattern::Mod63 ? n % 63 : n % 256);
                }
            } else if (fifo) {
                // When the buffer runs dry the packet is short or empty; isochronous reads do not
                // wait for data.
                for (; actual < length && !fifo->empty(); ++actual) {
                    urb.bytes()[offset + actual] = fifo->front();
                    fifo->pop_front();
                }
            }
        } else {
            // The packet counts as sent in full, even if the loopback buffer has no room for it.
            // Where a Short fault cut the payload, zeros go into the buffer instead.
            actual = length;
            // Isochronous data is never refused: what does not fit is lost.
            for (size_t i2 = 0; fifo && i2 < length && fifo->size() < spec_.fifoCapacity; ++i2)
                fifo->push_back(urb.payload.size() > offset + i2 ? urb.payload[offset + i2] : 0);
        }
        packets[i].actual_length = static_cast<unsigned>(actual);
        packets[i].status = 0;
        urb.moved += actual;
        // Advances by the requested length, not the actual one, because each packet has a fixed
        // place: with 192-byte packets the second starts at 192 even if the first carried 100.
        offset += packets[i].length;
        if (offset >= urb.length)
            offset = urb.length;
    }
    finish(urb, 0);
    // One packet per (micro)frame.
    const auto frame = std::chrono::microseconds(spec_.speed == Speed::Full ? 1000 : 125);
    // Must follow finish, which sets readyAt. Eight packets take 8 ms at full speed and 1 ms at
    // the higher speeds; a URB without packets still takes one frame.
    urb.readyAt += frame * std::max(count, 1);
}

// The bytes of `urb` the device takes or gives now, `available` at most: whole packets
// only when it is about to go quiet, since a short packet would end the transfer.
size_t EmulatedDevice::nextChunk(const Urb& urb, size_t available) const {
    // What is left of this transfer; moved does not pass deliverable(), since it grows only by
    // chunks limited here.
    const size_t count = std::min(available, urb.deliverable() - urb.moved);
    if (!urb.stopsShort())
        return count;
    const size_t packet = std::max<size_t>(urb.endpoint->maxPacketSize, 1);
    // With 512-byte packets, 700 bytes become 512, and 300 become 0, so the transfer waits for a
    // full packet.
    return count / packet * packet;
}

// Moves what the device can take of a write now and returns whether anything changed, which tells
// pump to go round again. A write that does not fit keeps its place in `moved` and goes on later.
bool EmulatedDevice::moveOut(Urb& urb) {
    size_t count = 0;
    switch (urb.endpoint->behaviour) {
    case Behaviour::Loopback: {
        // Without a peer, the endpoint feeds the IN endpoint of the same number.
        std::deque<uint8_t>& fifo = fifoOf(urb.endpoint->peer ? urb.endpoint->peer : urb.address_);
        // Isochronous and bulk data share this limit; a buffer that is full, or over it, gives
        // room 0 instead of a wrapped difference. With a capacity of 4096 and 4000 bytes held, 96
        // fit.
        const size_t room = spec_.fifoCapacity > fifo.size() ? spec_.fifoCapacity - fifo.size() : 0;
        count = nextChunk(urb, room);
        fifo.insert(fifo.end(), urb.payload.begin() + static_cast<std::ptrdiff_t>(urb.moved),
                    urb.payload.begin() + static_cast<std::ptrdiff_t>(urb.moved + count));
        break;
    }
    case Behaviour::Silent:
        // The write stays in flight, even an empty one, until it is discarded or the device goes
        // away.
        return false;
    case Behaviour::Sink:
    case Behaviour::Source:
        // These accept data without keeping it, so only the transfer itself limits the amount.
        count = nextChunk(urb, SIZE_MAX);
        break;
    }
    urb.moved += count;
    // An empty write passes this test at once, with 0 == 0. One that stops short does not reach
    // the payload's size and stays open.
    if (urb.moved == urb.payload.size()) {
        finish(urb, 0);
        return true;
    }
    return count > 0;
}

// The counterpart of moveOut for reads. It finishes only a read that got all it wanted; pump ends
// a partly filled loopback read.
bool EmulatedDevice::moveIn(Urb& urb) {
    size_t count = 0;
    switch (urb.endpoint->behaviour) {
    case Behaviour::Source: {
        EndpointState& state = endpoints_[urb.address_];
        count = nextChunk(urb, SIZE_MAX);
        for (size_t i = urb.moved; i < urb.moved + count; ++i) {
            // `produced` runs on between transfers, so a reader sees one unbroken pattern: when it
            // stands at 64, the next Mod63 byte is 64 % 63 = 1.
            const uint64_t n = state.produced++;
            urb.bytes()[i] = static_cast<uint8_t>(
                urb.endpoint->pattern == SourcePattern::Mod63 ? n % 63 : n % 256);
        }
        break;
    }
    case Behaviour::Loopback: {
        // What the device does not send stays in its buffer for the next transfer.
        std::deque<uint8_t>& fifo = fifoOf(urb.address_);
        count = nextChunk(urb, fifo.size());
        std::copy_n(fifo.begin(), count, urb.bytes() + urb.moved);
        fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(count));
        break;
    }
    case Behaviour::Sink:
    case Behaviour::Silent:
        // Neither has data to send, so the read stays in flight.
        return false;
    }
    urb.moved += count;
    if (urb.moved == urb.wanted()) {
        finish(urb, 0);
        return true;
    }
    return count > 0;
}

// Moves data until a full pass changes nothing, because a read makes room for a write and a write
// brings data for a read. With a capacity of 512, a 1024-byte write and read on a loopback pair
// need two passes: 512 bytes in and out, then the other 512. It is called whenever the queue
// changes in a way that may let a transfer move.
void EmulatedDevice::pump() {
    bool progress = true;
    while (progress) {
        progress = false;
        // Built anew in each pass, since an endpoint is free again once its oldest URB is done.
        std::set<uint8_t> blocked; // endpoints whose oldest URB still waits
        for (Urb* urb : urbs_) {
            if (urb->done || blocked.count(urb->address_))
                continue;
            // Reached only when no older URB waits on this endpoint, so those before it finish
            // normally; halt then fails this one and all behind it.
            if (urb->stall) {
                halt(urb->address_);
                progress = true;
                continue;
            }
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL || urb->type == USBDEVFS_URB_TYPE_ISO)
                continue;
            // A hanging transfer moves nothing but still blocks its endpoint below. The move has
            // to stand left of `|| progress`, or it would be skipped once an earlier URB had made
            // progress.
            if (!urb->never && !urb->disconnect)
                progress = (urb->in ? moveIn(*urb) : moveOut(*urb)) || progress;
            if (!urb->done)
                blocked.insert(urb->address_);
        }
    }
    // A loopback IN transfer that got some data but finds the buffer empty ends with a
    // short packet, as the firmware sends what it has.
    for (Urb* urb : urbs_) {
        // A read that has received nothing keeps waiting for data, and one that is meant to stop
        // short must not be ended by a short packet.
        if (!urb->done && !urb->never && !urb->disconnect && !urb->stopsShort() && urb->in &&
            urb->moved > 0 && urb->endpoint && urb->type != USBDEVFS_URB_TYPE_ISO &&
            urb->endpoint->behaviour == Behaviour::Loopback)
            finish(*urb, 0);
    }
}

// Records the result, the time it may be reaped and the endpoint's counts; the URB stays in urbs_
// for handleReap. `status` is 0 or a negative errno. Call it once per URB: a second call would
// invert corrupted IN bytes back and count the transfer twice.
void EmulatedDevice::finish(Urb& urb, int status) {
    urb.done = true;
    urb.status = status;
    const auto now = Clock::now();
    urb.readyAt = now;
    // Transfers share one link and queue up on it: at 1000000 bytes per second, two 512-byte
    // transfers finished together on an idle link are ready after 512 and 1024 microseconds, plus
    // the latency. A rate of 0 means no limit.
    if (status != -ESHUTDOWN && spec_.rateBytesPerSecond > 0) {
        const auto start = std::max(now, linkFreeAt_);
        linkFreeAt_ = start + std::chrono::microseconds(static_cast<int64_t>(
                                  urb.moved * 1000000ull / spec_.rateBytesPerSecond));
        urb.readyAt = linkFreeAt_;
    }
    // The kernel gives a discarded URB back before DISCARDURB returns, whatever the
    // link still had to do; only a transfer the device finishes waits for the link.
    if (status == -ESHUTDOWN || status == -ENOENT)
        urb.readyAt = now;
    else
        urb.readyAt += std::chrono::microseconds(spec_.latencyMicroseconds);
    // Bytes that reached the host went over the same wire, however the transfer ended.
    if (urb.in && urb.bytes()) {
        // Only bytes that were really moved are inverted, for example 0x0f to 0xf0; the rest of
        // the client's buffer is left alone.
        for (size_t offset : urb.corruptOffsets) {
            if (offset < urb.moved)
                urb.bytes()[offset] = static_cast<uint8_t>(~urb.bytes()[offset]);
        }
    }
    EndpointState& state = endpoints_[urb.address_];
    // Bytes count even for a transfer that failed partway, while `completed` counts only status 0.
    state.bytes += urb.moved;
    if (status == 0)
        ++state.completed;
    // Keeps what the device took, corruption included. A successful empty write leaves an empty
    // block; a failed one that moved nothing leaves none. Control transfers have no payload to
    // keep.
    if (!urb.in && urb.type != USBDEVFS_URB_TYPE_CONTROL && spec_.recordWrites &&
        (status == 0 || urb.moved > 0))
        state.blocks.emplace_back(urb.payload.begin(),
                                  urb.payload.begin() + static_cast<std::ptrdiff_t>(urb.moved));
}

// Gives back the client's first URB, in order of submission, that is done and due. One that is not
// yet due does not hold up a later one that is.
bool EmulatedDevice::handleReap(UMockdevIoctlClient* client) {
    const auto now = Clock::now();
    for (auto it = urbs_.begin(); it != urbs_.end(); ++it) {
        Urb* urb = *it;
        if (urb->client != client || !urb->done || urb->readyAt > now)
            continue;
        auto* header = reinterpret_cast<usbdevfs_urb*>(urb->urbData->data);
        header->status = urb->status;
        // Overlong only inflates the count of a finished transfer; the buffer itself
        // never receives more than buffer_length bytes.
        const size_t reported = urb->moved + (urb->in && urb->status == 0 ? urb->extra : 0);
        // The field is a signed int, so the sum is capped. A read that moved 64 bytes with an
        // Overlong fault of 10 reports 74.
        header->actual_length = static_cast<int>(std::min<size_t>(reported, INT_MAX));
        header->error_count = 0;
        DataRef slot(resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*)));
        // The URB stays queued, so a later reap can still collect it.
        if (!slot.data) {
            complete(client, -1, EFAULT);
            return true;
        }
        // Hands the client the address of its own URB, which is how it recognises the transfer.
        // This needs urbData, so it comes before releaseUrb.
        umockdev_ioctl_data_set_ptr(slot.data, 0, urb->urbData);
        complete(client, 0, 0);
        // This invalidates `it`, so the function must leave the loop, as it does by returning
        // below.
        urbs_.erase(it);
        releaseUrb(*urb);
        delete urb;
        return true;
    }
    // EAGAIN means nothing is due yet; on an unplugged device ENODEV tells the client to stop
    // asking.
    complete(client, -1, unplugged_ ? ENODEV : EAGAIN);
    return true;
}

// Cancels a transfer still in flight. It ends with -ENOENT and keeps the bytes already moved, and
// the client still has to reap it.
bool EmulatedDevice::handleDiscard(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long address = 0;
    // Here the argument is itself the URB's address, not a pointer to a structure to fetch, so its
    // raw bytes are copied. The size is bounded by what umockdev holds.
    std::memcpy(&address, arg->data,
                std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
    for (Urb* urb : urbs_) {
        // The client has to match too, since two processes can use the same address for different
        // URBs.
        if (urb->client == client && urb->address == address && !urb->done) {
            finish(*urb, -ENOENT);
            complete(client, 0, 0);
            pump(); // a later URB on that endpoint may move now
            return true;
        }
    }
    complete(client, -1, EINVAL); // already completed: the host reaps it
    return true;
}

// Drops the references but does not free the Urb, which the caller deletes. Clearing the pointers
// makes a second call harmless.
void EmulatedDevice::releaseUrb(Urb& urb) {
    if (urb.buffer)
        umockdev_ioctl_data_unref(urb.buffer);
    if (urb.urbData)
        umockdev_ioctl_data_unref(urb.urbData);
    if (urb.client)
        g_object_unref(urb.client);
    urb.buffer = nullptr;
    urb.urbData = nullptr;
    urb.client = nullptr;
}

// Ends all transfers in flight as a Disconnect fault does, but does not call the unplug hook.
// Finished URBs can still be reaped afterwards.
void EmulatedDevice::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Urb* urb : urbs_) {
        if (!urb->done)
            finish(*urb, -ESHUTDOWN);
    }
    unplugged_ = true;
}

bool EmulatedDevice::isUnplugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unplugged_;
}

// Replaces the earlier hook; an empty function removes it.
void EmulatedDevice::setUnplugHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    unplugHook_ = std::move(hook);
}

// Expects mutex_ to be held. Removes the claims and URBs of the clients that `gone` picks, passing
// `context` through to it. The URBs are deleted without finish, so they leave no status and no
// counts.
void EmulatedDevice::dropClientsLocked(bool (*gone)(UMockdevIoctlClient*, void*), void* context) {
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (gone(it->first, context)) {
            g_object_unref(it->first);
            it = claims_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = urbs_.begin(); it != urbs_.end();) {
        Urb* urb = *it;
        if (gone(urb->client, context)) {
            releaseUrb(*urb);
            delete urb;
            it = urbs_.erase(it);
        } else {
            ++it;
        }
    }
    // A removed URB may have been the oldest on its endpoint and held back another client's
    // transfer.
    pump();
}

// Frees what closed clients left behind. Until it runs, handleClaim ignores their claims on its
// own.
void EmulatedDevice::dropVanishedClients() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropClientsLocked([](UMockdevIoctlClient* client,
                         void*) { return !umockdev_ioctl_client_get_connected(client); },
                      nullptr);
}

void EmulatedDevice::dropClient(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropClientsLocked(
        [](UMockdevIoctlClient* candidate, void* context) {
            return candidate == static_cast<UMockdevIoctlClient*>(context);
        },
        client);
}

// Affects only URBs submitted from now on, because faults are applied at submission.
void EmulatedDevice::addFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

// URBs already marked keep their faults, halted endpoints stay halted, and transfer numbers run
// on.
void EmulatedDevice::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

// Only later claims are refused; a client that already holds the interface keeps it.
void EmulatedDevice::setInterfaceBusy(uint8_t interface, bool busy) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy)
        busyInterfaces_.insert(interface);
    else
        busyInterfaces_.erase(interface);
}

// Returns a copy in the order the writes finished, filled only when spec_.recordWrites is set.
std::vector<std::vector<uint8_t>> EmulatedDevice::writtenBlocks(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? std::vector<std::vector<uint8_t>>{} : it->second.blocks;
}

// Counts transfers that ended with status 0, whether or not the client has reaped them.
uint64_t EmulatedDevice::transferCount(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.completed;
}

uint64_t EmulatedDevice::byteCount(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.bytes;
}

std::vector<uint8_t> EmulatedDevice::claimedInterfaces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<uint8_t> all;
    for (const auto& claim : claims_)
        all.insert(claim.second.begin(), claim.second.end());
    return {all.begin(), all.end()};
}

// Successful new claims over the device's life; releasing does not lower it.
uint64_t EmulatedDevice::claimCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return claimCount_;
}

// Counts accepted CLEAR_HALT ioctls only; halts lifted by a reset or by SETINTERFACE do not show
// here.
uint64_t EmulatedDevice::clearHaltCount(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.clearHalts;
}

bool EmulatedDevice::isHalted(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() && it->second.halted;
}

} // namespace usbemu
