// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/usbemu/usbdevfsserver.h"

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
#include <utility>

namespace usbemu {

namespace {

// Every ioctl enters through handle_ioctl and is answered once, with 0 or an errno. Small
// arguments are copied out of and into the client's memory; a URB instead becomes a UrbRequest
// that submit hands to the device model, and its result waits there until reap takes the request
// back and writes the outcome into the client's URB. A discard names a URB by its address in the
// client, which submit stores as the tag. Debug output goes to stderr when USBEMU_DEBUG is set;
// the variable is read once, so a later change has no effect.
bool debug_enabled() {
    static const bool enabled = std::getenv("USBEMU_DEBUG") != nullptr;
    return enabled;
}

// Holds one reference to a umockdev data object: a block of the client's memory that
// umockdev copies back to the client when the ioctl that reaches it completes.
class DataRef {
public:
    DataRef() = default;
    explicit DataRef(UMockdevIoctlData* data) : data_(data) {}
    ~DataRef() {
        if (data_)
            umockdev_ioctl_data_unref(data_);
    }
    DataRef(DataRef&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    DataRef& operator=(DataRef&& other) noexcept {
        std::swap(data_, other.data_);
        return *this;
    }
    DataRef(const DataRef&) = delete;
    DataRef& operator=(const DataRef&) = delete;

    UMockdevIoctlData* get() const { return data_; }
    UMockdevIoctlData* operator->() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    UMockdevIoctlData* data_ = nullptr;
};

// Follows the pointer stored at `offset` in `parent` to a block of `length` bytes. A failure comes
// back as an empty DataRef, which callers turn into EFAULT.
DataRef resolve(UMockdevIoctlData* parent, size_t offset, size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (error) {
        if (debug_enabled())
            std::fprintf(stderr, "usbemu: cannot reach client memory: %s\n", error->message);
        g_error_free(error);
        return DataRef();
    }
    return DataRef(child);
}

// A submitted URB. The usbdevfs_urb (with its packet descriptors) and its buffer stay
// resolved in the client's memory for as long as the request lives, so that the answer
// written into them at reap time reaches the client.
struct UrbRequest : Transfer {
    DataRef urb;
    DataRef buffer; // released before the URB that it hangs off

    // Worked out anew on each call, since submit may move the block when it makes room for packet
    // descriptors.
    usbdevfs_urb* header() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
    usbdevfs_iso_packet_desc* iso_packets() const {
        return reinterpret_cast<usbdevfs_iso_packet_desc*>(urb->data + sizeof(usbdevfs_urb));
    }
};

// Adds a reference of its own, so the client object outlives the ioctl for as long as the Client
// is kept.
Client client_of(UMockdevIoctlClient* client) {
    return Client(g_object_ref(client), g_object_unref);
}

// `error` is a positive errno or 0: EFAULT makes the client's ioctl return -1 with errno EFAULT.
void answer(UMockdevIoctlClient* client, int error) {
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

template <typename T> bool read_argument(UMockdevIoctlClient* client, T& value) {
    const DataRef argument = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof value);
    if (!argument)
        return false;
    std::memcpy(&value, argument->data, sizeof value);
    return true;
}

// Changes only the local copy of the block, so it must come before the answer that sends the copy
// back.
template <typename T> bool write_argument(UMockdevIoctlClient* client, const T& value) {
    const DataRef argument = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof value);
    if (!argument)
        return false;
    std::memcpy(argument->data, &value, sizeof value);
    return true;
}

// Reads the request's argument of type T and answers with what `handle` makes of it.
template <typename T, typename Handle>
void with_argument(UMockdevIoctlClient* client, Handle&& handle) {
    T value{};
    answer(client, read_argument(client, value) ? handle(value) : EFAULT);
}

// A cast would not do, as the two numberings differ: a bulk URB is 3 in usbdevfs, but 3 in
// TransferType is Interrupt. `type` is left alone when the result is false.
bool transfer_type_of(unsigned char urb_type, TransferType& type) {
    switch (urb_type) {
    case USBDEVFS_URB_TYPE_ISO:
        type = TransferType::Isochronous;
        return true;
    case USBDEVFS_URB_TYPE_INTERRUPT:
        type = TransferType::Interrupt;
        return true;
    case USBDEVFS_URB_TYPE_CONTROL:
        type = TransferType::Control;
        return true;
    case USBDEVFS_URB_TYPE_BULK:
        type = TransferType::Bulk;
        return true;
    default:
        return false;
    }
}

} // namespace

// The model knows clients as plain pointers; the probe turns one back into the umockdev client, so
// only such pointers may be passed.
UsbdevfsServer::UsbdevfsServer(DeviceModel& model) : model_(model) {
    model_.set_client_probe([](const void* client) {
        return umockdev_ioctl_client_get_connected(
                   static_cast<UMockdevIoctlClient*>(const_cast<void*>(client))) != FALSE;
    });
}

bool UsbdevfsServer::handle_ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // Reaping comes before the check for an unplugged device, so transfers that ended with the
    // departure can still be collected, as USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises. The
    // blocking form is treated like the other and does not wait.
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
        reap(client);
        return true;
    }
    // Two requests can still reach a gone device: a submission when the model is to answer it in
    // its own way, and a discard after a quiet departure, whose URBs stay pending until the host
    // discards them.
    const bool taken_when_gone = (request == USBDEVFS_SUBMITURB && model_.answers_when_gone()) ||
                                 (request == USBDEVFS_DISCARDURB && model_.gone_quietly());
    if (model_.is_unplugged() && !taken_when_gone) {
        answer(client, ENODEV);
        return true;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        answer(client, write_argument(client, caps) ? 0 : EFAULT);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE:
        with_argument<unsigned>(client, [&](unsigned interface) {
            return model_.claim_interface(client_of(client), interface);
        });
        break;
    case USBDEVFS_DISCONNECT_CLAIM:
        with_argument<usbdevfs_disconnect_claim>(
            client, [&](const usbdevfs_disconnect_claim& claim) {
                return model_.claim_interface(client_of(client), claim.interface);
            });
        break;
    case USBDEVFS_RELEASEINTERFACE:
        with_argument<unsigned>(client, [&](unsigned interface) {
            return model_.release_interface(client_of(client), interface);
        });
        break;
    case USBDEVFS_GETDRIVER:
        answer(client, ENODATA); // no kernel driver is bound to any interface
        break;
    case USBDEVFS_IOCTL:
        answer(client, ENODATA); // connecting/disconnecting a driver: there is none
        break;
    case USBDEVFS_SETINTERFACE:
        with_argument<usbdevfs_setinterface>(client, [&](const usbdevfs_setinterface& setting) {
            return model_.set_interface(setting.interface, setting.altsetting);
        });
        break;
    case USBDEVFS_SETCONFIGURATION:
        with_argument<int>(client, [&](int value) { return model_.set_configuration(value); });
        break;
    case USBDEVFS_CLEAR_HALT:
        with_argument<unsigned>(client,
                                [&](unsigned endpoint) { return model_.clear_halt(endpoint); });
        break;
    case USBDEVFS_RESETEP:
        answer(client, 0);
        break;
    case USBDEVFS_RESET:
        answer(client, model_.reset());
        break;
    case USBDEVFS_SUBMITURB:
        submit(client);
        break;
    case USBDEVFS_DISCARDURB:
        discard(client);
        break;
    default:
        if (debug_enabled())
            std::fprintf(stderr, "usbemu: unhandled ioctl 0x%lx\n", request);
        answer(client, ENOTTY);
        break;
    }
    return true;
}

void UsbdevfsServer::submit(UMockdevIoctlClient* client) {
    auto request = std::make_unique<UrbRequest>();
    request->urb = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb));
    if (!request->urb) {
        answer(client, EFAULT);
        return;
    }
    size_t packets = 0;
    // The type is checked first because number_of_packets shares its storage with stream_id, so
    // for a bulk URB the number may be something else.
    if (request->header()->type == USBDEVFS_URB_TYPE_ISO &&
        request->header()->number_of_packets > 0) {
        // The packet descriptors follow the URB; read them too. A second resolve
        // of the same pointer returns the first, 56-byte block (umockdev caches
        // children by offset), so grow that block and load it again instead.
        packets = static_cast<size_t>(request->header()->number_of_packets);
        // With 2 descriptors of 12 bytes each after the 56-byte header, the block grows to 80
        // bytes.
        const size_t full = sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc);
        request->urb->data = static_cast<guint8*>(g_realloc(request->urb->data, full));
        request->urb->data_len = static_cast<gint>(full);
        GError* error = nullptr;
        if (!umockdev_ioctl_data_reload(request->urb.get(), &error)) {
            g_clear_error(&error);
            answer(client, EFAULT);
            return;
        }
    }
    // Taken only now, as the reallocation may have moved the URB and left an earlier reference
    // dangling.
    const usbdevfs_urb& header = *request->header();
    if (!transfer_type_of(header.type, request->type)) {
        answer(client, EINVAL);
        return;
    }
    request->client = client_of(client);
    request->tag = request->urb->client_addr;
    request->endpoint = header.endpoint;
    request->zero_packet = (header.flags & USBDEVFS_URB_ZERO_PACKET) != 0;
    // A negative length counts as 0, and then, as without a buffer pointer, the request carries no
    // data.
    const size_t length = header.buffer_length > 0 ? static_cast<size_t>(header.buffer_length) : 0;
    if (length > 0 && header.buffer) {
        request->buffer = resolve(request->urb.get(), offsetof(usbdevfs_urb, buffer), length);
        if (!request->buffer) {
            answer(client, EFAULT);
            return;
        }
        request->data = request->buffer->data;
        request->length = length;
    }
    for (size_t i = 0; i < packets; ++i)
        request->packets.push_back({request->iso_packets()[i].length, 0, 0});
    // The request belongs to the model from here on. This answer says only whether the URB was
    // accepted; the transfer's own result comes with reap.
    answer(client, model_.submit(std::move(request)));
}

void UsbdevfsServer::reap(UMockdevIoctlClient* client) {
    const std::unique_ptr<Transfer> done = model_.take_completed(client);
    if (!done) {
        // ENODEV comes only when no completed URB is left to fetch. A device that left quietly
        // keeps giving EAGAIN, so the host gets no sign of the departure.
        answer(client, model_.is_unplugged() && !model_.gone_quietly() ? ENODEV : EAGAIN);
        return;
    }
    const auto& request = static_cast<const UrbRequest&>(*done);
    usbdevfs_urb* header = request.header();
    header->status = request.status();
    // actual_length is an int in the kernel's struct, so a larger count is capped instead of
    // turning negative.
    header->actual_length = static_cast<int>(std::min<size_t>(request.actual_length(), INT_MAX));
    header->error_count = 0;
    for (size_t i = 0; i < request.packets.size(); ++i) {
        request.iso_packets()[i].actual_length = static_cast<unsigned>(request.packets[i].actual);
        request.iso_packets()[i].status = static_cast<unsigned>(request.packets[i].status);
    }
    // The kernel, too, drops a completed URB it cannot hand to the client.
    const DataRef slot = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
    if (!slot) {
        answer(client, EFAULT);
        return;
    }
    // Stores the address the URB has in the client, not the one here, and ties the block to this
    // ioctl, so that status, lengths and data travel back with the answer.
    umockdev_ioctl_data_set_ptr(slot.get(), 0, request.urb.get());
    answer(client, 0);
}

void UsbdevfsServer::discard(UMockdevIoctlClient* client) {
    // The argument is the client's pointer to the URB itself.
    const UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
    // Starts at zero so that an argument shorter than a pointer leaves the remaining bytes
    // defined.
    unsigned long address = 0;
    std::memcpy(&address, argument->data,
                std::min<size_t>(sizeof address, static_cast<size_t>(argument->data_len)));
    answer(client, model_.discard(client, address));
}

// Clients whose closing is not reported are left to the connection probe set in the constructor.
void UsbdevfsServer::client_vanished(UMockdevIoctlClient* client) {
    model_.drop_client(client);
}

} // namespace usbemu
