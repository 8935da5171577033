// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/deviceidentity.h"
#include "usb/devicelist.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

// Whether a board that failed a request has gone, has come back, or never
// left: one decision, taken from what a fresh device list shows, for the
// window's transfers and for pipegauge's runs alike. What libusb returns for
// a request to a board on its way out differs by platform (on Linux an I/O
// error until the system notices, then "No such device"; on Windows an I/O
// error, or a stall, however long the board has gone; a failed clear of a
// halt is "No such device" there even while the board is plugged in), so no
// result is taken as a departure by itself.
namespace usb {

// Whether a request that failed with `result` (a libusb error) may have failed
// because the board went away, so that the device list is asked: an I/O,
// protocol, overflow or unknown error, a stall, or "No such device". A time-out
// or a refusal of the request itself is the board's or the caller's answer.
bool may_be_departure(int result);

// A device of a fresh list that has the board's IDs.
struct ListedDevice {
    uint8_t bus = 0;
    uint8_t address = 0;
    std::vector<uint8_t> ports;
    std::optional<std::string> serial; // none: not read, or it could not be read
};

// What is known of the board a program holds: its identity as it was claimed,
// its address then, and whether a fresh list has been seen without it since.
struct BoardRecord {
    DeviceIdentity identity;
    uint8_t address = 0;
    bool seen_absent = false;
};

// One look at the board after a failure.
struct BoardSighting {
    bool answered = false;            // it answered a request (GET_STATUS) since
    std::vector<ListedDevice> listed; // a fresh list's devices with its IDs
};

enum class BoardState {
    Present, // it never left: it answers, or it is listed where it was
    Gone,    // not where it was, and not back
    Back,    // back: a listed device is the board, and not its old entry
};

struct BoardVerdict {
    BoardState state = BoardState::Present;
    size_t back = 0; // for Back: the index in `listed`
};

// The rules:
// - a board that answers, or that a fresh list shows at its bus and address
//   (at its place, where the platform names places) while it has not been
//   seen absent, never left;
// - a listed device is the board where it sits at the board's place (bus and
//   ports), or, where the board has a serial number, has that serial number
//   elsewhere; where the board had a serial number, a device without one (or
//   whose serial cannot be read) is not the board;
// - the board is back when such a device is listed at another address, or at
//   its old one after it was seen absent; otherwise it has gone.
BoardVerdict judge_board(const BoardRecord& board, const BoardSighting& seen);

// A device list read afresh, through a libusb context made for it. libusb
// keeps one list per context, which on Linux follows plugging only through
// udev's events: without a udev daemon (a container, a minimal system) it
// never changes, while a new context enumerates the system anew.
class FreshList {
public:
    // The attached devices with these IDs; with `read_serials` each one is
    // opened to read its serial number. Throws UsbError when libusb cannot
    // start or list the devices.
    FreshList(uint16_t vendor_id, uint16_t product_id, bool read_serials);
    ~FreshList();
    FreshList(const FreshList&) = delete;
    FreshList& operator=(const FreshList&) = delete;

    const std::vector<ListedDevice>& listed() const { return listed_; }
    const DeviceRef& device(size_t index) const { return devices_[index]; }
    libusb_context* context() const { return context_; }
    // Hands the context to the caller, who claims a device of it and calls
    // libusb_exit once nothing of it is held any more.
    libusb_context* release_context();

private:
    libusb_context* context_ = nullptr;
    std::vector<DeviceRef> devices_;
    std::vector<ListedDevice> listed_;
};

// What is known of the board behind an open handle, for judge_board.
BoardRecord record_of(libusb_device_handle* handle);

// A look at the board behind `handle`: it is asked for its status first (an
// answer settles it), and a fresh list is read only when it does not answer.
// A list that cannot be read shows it where it was: it says nothing.
BoardSighting look_at_board(libusb_device_handle* handle, const BoardRecord& board);

} // namespace usb
