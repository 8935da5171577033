// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/usbendpoint.h"

#include "usb/claimedinterface.h"
#include "usb/devicehandle.h"
#include "usb/hextext.h"
#include "usb/transfer.h"
#include "usb/usbdevice.h"
#include "usb/usberror.h"
#include "usb/usbstack.h"

#include <libusb.h>

#include <climits>
#include <string>

namespace usb {

namespace {

// "an isochronous", "an interrupt", "a bulk".
std::string with_article(const std::string& word) {
    const bool vowel =
        !word.empty() && std::string("aeiou").find(word.front()) != std::string::npos;
    return (vowel ? "an " : "a ") + word;
}

} // namespace

UsbEndpoint::UsbEndpoint(std::shared_ptr<UsbDevice> device, const EndpointInfo& info)
    : device_(std::move(device)), info_(info) {}

void UsbEndpoint::prepare() {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    if (info_.type != TransferType::Bulk && info_.type != TransferType::Interrupt) {
        // The address as the endpoint selectors write it ("01", "81"), so the
        // message names the endpoint the user picked.
        throw UsbError(LIBUSB_ERROR_NOT_SUPPORTED,
                       "Endpoint " + hex_digits(info_.address, 2) + " is " +
                           with_article(transfer_type_name(info_.type)) +
                           " endpoint; block transfers need a bulk or interrupt endpoint");
    }
    if (handle_)
        return;
    try {
        auto handle = device_->open_handle();
        handle->prepare(info_.location);
        handle_ = std::move(handle);
    } catch (const ClaimError& error) {
        // libusb's text, and on Windows what it means there.
        throw explained(error, running_stack());
    }
}

void UsbEndpoint::release() {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    handle_.reset();
}

int UsbEndpoint::transfer(unsigned char* data, int length, int* transferred, unsigned timeout_ms) {
    libusb_device_handle* handle = handle_->get();
    const int rc = bulk_or_interrupt_transfer(handle, info_.address, info_.type, data, length,
                                              transferred, timeout_ms);
    // The stall itself is what gets reported, unless the board has gone.
    const int cleared = rc == LIBUSB_ERROR_PIPE ? clear_halt(handle, info_.address) : 0;
    return disconnect_if_gone(handle, rc, cleared);
}

void UsbEndpoint::write(const std::vector<uint8_t>& block, unsigned timeout_ms) {
    if (block.size() > static_cast<size_t>(INT_MAX))
        throw UsbError(LIBUSB_ERROR_INVALID_PARAM, "Block too large for one transfer");
    prepare();
    std::vector<uint8_t> data(block); // libusb wants a mutable buffer
    int transferred = 0;
    const int length = static_cast<int>(data.size());
    int rc = transfer(data.data(), length, &transferred, timeout_ms);
    if (rc < 0) {
        if (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0) {
            throw UsbError(rc, std::string(libusb_strerror(rc)) + " after " +
                                   std::to_string(transferred) + " of " + std::to_string(length) +
                                   " bytes were written");
        }
        throw transfer_error(running_stack(), rc);
    }
    if (transferred != length) {
        throw UsbError(LIBUSB_ERROR_IO, "Short write: the device took " +
                                            std::to_string(transferred) + " of " +
                                            std::to_string(length) + " bytes");
    }
}

std::vector<uint8_t> UsbEndpoint::read(size_t max_length, unsigned timeout_ms) {
    if (max_length > static_cast<size_t>(INT_MAX))
        throw UsbError(LIBUSB_ERROR_INVALID_PARAM, "Read too large for one transfer");
    prepare();
    std::vector<uint8_t> data(max_length);
    int transferred = 0;
    const int length = static_cast<int>(max_length);
    int rc = transfer(data.data(), length, &transferred, timeout_ms);
    // A read the device's going away ended brought nothing: whatever the host
    // controller had in its buffer then is not the device's answer.
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        throw UsbError::from_libusb(rc);
    // libusb takes the transferred count from the device without checking it
    // against the buffer, so a misbehaving device must not make us read past it.
    if (transferred < 0 || transferred > length) {
        throw UsbError(LIBUSB_ERROR_OVERFLOW,
                       "Overflow: the device reported " + std::to_string(transferred) +
                           " bytes for a read of at most " + std::to_string(length));
    }
    if (rc < 0 && !(rc == LIBUSB_ERROR_TIMEOUT && transferred > 0))
        throw transfer_error(running_stack(), rc);
    data.resize(static_cast<size_t>(transferred));
    return data;
}

StaleInput UsbEndpoint::discard_stale_input(unsigned read_size,
                                            const std::function<bool()>& stop_requested) {
    prepare();
    return usb::discard_stale_input(handle_->get(), info_.address, info_.type, read_size,
                                    OnStaleHalt::ClearAndGoOn, stop_requested);
}

} // namespace usb
