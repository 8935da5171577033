// SPDX-License-Identifier: GPL-3.0-or-later
// usbemu [device options | --config FILE] [--control FIFO] -- COMMAND [ARGS...]
//
// Runs COMMAND against emulated USB devices and exits with its status. The testbed
// directory goes away in every case the emulator survives: COMMAND exiting or
// crashing, and SIGINT/SIGTERM/SIGHUP to the emulator (passed on to COMMAND first).
#include "tests/usbemu/controlchannel.h"
#include "tests/usbemu/descriptionfile.h"
#include "tests/usbemu/usbemu.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Turns the command line into device setups, hands them to an emulator and supervises one child
// process from spawn to exit. The program normally passes through main twice: the first pass
// parses the options and re-executes itself with the preload library in LD_PRELOAD, and the second
// parses again and goes on. From there the order matters: signals are blocked before the emulator
// exists, devices and the control channel are set up before the child is spawned, and the channel
// goes before the emulator. The main thread then spends its time in sigwait, which receives both
// the signals to pass on and the news that the child has ended.
extern char** environ;

using namespace usbemu;

namespace {

// There is no directory in the name, so the dynamic linker looks it up in its usual library paths.
const char kPreload[] = "libumockdev-preload.so.0";

// Ends with the --control entry because usage() appends the command list right after it. The
// option names here are matched by hand in parse(), so a new option needs a change in both places.
const char kUsage[] =
    "usage: usbemu [device options | --config FILE] [--control FIFO] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND with emulated USB devices that the unmodified libusb sees.\n"
    "Without device options there is one default loopback device: 04b4:00f0, high speed,\n"
    "interface 0 with bulk OUT 0x01 looped to bulk IN 0x81, 512 bytes each.\n"
    "\n"
    "  --loopback             the default loopback device (the default)\n"
    "  --none                 no device at all\n"
    "  --devices N            N identical devices\n"
    "  --vid ID, --pid ID     vendor and product ID (decimal or 0x hex)\n"
    "  --speed full|high|super  (full speed: 64-byte bulk packets)\n"
    "  --manufacturer TEXT, --product TEXT, --serial TEXT\n"
    "  --sink                 OUT 0x01 accepts everything instead of looping\n"
    "  --source               IN 0x81 produces a counter pattern instead of looping\n"
    "  --checking-sink        as --sink, and OUT 0x01 checks that what it takes follows\n"
    "                         the pattern; a wrong byte halts it, as the kernel's\n"
    "                         SourceSink does\n"
    "  --mod63                the pattern (of the source, and of a checking sink) is the\n"
    "                         kernel's: byte i of every max packet is i mod 63\n"
    "  --fifo BYTES           loopback buffer of the device (default 4096)\n"
    "  --stale BYTES          the loopback buffer holds this much old data at the start\n"
    "  --control-buffer       the Linux kernel's Gadget Zero control buffer: vendor\n"
    "                         request 0x5b stores up to 4096 bytes, 0x5c reads them\n"
    "  --packetised           a loopback read ends as on a real device: when full, or\n"
    "                         at the short or zero-length packet that ended a write;\n"
    "                         after whole packets it waits for more\n"
    "  --rate BYTES_PER_S     link rate limit (default none)\n"
    "  --latency US           latency added to every transfer\n"
    "  --fault EP:N:KIND[:VALUE]  fault on transfer N (0: every one) of endpoint EP;\n"
    "                         KIND: short, corrupt, overlong, nocompletion, stall,\n"
    "                         overflow, protocol, disconnect, unbind, nodevice,\n"
    "                         departs, leavesquietly, stopafter, drop,\n"
    "                         keepshalt, lyingstatus, clearshaltafterstall,\n"
    "                         keepstoggle, cancelmiscounts,\n"
    "                         firstpacketonly, swapspackets, repeatspacket,\n"
    "                         losespackets, losesburst,\n"
    "                         keepstoggleacrosssetinterface, keepstoggleunlesshalted,\n"
    "                         answersbaddescriptor, answersmissingrecipients,\n"
    "                         copiesotherspeed, lacksbos, badmsos20set,\n"
    "                         changesonreset, reenumeratesonreset\n"
    "                         (repeatable);\n"
    "                         a stall halts EP until the host clears it (CLEAR_HALT,\n"
    "                         SET_INTERFACE or SET_CONFIGURATION); stopafter:VALUE\n"
    "                         moves VALUE bytes in whole packets, then goes quiet;\n"
    "                         unbind:VALUE ends every transfer with an I/O error\n"
    "                         for VALUE ms, then unplugs the device;\n"
    "                         nodevice[:0|1|2]: \"No such device\" from a device that\n"
    "                         stays plugged in; departs[:0|1]: gone, and every request\n"
    "                         fails with an I/O error (0) or a stall (1), as Windows\n"
    "                         reports a gone board; leavesquietly: gone, and nothing\n"
    "                         sent to it is answered until it is discarded;\n"
    "                         drop: a loopback OUT transfer is taken but not looped\n"
    "  --config FILE          devices from a JSON file instead of the options above\n"
    "  --control FIFO         read commands from FIFO (made if missing), one per line:\n";
const char kUsageEnd[] =
    "\n"
    "Exit status: COMMAND's, 128+signal if it was killed, 2 for usage errors,\n"
    "127 if COMMAND could not be started.\n";

// The help in full: the control channel's own list of commands goes under
// --control, filled into lines as the options' texts are.
std::string usage() {
    // 25 spaces, the column where the option texts above start.
    const std::string indent(25, ' ');
    const std::string commands = ControlChannel::kCommands;
    std::string text = kUsage;
    std::string line = indent;
    for (size_t start = 0; start < commands.size();) {
        size_t end = commands.find(" | ", start);
        // The separator stays with the piece before it: "a | b" gives "a | " and then "b". A
        // wrapped line therefore ends in "|", which shows that the list continues.
        end = end == std::string::npos ? commands.size() : end + 3;
        const std::string piece = commands.substr(start, end - start);
        // The first condition keeps a piece too long for the width from producing an empty line
        // before it; such a piece gets a line of its own that runs past column 80.
        if (line.size() > indent.size() && line.size() + piece.size() > 80) {
            // Trims the space that follows the final "|" of a full line.
            text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
            line = indent;
        }
        line += piece;
        start = end;
    }
    // The loop flushes a line only when the next piece does not fit, so the last one is still
    // pending here.
    return text + line + "\n" + kUsageEnd;
}

// What parse() hands to main. An empty setups means no device, and an empty control means no
// control channel. The command entries point into argv rather than owning copies, and the list
// ends with a null pointer as posix_spawnp requires.
struct Options {
    std::vector<DeviceSetup> setups;
    std::string control;
    std::vector<char*> command;
};

// Exits directly instead of throwing, so the catch block in parse() does not see it and callers
// need no return after it.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "usbemu: %s\n\n%s", message.c_str(), usage().c_str());
    std::exit(2);
}

// Walks the arguments up to "--", editing a single default setup in place, and settles what
// depends on several options only after the loop. It runs in both passes through main, so it
// should do nothing that cannot be repeated.
Options parse(int argc, char** argv) {
    Options options;
    DeviceSetup setup;
    std::optional<std::string> config;
    bool none = false;
    bool device_options = false;
    auto& described = setup.described;
    // References into the default setup, so it must not be reassigned, nor these vectors resized,
    // while options are read. Index 0 is the OUT endpoint and index 1 the IN endpoint.
    auto& endpoints = described.configs.front().interfaces.front().alt_settings.front().endpoints;
    int i = 1;
    auto value = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc)
            usage_error(option + " needs a value");
        // Moves i onto the value, so the loop's own ++i then steps past it. The next argument is
        // taken whatever it looks like, even if it starts with dashes.
        return argv[++i];
    };
    auto number = [&](const std::string& option, unsigned long long max) {
        const std::string text = value(option);
        // Checking against max here is what makes the narrowing casts at the call sites lossless:
        // --vid 0x10000 is refused rather than wrapping to 0.
        const auto n = SpecFile::parse_number(text, option);
        if (n > max)
            usage_error(option + " " + text + " is too large");
        return n;
    };
    try {
        for (; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--") {
                ++i;
                break;
            }
            if (arg == "--help" || arg == "-h") {
                std::fputs(usage().c_str(), stdout);
                std::exit(0);
            }
            // Even --loopback and --none count as device options, so neither can be combined with
            // --config.
            device_options = device_options || (arg != "--config" && arg != "--control");
            if (arg == "--loopback") {
            } else if (arg == "--none") {
                // Only noted here and applied after the loop, so --none wins over other device
                // options wherever it stands.
                none = true;
            } else if (arg == "--devices") {
                setup.count = static_cast<int>(number(arg, 1000));
            } else if (arg == "--vid") {
                described.vendor_id = static_cast<uint16_t>(number(arg, 0xffff));
            } else if (arg == "--pid") {
                described.product_id = static_cast<uint16_t>(number(arg, 0xffff));
            } else if (arg == "--speed") {
                const std::string speed = value(arg);
                if (speed == "full")
                    described.speed = Speed::Full;
                else if (speed == "high")
                    described.speed = Speed::High;
                else if (speed == "super")
                    described.speed = Speed::Super;
                else
                    usage_error("--speed takes full, high or super");
            } else if (arg == "--manufacturer") {
                described.manufacturer = value(arg);
            } else if (arg == "--product") {
                described.product = value(arg);
            } else if (arg == "--serial") {
                described.serial = value(arg);
            } else if (arg == "--sink") {
                endpoints[0].behaviour = Behaviour::Sink;
                // The IN side has nothing to return once OUT stops looping, so it goes silent,
                // unless --source has already given it a job. With the matching test under
                // --source, the two options give the same result in either order: OUT sinks, IN
                // produces.
                if (endpoints[1].behaviour == Behaviour::Loopback)
                    endpoints[1].behaviour = Behaviour::Silent;
            } else if (arg == "--source") {
                endpoints[1].behaviour = Behaviour::Source;
                // Without a loopback reader the OUT side would have nowhere to put its data, so it
                // accepts and discards instead. A sink chosen earlier, checking or not, is left as
                // it is.
                if (endpoints[0].behaviour == Behaviour::Loopback)
                    endpoints[0].behaviour = Behaviour::Sink;
            } else if (arg == "--checking-sink") {
                endpoints[0].behaviour = Behaviour::Sink;
                endpoints[0].checks_pattern = true;
                if (endpoints[1].behaviour == Behaviour::Loopback)
                    endpoints[1].behaviour = Behaviour::Silent;
            } else if (arg == "--mod63") {
                // Set on both endpoints whatever their behaviour, so --mod63 may come before or
                // after --source and --checking-sink.
                endpoints[0].pattern = SourcePattern::Mod63;
                endpoints[1].pattern = SourcePattern::Mod63;
            } else if (arg == "--control-buffer") {
                described.control_buffer = true;
            } else if (arg == "--packetised") {
                described.packetised = true;
            } else if (arg == "--fifo") {
                described.fifo_capacity = number(arg, 1ull << 30);
            } else if (arg == "--stale") {
                described.stale_bytes = number(arg, 1ull << 30);
            } else if (arg == "--rate") {
                described.rate_bytes_per_second = number(arg, 1ull << 40);
            } else if (arg == "--latency") {
                // At most 60000000 microseconds, one minute, which fits in 32 bits.
                described.latency_microseconds = static_cast<uint32_t>(number(arg, 60000000));
            } else if (arg == "--fault") {
                setup.faults.push_back(SpecFile::parse_fault(value(arg)));
            } else if (arg == "--config") {
                config = value(arg);
            } else if (arg == "--control") {
                options.control = value(arg);
            } else {
                usage_error("unknown option " + arg);
            }
        }
        // Done after the loop so that the packet size follows the final speed, whichever --speed
        // came last.
        if (described.speed == Speed::Full) {
            // Full speed allows bulk packets of at most 64 bytes.
            for (EndpointSpec& ep : endpoints)
                ep.max_packet_size = 64;
        }
        if (config && device_options)
            usage_error("--config replaces the device options; use one or the other");
        if (config)
            options.setups = SpecFile::load(*config);
        else if (!none)
            options.setups.push_back(setup);
    } catch (const std::runtime_error& e) {
        // Errors thrown as std::runtime_error while reading numbers, faults or the JSON file end
        // like any other usage error, with status 2.
        usage_error(e.what());
    }
    // i is just past "--" here, so options of the command itself are never read as ours.
    for (; i < argc; ++i)
        options.command.push_back(argv[i]);
    if (options.command.empty())
        usage_error("no command given after --");
    // Added only after the emptiness check, which the terminator would otherwise defeat.
    options.command.push_back(nullptr);
    return options;
}

// udev events reach the command only if the emulator sends them through the preload
// library too, so the emulator runs under it as well.
void ensure_preloaded(char** argv) {
    // Returns if LD_PRELOAD already names the library; otherwise it replaces the process and does
    // not return. LD_PRELOAD is read when a program starts, so setting it in the running process
    // would not be enough.
    const char* current = std::getenv("LD_PRELOAD");
    if (current && std::strstr(current, "libumockdev-preload"))
        return;
    // Already re-executed once and LD_PRELOAD still lacks the library. Stopping here keeps the
    // process from executing itself forever.
    if (std::getenv("USBEMU_REEXECUTED")) {
        std::fprintf(stderr, "usbemu: %s did not load; is umockdev installed?\n", kPreload);
        std::exit(127);
    }
    // Entries that were already there are kept behind ours, as in
    // "libumockdev-preload.so.0:other.so". An empty value is skipped so that no stray colon is
    // left.
    std::string preload = kPreload;
    if (current && *current)
        preload += std::string(":") + current;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("USBEMU_REEXECUTED", "1", 1);
    // /proc/self/exe is the running binary however it was found, so argv[0] need not be a usable
    // path. execv passes on the environment just changed and returns only if it fails.
    execv("/proc/self/exe", argv);
    std::perror("usbemu: cannot re-execute itself");
    std::exit(127);
}

// Follows the shell's convention: exit code 3 stays 3, and a command killed by SIGTERM (15) gives
// 143. The final 1 is a fallback for a status that is neither.
int exit_status_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    // Comes after parse() so that --help and usage errors are answered without re-executing.
    ensure_preloaded(argv);
    // The marker has done its work and must not leak into the command's environment. LD_PRELOAD
    // stays, since the command needs the library.
    unsetenv("USBEMU_REEXECUTED");

    // Every thread made from here on (the emulator's and umockdev's) inherits this
    // mask, so the signals arrive only at the sigwait below.
    sigset_t handled;
    // SIGCHLD is in the set so that the end of the child wakes the same sigwait. Being blocked, it
    // stays pending if the child ends before the loop is reached.
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&handled, sig);
    sigset_t original;
    // The mask from before is kept because the command has to start with it, not with ours.
    pthread_sigmask(SIG_BLOCK, &handled, &original);

    // The ioctl socket path under the testbed must fit in 108 bytes.
    const char* tmpdir = std::getenv("TMPDIR");
    // A copy, because the setenv below may invalidate the pointer from getenv. Afterwards tmpdir
    // is only tested for null.
    const std::string saved_tmpdir = tmpdir ? tmpdir : "";
    // A TMPDIR of 40 characters leaves 68 of the 108 bytes for the rest of the path and its
    // terminator; anything longer is swapped for /tmp. The swap lasts only while the emulator is
    // constructed, so the command sees the user's own value.
    if (tmpdir && std::strlen(tmpdir) > 40)
        setenv("TMPDIR", "/tmp", 1);

    int exit_status = 0;
    {
        Emulator emulator;
        if (tmpdir)
            setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        // IDs in creation order: a setup with count 2 followed by one with count 1 gives both
        // copies of the first, then the second.
        std::vector<DeviceId> devices;
        std::unique_ptr<ControlChannel> control;
        try {
            for (const DeviceSetup& setup : options.setups) {
                for (int copy = 0; copy < setup.count; ++copy) {
                    const DeviceId id = emulator.add_device(setup.described);
                    devices.push_back(id);
                    for (const Fault& fault : setup.faults)
                        emulator.add_fault(id, fault);
                    if (setup.open_refused)
                        emulator.set_open_refused(id, true);
                    for (uint8_t interface : setup.busy_interfaces)
                        emulator.set_interface_busy(id, interface, true);
                    // A negative value means no timed unplugging; 0 is a real delay.
                    if (setup.disconnect_after_ms >= 0)
                        emulator.disconnect_after(id,
                                                  static_cast<unsigned>(setup.disconnect_after_ms));
                }
            }
            if (!options.control.empty()) {
                // Takes the first setup as its device template, or a default one when there are no
                // devices at all, as after --none.
                control = std::make_unique<ControlChannel>(
                    emulator, devices,
                    options.setups.empty() ? DeviceSetup{} : options.setups.front());
                // Called before the command is spawned, and inside the try so that a failure here
                // ends the run before the command has started.
                control->listen(options.control);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "usbemu: %s\n", e.what());
            return 1; // the emulator's destructor removes the testbed
        }
        if (std::getenv("USBEMU_DEBUG"))
            std::fprintf(stderr, "usbemu: testbed %s, %zu devices\n",
                         emulator.testbed_directory().c_str(), devices.size());

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A blocked mask survives exec, so without this the command would start with SIGTERM and
        // the others blocked.
        posix_spawnattr_setsigmask(&attributes, &original);
        // Ignored signals survive exec too, for example SIGHUP under nohup. Resetting them lets
        // the forwarded signals have their default effect unless the command chooses otherwise.
        posix_spawnattr_setsigdefault(&attributes, &handled);
        // Without these flags the two settings above are stored but not applied.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t child = 0;
        // Looks the command up in PATH. The error comes back as the return value, not in errno,
        // which is why it goes to strerror directly.
        const int spawned = posix_spawnp(&child, options.command[0], nullptr, &attributes,
                                         options.command.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            std::fprintf(stderr, "usbemu: cannot start %s: %s\n", options.command[0],
                         std::strerror(spawned));
            exit_status = 127;
        } else {
            for (;;) {
                int sig = 0;
                sigwait(&handled, &sig);
                if (sig != SIGCHLD) {
                    // The process ID cannot have been reused: the child stays a zombie until the
                    // waitpid below collects it, and the loop ends right then.
                    kill(child, sig); // the command decides; we wait for it to end
                    continue;
                }
                int status = 0;
                // SIGCHLD also arrives when the child is merely stopped or continued. waitpid then
                // returns 0 and the loop waits on, where a blocking call would leave later signals
                // unforwarded.
                if (waitpid(child, &status, WNOHANG) == child) {
                    exit_status = exit_status_of(status);
                    break;
                }
            }
        }
        // The channel was built on the emulator, so it has to go first. The early return above
        // gets the same order because control is declared after emulator.
        control.reset();
    }
    return exit_status;
}
