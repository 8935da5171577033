// SPDX-License-Identifier: GPL-3.0-or-later
#include "usb/usbstack.h"

#include <libusb.h>

namespace usb {

bool built_for_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

UsbStack stack_for(bool windows, bool usbdk) {
    if (!windows)
        return UsbStack::Linux;
    return usbdk ? UsbStack::UsbDk : UsbStack::WinUsb;
}

UsbStack running_stack(bool usbdk) {
    return stack_for(built_for_windows(), usbdk);
}

// libusb 1.0.26's WinUSB backend: a board with no WinUSB (nor libusbK) driver
// has no open function (NOT_SUPPORTED); a second process opening it gets
// ERROR_ACCESS_DENIED (ACCESS) from CreateFile; an interface of a composite board bound to
// another driver has no claim function (NOT_SUPPORTED); SET_CONFIGURATION to
// anything but the configuration Windows chose is refused (NOT_SUPPORTED).
std::optional<std::string> claim_advice(UsbStack stack, ClaimStep step, int code) {
    if (stack == UsbStack::UsbDk && step == ClaimStep::Open && code == LIBUSB_ERROR_OTHER)
        return "UsbDk could not take the board over (does another program use it through UsbDk?)";
    if (stack != UsbStack::WinUsb)
        return std::nullopt;
    switch (step) {
    case ClaimStep::Open:
        if (code == LIBUSB_ERROR_NOT_SUPPORTED)
            return "this board has no WinUSB driver: bind WinUSB to it (for example with Zadig), "
                   "or give the firmware Microsoft OS 2.0 descriptors with compatible ID WINUSB";
        if (code == LIBUSB_ERROR_ACCESS)
            return "another program has the board open (WinUSB allows one at a time)";
        break;
    case ClaimStep::Claim:
        if (code == LIBUSB_ERROR_NOT_SUPPORTED)
            return "the interface is bound to another driver, not WinUSB: bind WinUSB to it "
                   "(for example with Zadig)";
        break;
    case ClaimStep::SetConfiguration:
        if (code == LIBUSB_ERROR_NOT_SUPPORTED)
            return "Windows keeps the board in the first configuration it chose, and WinUSB "
                   "cannot select another";
        break;
    case ClaimStep::ReadConfiguration:
    case ClaimStep::SelectAltSetting:
        break;
    }
    // Past the open, WinUSB answers ACCESS for an interface it cannot take
    // (WinUsb_Initialize or GetAssociatedInterface refused it): no udev rule
    // helps there.
    if (code == LIBUSB_ERROR_ACCESS)
        return "WinUSB refused access to the interface (another program may hold it, or WinUSB "
               "is not its driver)";
    return std::nullopt;
}

ClaimError explained(const ClaimError& error, UsbStack stack) {
    if (const std::optional<std::string> advice = claim_advice(stack, error.step(), error.code()))
        return ClaimError(error.step(), error.code(), std::string(error.what()) + ": " + *advice);
    return error;
}

bool claim_passes_over_interface(UsbStack stack, int code) {
    return stack == UsbStack::WinUsb && code == LIBUSB_ERROR_NOT_SUPPORTED;
}

// Completions that fail with ERROR_GEN_FAILURE become LIBUSB_TRANSFER_STALL
// in libusb's Windows backend: a STALL handshake gives it, but so can an
// unplug or another device error.
std::string stall_words(UsbStack stack) {
    if (stack == UsbStack::WinUsb)
        return "failed with a device error (reported as a stall)";
    return "stalled: the device answered STALL (halt)";
}

UsbError transfer_error(UsbStack stack, int code) {
    if (stack == UsbStack::WinUsb && code == LIBUSB_ERROR_PIPE)
        return UsbError(code, std::string(libusb_strerror(code)) + ": the transfer " +
                                  stall_words(stack));
    return UsbError::from_libusb(code);
}

bool keeps_read_surplus(UsbStack stack) {
    return stack == UsbStack::WinUsb;
}

HaltAfterStall halt_after_stall(UsbStack stack, bool halted) {
    if (halted)
        return HaltAfterStall::StillHalted;
    return stack == UsbStack::WinUsb ? HaltAfterStall::ClearedByWinUsb
                                     : HaltAfterStall::ClearedByDevice;
}

// WinUSB asks an IN transfer for a multiple of MaximumBytesPerInterval * 8 /
// interval bytes at high speed and above, the interval in microframes being
// 2^(bInterval-1); at full speed for one of MaximumBytesPerInterval / interval,
// which a whole number of packets always is. Our packets are one service
// interval each, so that is 8 / 2^(bInterval-1) packets, at least one.
unsigned iso_packets_multiple(UsbStack stack, int speed, uint8_t b_interval) {
    if (stack != UsbStack::WinUsb || speed < LIBUSB_SPEED_HIGH)
        return 1;
    const unsigned exponent = b_interval == 0 ? 0 : b_interval - 1u;
    if (exponent >= 3)
        return 1;
    return 8u >> exponent;
}

std::optional<std::string> iso_figures_note(UsbStack stack) {
    if (stack != UsbStack::WinUsb)
        return std::nullopt;
    return "the isochronous packet figures are WinUSB's: libusb sends a failed transfer again "
           "once without telling, and counts every OUT packet as sent in full, so losses can "
           "go unseen";
}

// libusb 1.0.26's WinUSB backend (windows_winusb.c ~2858-2877) submits an
// isochronous transfer that failed once more and drops the first result.
bool quiet_run_may_be_departure(UsbStack stack, TransferType type, double quiet_seconds) {
    return stack == UsbStack::WinUsb && type == TransferType::Isochronous &&
           quiet_seconds >= kQuietBeforeRelist;
}

std::optional<std::string> usbdk_refusal(bool windows) {
    if (windows)
        return std::nullopt;
    return "--usbdk chooses libusb's UsbDk backend, which exists on Windows only";
}

std::string usbdk_failure(int code) {
    // libusb answers NOT_FOUND when UsbDk's helper library cannot be loaded.
    if (code == LIBUSB_ERROR_NOT_FOUND)
        return "--usbdk: UsbDk is not installed on this computer (install it from "
               "https://github.com/daynix/UsbDk/releases, or leave out --usbdk to use WinUSB)";
    return std::string("--usbdk: libusb cannot use UsbDk: ") + libusb_strerror(code);
}

} // namespace usb
