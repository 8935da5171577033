// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/check/checkcase.h"

#include <string>

// Windows readiness: whether Windows 8.1 and later bind WinUSB to the
// interface under test without an INF file, from the board's Microsoft OS
// descriptors (1.0: string 0xEE and the extended compat ID; 2.0: a platform
// capability in the BOS and the descriptor set it names), and whether it
// keeps the board's driver and settings from port to port (a serial number).
// Each case's line ends with what Windows will do with the board.
namespace pipegauge {

constexpr const char* kWindowsSection = "Windows readiness";

// What the Microsoft OS descriptors say of the interface under test.
struct WindowsFindings {
    uint8_t interface = 0;
    bool winusb = false; // a compatible ID "WINUSB" Windows will read
    std::string how;     // "MS OS 2.0", where it does
    std::string why_not; // where it does not: what the descriptors lack
};

CheckOutcome check_ms_os_10(const CheckTarget& target, WindowsFindings& findings);
CheckOutcome check_ms_os_20(const CheckTarget& target, WindowsFindings& findings);
CheckOutcome check_serial_number(const CheckTarget& target);
// The verdict of the section: WinUSB binds by itself, or the board needs a
// driver installed by hand.
CheckOutcome windows_driver(const WindowsFindings& findings);

// The interface the loop runs through, else the first of the configuration.
uint8_t interface_under_test(const CheckTarget& target);

} // namespace pipegauge
