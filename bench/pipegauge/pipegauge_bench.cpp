// SPDX-License-Identifier: GPL-3.0-or-later
// How fast pipegauge moves data through the emulator, against the ceiling of
// the emulator's link model and against the tools a user would pick instead:
//   build-*/bin/bench_pipegauge [seconds per measurement, default 3] [rounds, default 3]
// Every program measured (pipegauge, the Python peers, the plain C loops) runs
// as a child process against the emulator in this process, on the same devices
// in the same run. It re-starts itself with umockdev's preload library if that
// is missing. The peers need the Debian packages python3-usb1 and python3-usb
// (see bench/README.md).
// The link-model rate is set below the emulator's raw ceiling, so that the
// model, not the emulation, is what limits a good program.
#include "bench/pipegauge/asyncstream.h"
#include "bench/pipegauge/childrun.h"
#include "bench/pipegauge/preload.h"
#include "tests/usbemu/usbemu.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <libusb.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The ids are how a child process finds its device: it knows nothing of the emulator's objects and
// opens by vendor and product. The four products keep link-model and raw devices, and loopback and
// plain ones, apart, so a product must stay unique to its device.
constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kModelProduct = 0xbe01;
constexpr uint16_t kRawProduct = 0xbe02;
constexpr uint16_t kModelLoopProduct = 0xbe03;
constexpr uint16_t kRawLoopProduct = 0xbe04;
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;
constexpr uint64_t kModelRate = 40'000'000; // bytes per second, shared by both directions
constexpr uint32_t kModelLatency = 125;     // microseconds per transfer, a high-speed microframe
// Every program gets the same queue, pipegauge's default for 512-byte bulk,
// named on its command line too so that the comparison stays fair whatever
// the defaults become.
constexpr unsigned kTransferSize = 65536;
// 8 transfers of 65536 bytes keep up to 524288 bytes queued. The plain C loop takes this constant
// directly, while pipegauge and the Python peers get it as an argument.
constexpr unsigned kDepth = 8;
// Also the block size of the sync loop, which writes a whole block before it reads any of it back.
// The program labels in programs_for spell the size out as "4 KiB" and have to be changed along
// with it.
constexpr unsigned kFifo = 4096;                    // the loopback device's buffer
constexpr const char* kPython = "/usr/bin/python3"; // the Debian packages live there

// Describes a device with one configuration, one interface and one alternate setting that holds an
// OUT and an IN endpoint. With `loopback` the two are joined, so what is written to 0x01 comes
// back on 0x81; without it they are an independent sink and source. main passes a rate and latency
// of 0 for the raw devices, which have no link model.
usbemu::DeviceSpec bulk_device(uint16_t product, uint64_t rate, uint32_t latency, bool loopback) {
    usbemu::DeviceSpec device;
    device.vendor_id = kVendor;
    device.product_id = product;
    device.rate_bytes_per_second = rate;
    device.latency_microseconds = latency;
    device.fifo_capacity = kFifo;
    // The figures need only the emulator's transfer and byte counts, not the content of what was
    // written.
    device.record_writes = false;
    usbemu::EndpointSpec out;
    out.address = kOut;
    out.behaviour = loopback ? usbemu::Behaviour::Loopback : usbemu::Behaviour::Sink;
    // In a loopback each endpoint names the other, 0x01 pointing to 0x81 and back, so the two peer
    // settings have to change together. A sink or source has no partner and gets 0.
    out.peer = loopback ? kIn : 0;
    usbemu::EndpointSpec in;
    in.address = kIn;
    in.behaviour = loopback ? usbemu::Behaviour::Loopback : usbemu::Behaviour::Source;
    in.peer = loopback ? kOut : 0;
    usbemu::AltSettingSpec alt;
    alt.endpoints = {out, in};
    usbemu::InterfaceSpec interface;
    interface.alt_settings = {alt};
    usbemu::ConfigSpec config;
    config.interfaces = {interface};
    device.configs = {config};
    return device;
}

// An open device with interface 0 claimed, in this process.
struct Opened {
    // The handle stays null when the open fails, which is what the constructor tests before it
    // tries to claim.
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;

    // Ends the process on failure, so any Opened that exists holds a claimed interface and its
    // users need no check. In a child the exit code of 1 also makes run_child in the parent stop
    // the whole benchmark, rather than report a figure for a device that was never opened.
    explicit Opened(uint16_t product) {
        libusb_init(&context);
        handle = libusb_open_device_with_vid_pid(context, kVendor, product);
        if (!handle || libusb_claim_interface(handle, 0) != 0) {
            std::fprintf(stderr, "cannot open or claim the emulated device\n");
            std::exit(1);
        }
    }
    // The order matters: the interface is released through the handle, and the handle has to be
    // closed before the context it belongs to goes away.
    ~Opened() {
        libusb_release_interface(handle, 0);
        libusb_close(handle);
        libusb_exit(context);
    }
    // A copy would release, close and exit the same libusb objects a second time when it is
    // destroyed.
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

using benchsupport::Moved;

// What an engineer writes in ten minutes for a loopback board: write a block
// the device can hold, read it back, compare, repeat.
Moved sync_write_read_loop(uint16_t product, double seconds) {
    Opened device(product);
    // A full buffer's worth, so the write can complete before anything has been read back.
    std::vector<uint8_t> block(kFifo);
    // The fixed seed gives the same bytes in every run, so runs differ only in timing. The cast
    // below keeps the low 8 bits of each number.
    std::mt19937 random(1);
    for (uint8_t& byte : block)
        byte = static_cast<uint8_t>(random());
    std::vector<uint8_t> back(kFifo);
    Moved moved;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // The deadline is tested only between blocks, so a block once started is finished and counted.
    // The loop can therefore run a little past `seconds`, which is why the time is measured again
    // at the end instead of taken from the argument.
    while (Clock::now() < end) {
        int written = 0;
        if (libusb_bulk_transfer(device.handle, kOut, block.data(), int(block.size()), &written,
                                 1000) != 0)
            break;
        int got = 0;
        // An IN transfer may return fewer bytes than asked for, so the block is gathered piece by
        // piece: if the first read gives 512 bytes, the next asks for the remaining 3584 and
        // stores them at offset 512.
        while (got < int(back.size())) {
            int read = 0;
            if (libusb_bulk_transfer(device.handle, kIn, back.data() + got, int(back.size()) - got,
                                     &read, 1000) != 0) {
                std::fprintf(stderr, "the sync loop's read failed\n");
                std::exit(1);
            }
            got += read;
        }
        // Compared only once the whole block is back. The comparison lies inside the timed part,
        // so its cost is in this program's rate and CPU figures.
        if (back != block) {
            std::fprintf(stderr, "the sync loop read back other bytes\n");
            std::exit(1);
        }
        // Counts a block once although it crossed the link twice: 4096 bytes for 8192 transferred.
        // That makes the figure comparable with pipegauge's looped bytes and with a loop ceiling
        // of half the link rate.
        moved.bytes += block.size();
    }
    moved.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return moved;
}

// The plain asynchronous loop. Without the link model it is the emulator's
// ceiling for its direction.
Moved plain_async_loop(uint16_t product, uint8_t endpoint, double seconds) {
    // Has to outlive the stream, which frees its transfers before it returns; only then does the
    // destructor close the handle. The final `false` below selects ordinary heap buffers instead
    // of memory mapped through libusb.
    Opened device(product);
    return benchsupport::plain_async_stream(device.context, device.handle, endpoint,
                                            int(kTransferSize), kDepth, seconds, false);
}

// One measurement of one program.
struct Figures {
    // Millions of bytes per second; for a loop, bytes are counted once, when they have come back.
    double megabytes_per_second = 0;
    double cpu_seconds_per_gigabyte = 0;          // the program's own user+system time
    double emulator_cpu_seconds_per_gigabyte = 0; // this process: the emulator
    // Set only when the summary is that of a pipegauge loop. An empty value, unlike 0, tells main
    // to leave the latency column blank.
    std::optional<double> latency_median, latency_p99, latency_max; // ms, pipegauge loop
    // As the device counted them: a loop's reads come back short when they
    // drain the device's buffer.
    double bytes_per_read = 0;
};

// Runs a program as a child against the emulator: it inherits LD_PRELOAD and
// UMOCKDEV_DIR. Its CPU time comes from the rusage of the reaped child, the
// emulator's from this process's own.
Figures measure(const QString& program, const QStringList& arguments, double seconds,
                const usbemu::Emulator& emulator, usbemu::DeviceId device) {
    // The emulator's counts keep growing while several programs use the same device in turn, so
    // one run's share is the difference between before and after. That holds because run_child
    // returns only when the child has ended, so no two programs are measured at once.
    const uint64_t reads_before = emulator.transfer_count(device, kIn);
    const uint64_t read_bytes_before = emulator.byte_count(device, kIn);
    const benchsupport::ChildRun run = benchsupport::run_child(program, arguments, seconds);
    const QByteArray& last = run.last_line;
    double bytes = 0;
    double taken = 0;
    Figures figures;
    // Two output formats are told apart by the first character: pipegauge's JSON object, or the
    // plain "bytes seconds" line of the other programs. For example "120000000 3.000000" gives 40
    // MB/s and 0.12 GB, and with 0.06 s of child CPU that is 0.5 CPU s/GB.
    if (last.startsWith('{')) {
        const QJsonObject summary = QJsonDocument::fromJson(last).object();
        const bool loop = summary.value("direction").toString() == "loop";
        // A loop reports its amount under another key. A key that is absent reads as 0, which the
        // guards below turn into figures of 0 rather than a division by zero.
        bytes = summary.value(loop ? "looped_bytes" : "bytes").toDouble();
        taken = summary.value("seconds").toDouble();
        if (loop) {
            const QJsonObject latency = summary.value("latency_ms").toObject();
            figures.latency_median = latency.value("median").toDouble();
            figures.latency_p99 = latency.value("p99").toDouble();
            figures.latency_max = latency.value("max").toDouble();
        }
    } else {
        const QList<QByteArray> fields = last.split(' ');
        // value() gives an empty field when the line has too few, where indexing would run past
        // the end of the list; an empty field converts to 0.
        bytes = fields.value(0).toDouble();
        taken = fields.value(1).toDouble();
    }
    const double gigabytes = bytes / 1e9;
    figures.megabytes_per_second = taken > 0 ? bytes / taken / 1e6 : 0;
    figures.cpu_seconds_per_gigabyte = gigabytes > 0 ? run.child_cpu / gigabytes : 0;
    figures.emulator_cpu_seconds_per_gigabyte = gigabytes > 0 ? run.self_cpu / gigabytes : 0;
    // A write case makes no IN transfers, so bytes_per_read stays 0 and is printed as "-".
    const uint64_t reads = emulator.transfer_count(device, kIn) - reads_before;
    if (reads > 0)
        figures.bytes_per_read =
            double(emulator.byte_count(device, kIn) - read_bytes_before) / double(reads);
    return figures;
}

// Tries the real imports in the same interpreter that later runs the peers. A missing module gives
// a non-zero exit code, and a missing interpreter makes the wait fail, so both count as
// unavailable. The peers are used together or not at all.
bool python_peers_available() {
    QProcess process;
    process.start(kPython, {"-c", "import usb1, usb.core"});
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Pads with zeros to at least `digits`, not counting the prefix: hex(1, 2) is "0x01".
QString hex(unsigned value, int digits) {
    return QString("0x%1").arg(value, digits, 16, QChar('0'));
}

enum class Mode { Read, Write, Loop };

// These words are command-line arguments to pipegauge and the Python peers, not just labels, so
// they must stay as those programs expect them.
const char* mode_name(Mode mode) {
    return mode == Mode::Read ? "read" : mode == Mode::Write ? "write" : "loop";
}

struct Case {
    const char* label;
    // `device` is for reading the emulator's counters in this process, `product` is what the
    // children open. Both must mean the same device, or the bytes per read would be counted on one
    // that is idle.
    usbemu::DeviceId device;
    uint16_t product;
    Mode mode;
    double model_ceiling; // MB/s; 0: measured each round (raw read, write) or none (raw loop)
};

// `is_pipegauge` marks the one row that the verdict compares, `is_peer` the rows it is compared
// with. The C loops and the --no-verify run have neither and appear only in the table.
struct Program {
    std::string name;
    bool is_pipegauge = false;
    bool is_peer = false;
    QString path;
    QStringList arguments;
};

// Lists what competes in a case, pipegauge first; a loop adds the run without checking and the C
// sync loop, and the Python peers come last. main puts a ceiling program in front for the raw read
// and write cases.
std::vector<Program> programs_for(const Case& c, double seconds, bool with_peers) {
    const QString time = QString::number(seconds);
    const QString vid = hex(kVendor, 4);
    const QString pid = hex(c.product, 4);
    // The C loops live in this same binary. In the child this path still leads to the benchmark's
    // own program when it is executed, wherever that was started from.
    const QString self = "/proc/self/exe";
    // Decimal, because the --child branch of main reads it with atoi, which would stop at the "x"
    // of a hexadecimal number: 0xbe03 is passed as 48643.
    const QString product = QString::number(c.product);
    std::vector<Program> programs;
    // A loop is named by its OUT endpoint; the peers below are given both addresses in every mode.
    const QString endpoint = hex(c.mode == Mode::Read ? kIn : kOut, 2);
    programs.push_back({"pipegauge",
                        true,
                        false,
                        PIPEGAUGE_PATH,
                        {vid, pid, endpoint, mode_name(c.mode), "--time", time, "--json", "--size",
                         QString::number(kTransferSize), "--depth", QString::number(kDepth)}});
    if (c.mode == Mode::Loop) {
        programs.push_back(
            {"pipegauge --no-verify",
             false,
             false,
             PIPEGAUGE_PATH,
             {vid, pid, endpoint, "loop", "--no-verify", "--time", time, "--json", "--size",
              QString::number(kTransferSize), "--depth", QString::number(kDepth)}});
        // The "0" fills the endpoint's place, since the --child branch accepts only a full set of
        // arguments; the sync loop uses both endpoints and ignores it.
        programs.push_back({"C sync write+read 4 KiB",
                            false,
                            false,
                            self,
                            {"--child", "sync-loop", product, "0", time}});
    }
    if (with_peers) {
        // Both scripts receive this same positional list, so its order is an interface with them
        // and cannot be changed here alone.
        const QStringList peer_arguments = {vid,
                                            pid,
                                            hex(kOut, 2),
                                            hex(kIn, 2),
                                            mode_name(c.mode),
                                            time,
                                            QString::number(kTransferSize),
                                            QString::number(kDepth),
                                            QString::number(kFifo)};
        programs.push_back({"python3-usb1 async", false, true, kPython,
                            QStringList{BENCH_DIR "/peer_libusb1.py"} + peer_arguments});
        programs.push_back({c.mode == Mode::Loop ? "PyUSB sync 4 KiB" : "PyUSB sync", false, true,
                            kPython, QStringList{BENCH_DIR "/peer_pyusb.py"} + peer_arguments});
    }
    return programs;
}

} // namespace

// Plays two roles. Started with --child it runs one C loop against the emulator of its parent and
// prints the result; otherwise it sets up the emulator, measures each case round by round, and
// prints a table of medians with a verdict against the peers.
int main(int argc, char** argv) {
    // Comes before anything else because it may execute the program anew, which starts main from
    // the top. A child inherits LD_PRELOAD and passes straight through.
    benchsupport::ensure_preload(argv);
    // The six are the program name, --child, the kind of loop, product, endpoint and seconds. This
    // is handled before an emulator is created, as a child must use its parent's.
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0) {
        const auto product = static_cast<uint16_t>(std::atoi(argv[3]));
        const auto endpoint = static_cast<uint8_t>(std::atoi(argv[4]));
        const double child_seconds = std::atof(argv[5]);
        const Moved moved = std::strcmp(argv[2], "sync-loop") == 0
                                ? sync_write_read_loop(product, child_seconds)
                                : plain_async_loop(product, endpoint, child_seconds);
        // The last line of output is what measure splits at the space, so the format is fixed: the
        // byte count, one space, the seconds.
        std::printf("%llu %.6f\n", static_cast<unsigned long long>(moved.bytes), moved.seconds);
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // At least one round, because the code below takes the first and last run of each program
    // without checking that there is one.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    const bool with_peers = python_peers_available();
    usbemu::Emulator emulator;
    const usbemu::DeviceId model_device =
        emulator.add_device(bulk_device(kModelProduct, kModelRate, kModelLatency, false));
    const usbemu::DeviceId raw_device = emulator.add_device(bulk_device(kRawProduct, 0, 0, false));
    const usbemu::DeviceId model_loop_device =
        emulator.add_device(bulk_device(kModelLoopProduct, kModelRate, kModelLatency, true));
    const usbemu::DeviceId raw_loop_device =
        emulator.add_device(bulk_device(kRawLoopProduct, 0, 0, true));

    const double model = double(kModelRate) / 1e6;
    std::printf("pipegauge benchmark: bulk 512-byte packets, %u-byte transfers, %u in flight, "
                "%u-byte loopback buffer, %.1f s per measurement, median of %d rounds; the "
                "programs take turns within each round, so load on the shared machine falls on "
                "all of them\n",
                kTransferSize, kDepth, kFifo, seconds, rounds);
    std::printf("link model: %.0f MB/s shared by OUT and IN (high speed is half-duplex, so a "
                "loop's ceiling is %.0f MB/s each way), %u us per transfer\n",
                model, model / 2, kModelLatency);
    if (!with_peers)
        std::printf("the Python peers are left out: %s cannot import usb1 and usb.core "
                    "(apt-get install python3-usb1 python3-usb)\n",
                    kPython);
    std::printf("\n");

    // Without the link model the emulation's cost per transfer (umockdev's
    // socket round trips), not USB, is the limit, and it differs by direction:
    // each raw direction is compared with a plain C asynchronous loop in that
    // direction, measured in the same round.
    const Case cases[] = {
        {"read, link model", model_device, kModelProduct, Mode::Read, model},
        {"write, link model", model_device, kModelProduct, Mode::Write, model},
        {"loop, link model", model_loop_device, kModelLoopProduct, Mode::Loop, model / 2},
        {"read, raw", raw_device, kRawProduct, Mode::Read, 0},
        {"write, raw", raw_device, kRawProduct, Mode::Write, 0},
        {"loop, raw", raw_loop_device, kRawLoopProduct, Mode::Loop, 0},
    };
    std::printf("%-18s %-24s %9s %10s %9s %9s %22s %10s\n", "case", "program", "MB/s", "of ceiling",
                "CPU s/GB", "emu s/GB", "latency ms med/p99/max", "B per read");
    for (const Case& c : cases) {
        std::vector<Program> programs = programs_for(c, seconds, with_peers);
        // Only the raw read and write cases have their ceiling measured. A raw loop also has a
        // model_ceiling of 0, but no ceiling at all.
        const bool measured_ceiling = c.model_ceiling == 0 && c.mode != Mode::Loop;
        // Placed in front so that it is always index 0, where the ceiling of the round is looked
        // up. It also shifts pipegauge to index 1 in these cases.
        if (measured_ceiling)
            programs.insert(programs.begin(), {"ceiling: C async",
                                               false,
                                               false,
                                               "/proc/self/exe",
                                               {"--child", "async", QString::number(c.product),
                                                QString::number(c.mode == Mode::Read ? kIn : kOut),
                                                QString::number(seconds)}});
        // Indexed by program, then by round; `of_ceiling` likewise, but it stays empty for a case
        // without a ceiling.
        std::vector<std::vector<Figures>> figures(programs.size());
        std::vector<std::vector<double>> of_ceiling(programs.size());
        for (int round = 0; round < rounds; ++round) {
            // Rotate the order so that no program always follows the same one.
            for (size_t turn = 0; turn < programs.size(); ++turn) {
                // With three programs, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Results are
                // filed under the program's index, not its turn, so the rotation does not mix
                // them.
                const size_t index = (turn + size_t(round)) % programs.size();
                figures[index].push_back(measure(programs[index].path, programs[index].arguments,
                                                 seconds, emulator, c.device));
            }
            // Can be read only after all turns of the round, as rotation may run the ceiling
            // program last. Dividing by the ceiling of the same round lets a slowdown that hits
            // the whole round largely cancel out.
            const double ceiling =
                measured_ceiling ? figures[0].back().megabytes_per_second : c.model_ceiling;
            for (size_t index = 0; index < programs.size(); ++index)
                if (ceiling > 0)
                    of_ceiling[index].push_back(100 * figures[index].back().megabytes_per_second /
                                                ceiling);
        }
        // The median of one field over a program's rounds. For an even number of rounds, median
        // takes the upper of the middle two values: with four it is the third smallest.
        auto pick = [](const std::vector<Figures>& runs, auto field) {
            std::vector<double> values;
            for (const Figures& run : runs)
                values.push_back(field(run));
            return benchsupport::median(values);
        };
        // Kept beyond the printing loop because the verdict needs the figures of all programs at
        // once.
        std::vector<double> rates(programs.size()), cpus(programs.size());
        for (size_t index = 0; index < programs.size(); ++index) {
            const auto& runs = figures[index];
            rates[index] = pick(runs, [](const Figures& f) { return f.megabytes_per_second; });
            cpus[index] = pick(runs, [](const Figures& f) { return f.cpu_seconds_per_gigabyte; });
            const double emu =
                pick(runs, [](const Figures& f) { return f.emulator_cpu_seconds_per_gigabyte; });
            // The median of the per-round percentages, which can differ from the ratio of the
            // medians: rates of 10, 20, 30 against ceilings of 10, 40, 50 give 100, 50 and 60 %,
            // so 60 % is shown, not 20/40.
            const std::string share =
                of_ceiling[index].empty()
                    ? std::string("-")
                    : QString::asprintf("%.1f %%", benchsupport::median(of_ceiling[index]))
                          .toStdString();
            std::string latency;
            // The first run speaks for all of them, since a program has the same arguments in
            // every round; the dereferences below rely on that.
            if (runs.front().latency_median)
                latency = QString::asprintf(
                              "%.2f/%.2f/%.1f",
                              pick(runs, [](const Figures& f) { return *f.latency_median; }),
                              pick(runs, [](const Figures& f) { return *f.latency_p99; }),
                              pick(runs, [](const Figures& f) { return *f.latency_max; }))
                              .toStdString();
            const double per_read = pick(runs, [](const Figures& f) { return f.bytes_per_read; });
            const std::string reads =
                per_read > 0 ? QString::number(per_read, 'f', 0).toStdString() : "-";
            std::printf("%-18s %-24s %9.2f %10s %9.2f %9.2f %22s %10s\n", index == 0 ? c.label : "",
                        programs[index].name.c_str(), rates[index], share.c_str(), cpus[index], emu,
                        latency.c_str(), reads.c_str());
        }
        // The verdict against the peers, in figures; nothing here passes or fails.
        size_t gauge = 0, best_rate = programs.size(), least_cpu = programs.size();
        // programs.size() stands for "no peer found yet". The fastest and the thriftiest peer are
        // chosen separately and may be different programs; on a tie the earlier one stays.
        for (size_t index = 0; index < programs.size(); ++index) {
            if (programs[index].is_pipegauge)
                gauge = index;
            if (!programs[index].is_peer)
                continue;
            if (best_rate == programs.size() || rates[index] > rates[best_rate])
                best_rate = index;
            if (least_cpu == programs.size() || cpus[index] < cpus[least_cpu])
                least_cpu = index;
        }
        // One test is enough, as the first peer met sets both indexes; without peers there is no
        // verdict. 36 MB/s against 30 is printed as 120.0 %, and 0.5 CPU s/GB against 2.0 as 25 %,
        // so for CPU a lower figure is better.
        if (best_rate < programs.size())
            std::printf("%-18s pipegauge: %.1f %% of the fastest peer's rate (%s), %.0f %% of "
                        "the thriftiest peer's CPU per GB (%s)\n",
                        "", 100 * rates[gauge] / rates[best_rate], programs[best_rate].name.c_str(),
                        100 * cpus[gauge] / cpus[least_cpu], programs[least_cpu].name.c_str());
        // Output to a pipe or file is held back in a buffer; this shows each case when it is done
        // instead of after the long runs that follow.
        std::fflush(stdout);
    }
    std::printf(
        "\nceiling: the link model's rate (a loop: half of it each way), or without the model "
        "a plain C asynchronous loop in the same direction and round; a raw loop has none. "
        "Raw figures are bounded by the emulation's cost per transfer, not by USB.\n"
        "loop MB/s: bytes that came back (and, where checked, matched) per second. CPU s/GB: the "
        "program's own user+system time, start-up included, per GB moved (loop: looped); "
        "emu s/GB: the emulator in this process. Under emulation every transfer is several "
        "ioctls that umockdev forwards over a socket to the emulator, and its preload library "
        "sleeps in each one; those round trips, not libusb's polling, are most of both "
        "figures.\nlatency: pipegauge's, from the completion of the write that carried a byte to "
        "the completion of the read that returned it, weighted by bytes. B per read: bytes per IN "
        "transfer as the device counted them (a loop's read ends short when it empties the "
        "device's buffer, so fewer bytes per read mean more transfers, each paying the "
        "emulation's cost).\n");
    return 0;
}
