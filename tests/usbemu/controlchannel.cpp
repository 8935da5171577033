// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/usbemu/controlchannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace usbemu {

namespace {
// How long `replug N` keeps the device away: about what a small board takes to
// reset and enumerate again.
constexpr unsigned kReplugAwayMs = 500;
} // namespace

// Runs text commands against an Emulator, either passed straight to apply() or read from a FIFO by
// a background thread that listen() starts. Each line is split into words, matched by its first
// word and word count, and turned into emulator calls; failures come back as text instead of
// exceptions. Commands name devices by position in a list that "add" extends, so a mutex guards
// that list, while the emulator itself is called without the mutex held.
ControlChannel::ControlChannel(Emulator& emulator, std::vector<DeviceId> devices, DeviceSetup added)
    : emulator_(emulator), devices_(std::move(devices)), added_(std::move(added)) {}

// The thread uses this object's members, so it must be joined before they are destroyed. An idle
// reader notices the flag within one 100 ms poll timeout. A FIFO that existed before listen() is
// left in place.
ControlChannel::~ControlChannel() {
    stopping_ = true;
    if (reader_.joinable())
        reader_.join();
    if (made_fifo_)
        ::unlink(path_.c_str());
}

// Numbers start at 1, so with two devices "0" and "3" both throw. This takes mutex_, which is not
// recursive, so callers must not hold it.
DeviceId ControlChannel::device(const std::string& number) const {
    const auto index = SpecFile::parse_number(number, "device");
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 1 || index > devices_.size())
        throw std::runtime_error("no device " + number + " (there are " +
                                 std::to_string(devices_.size()) + ")");
    return devices_[index - 1];
}

std::string ControlChannel::apply(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty() || words[0][0] == '#')
        return {};
    // "device=N" picks one device for fault and clear; without it they apply to all.
    std::vector<DeviceId> targets;
    // Taking these words out first keeps the word counts below independent of them: "clear
    // device=2" is still a one-word clear. The option may be repeated to pick several devices.
    for (auto it = words.begin(); it != words.end();) {
        if (it->rfind("device=", 0) == 0) {
            try {
                targets.push_back(device(it->substr(7)));
            } catch (const std::exception& e) {
                return e.what();
            }
            it = words.erase(it);
        } else {
            ++it;
        }
    }
    // Copies the list under the lock, so that the emulator calls below run without it.
    if (targets.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        targets = devices_;
    }
    const std::string& command = words[0];
    try {
        if (command == "fault" && (words.size() == 4 || words.size() == 5)) {
            std::string text = words[1] + ":" + words[2] + ":" + words[3];
            if (words.size() == 5)
                text += ":" + words[4];
            // Parsed once before the loop, so a malformed fault changes no device. "fault 0x81 3
            // short 100" arrives here as "0x81:3:short:100".
            const Fault fault = SpecFile::parse_fault(text);
            for (DeviceId id : targets)
                emulator_.add_fault(id, fault);
        } else if (command == "clear" && words.size() == 1) {
            for (DeviceId id : targets)
                emulator_.clear_faults(id);
        } else if (command == "disconnect" && (words.size() == 2 || words.size() == 3)) {
            const DeviceId id = device(words[1]);
            if (words.size() == 3)
                emulator_.disconnect_after(
                    id, static_cast<unsigned>(SpecFile::parse_number(words[2], "delay")));
            else
                emulator_.disconnect(id);
        } else if (command == "replug" && (words.size() == 2 || words.size() == 3)) {
            const DeviceId id = device(words[1]);
            emulator_.replug(id, words.size() == 3 ? static_cast<unsigned>(SpecFile::parse_number(
                                                         words[2], "time away"))
                                                   : kReplugAwayMs);
        } else if (command == "refuse" && words.size() == 3 &&
                   (words[2] == "on" || words[2] == "off")) {
            emulator_.set_open_refused(device(words[1]), words[2] == "on");
        } else if (command == "busy" && words.size() == 4 &&
                   (words[3] == "on" || words[3] == "off")) {
            const auto interface = SpecFile::parse_number(words[2], "interface");
            emulator_.set_interface_busy(device(words[1]), static_cast<uint8_t>(interface),
                                         words[3] == "on");
        } else if (command == "add" && words.size() <= 2) {
            const auto count = words.size() == 2 ? SpecFile::parse_number(words[1], "count") : 1;
            // New devices go to the end of the list, so existing numbers keep their meaning. The
            // lock covers only the list update, and "add 0" succeeds without adding anything.
            for (unsigned long long i = 0; i < count; ++i) {
                const DeviceId id = emulator_.add_device(added_.described);
                std::lock_guard<std::mutex> lock(mutex_);
                devices_.push_back(id);
            }
        } else {
            return "cannot understand \"" + line + "\" (" + kCommands +
                   "; device=N limits fault and clear)";
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

void ControlChannel::listen(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (::mkfifo(path.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make FIFO " + path + ": " + std::strerror(errno));
        made_fifo_ = true;
    } else if (!S_ISFIFO(info.st_mode)) {
        throw std::runtime_error(path + " exists and is not a FIFO");
    }
    // Stored before the open, so the destructor can remove a FIFO made above even if the open
    // fails.
    path_ = path;
    // Opened for writing too, so that the FIFO never reports end-of-file when one
    // writer goes away, and the open does not wait for the first writer.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open FIFO " + path + ": " + std::strerror(errno));
    reader_ = std::thread([this, fd] { read_loop(fd); });
}

void ControlChannel::read_loop(int fd) {
    std::string pending;
    char buffer[512];
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        // The timeout lets the loop look at stopping_ again while no commands arrive.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        // A read may end in the middle of a line, so the remainder waits for the next one: after
        // "clear\nfau", "clear" is applied and "fau" stays pending.
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::string error = apply(line);
            if (!error.empty())
                std::fprintf(stderr, "usbemu: control: %s\n", error.c_str());
        }
    }
    ::close(fd);
}

} // namespace usbemu
