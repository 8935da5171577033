// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/boardpresence.h"

#include "usb/usberror.h"

namespace usb {

namespace {

// Tells whether a board that stopped answering is still there, gone or back. record_of notes
// identity and address while the handle is good; look_at_board then asks for the status and,
// without an answer, fills a sighting from a FreshList; judge_board compares the two. It only
// reads seen_absent, so setting it is the caller's part.
bool at_place_of(const ListedDevice& device, const BoardRecord& board) {
    return device.bus == board.identity.bus && !board.identity.ports.empty() &&
           device.ports == board.identity.ports;
}

bool where_it_was(const ListedDevice& device, const BoardRecord& board) {
    // Unlike in at_place_of, ports missing on either side count as a match, so bus and address
    // decide alone.
    const bool same_place = board.identity.ports.empty() || device.ports.empty() ||
                            device.ports == board.identity.ports;
    return device.bus == board.identity.bus && device.address == board.address && same_place;
}

bool is_the_board(const ListedDevice& device, const BoardRecord& board) {
    const std::string& serial = board.identity.serial;
    // A serial that was not read compares as empty and so never matches a board that has one.
    if (!serial.empty() && device.serial.value_or(std::string()) != serial)
        return false;
    return at_place_of(device, board) || !serial.empty();
}

} // namespace

bool may_be_departure(int result) {
    switch (result) {
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_OVERFLOW:
    case LIBUSB_ERROR_OTHER:
        return true;
    default:
        return false;
    }
}

BoardVerdict judge_board(const BoardRecord& board, const BoardSighting& seen) {
    if (seen.answered)
        return {BoardState::Present, 0};
    // This pass must come first, because the old entry can satisfy is_the_board too. For a board
    // at address 5 on ports {2}, a device there at address 5 is Present, one at address 9 is Back,
    // and an empty list is Gone.
    if (!board.seen_absent) {
        for (const ListedDevice& device : seen.listed) {
            if (where_it_was(device, board))
                return {BoardState::Present, 0};
        }
    }
    for (size_t i = 0; i < seen.listed.size(); ++i) {
        if (is_the_board(seen.listed[i], board))
            return {BoardState::Back, i};
    }
    return {BoardState::Gone, 0};
}

FreshList::FreshList(uint16_t vendor_id, uint16_t product_id, bool read_serials) {
    check(libusb_init(&context_));
    try {
        devices_ = find_devices(context_, vendor_id, product_id);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the context is ended here.
        libusb_exit(context_);
        throw;
    }
    for (const DeviceRef& device : devices_) {
        ListedDevice listed;
        listed.bus = device.bus();
        listed.address = device.address();
        listed.ports = identity_of(device.get(), nullptr).ports;
        libusb_device_handle* handle = nullptr;
        if (read_serials && libusb_open(device.get(), &handle) == 0) {
            listed.serial = identity_of(device.get(), handle).serial;
            libusb_close(handle);
        }
        // Every device gets an entry, opened or not, so an index into listed_ also fits devices_.
        listed_.push_back(std::move(listed));
    }
}

FreshList::~FreshList() {
    // The references must go before libusb_exit; left to member destruction, they would outlive
    // their context.
    devices_.clear();
    if (context_)
        libusb_exit(context_);
}

libusb_context* FreshList::release_context() {
    libusb_context* context = context_;
    context_ = nullptr;
    return context;
}

BoardRecord record_of(libusb_device_handle* handle) {
    libusb_device* device = libusb_get_device(handle);
    BoardRecord board;
    board.identity = identity_of(device, nullptr);
    board.address = libusb_get_device_address(device);
    return board;
}

BoardSighting look_at_board(libusb_device_handle* handle, const BoardRecord& board) {
    BoardSighting seen;
    unsigned char status[2] = {};
    // Three fields of the request type, each an enumeration of its own.
    constexpr auto kRequestType =
        static_cast<uint8_t>(unsigned{LIBUSB_ENDPOINT_IN} | unsigned{LIBUSB_REQUEST_TYPE_STANDARD} |
                             unsigned{LIBUSB_RECIPIENT_DEVICE});
    seen.answered = libusb_control_transfer(handle, kRequestType, LIBUSB_REQUEST_GET_STATUS, 0, 0,
                                            status, sizeof status, 250) >= 0;
    if (!seen.answered) {
        try {
            // Serials are read only when judge_board will compare them, which saves opening each
            // device.
            const FreshList list(board.identity.vendor_id, board.identity.product_id,
                                 !board.identity.serial.empty());
            seen.listed = list.listed();
        } catch (const UsbError&) {
            // An entry equal to the record makes judge_board say Present, as long as the board was
            // not seen absent.
            ListedDevice unchanged;
            unchanged.bus = board.identity.bus;
            unchanged.address = board.address;
            unchanged.ports = board.identity.ports;
            seen.listed = {unchanged};
        }
    }
    return seen;
}

} // namespace usb
