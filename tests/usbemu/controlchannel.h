// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/usbemu/descriptionfile.h"
#include "tests/usbemu/usbemu.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbemu {

// Commands that change the emulated devices while the command under test runs,
// one per line (see README.md), read from a FIFO or given to apply().
class ControlChannel {
public:
    // The commands, as the program's help and the channel's errors list them.
    static constexpr const char* kCommands =
        "fault EP N KIND [VALUE] | clear | disconnect N [MS] | replug N [MS] | refuse N on|off | "
        "busy N IFACE on|off | add [COUNT]";

    // `devices` are the emulator's devices in order: device N of a command is devices[N-1].
    // `added` describes the device that "add" plugs in.
    ControlChannel(Emulator& emulator, std::vector<DeviceId> devices, DeviceSetup added);
    ~ControlChannel();

    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Applies one command; returns an error message, or an empty string.
    std::string apply(const std::string& line);

    // Reads commands from the FIFO at `path` (made if missing, removed by the
    // destructor) on a thread of its own. Throws std::runtime_error if it cannot.
    void listen(const std::string& path);

private:
    DeviceId device(const std::string& number) const;
    void read_loop(int fd);

    Emulator& emulator_;
    mutable std::mutex mutex_;
    std::vector<DeviceId> devices_;
    DeviceSetup added_;
    std::string path_;
    bool made_fifo_ = false;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

} // namespace usbemu
