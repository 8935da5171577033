// SPDX-License-Identifier: GPL-3.0-or-later
// What checking every byte of a loop costs pipegauge in CPU: `loop` against
// `loop --no-verify` on the same emulated loopback board (no link model, so the
// program runs as fast as the emulation lets it), taking turns within each
// round, as CPU seconds per looped GB of the reaped child:
//   build-*/bin/bench_verifycost [seconds, default 3] [rounds, default 7] [pipegauge ...]
// With several pipegauge programs (say, one built before a change and one
// after) each is measured in the same rounds. It re-starts itself with
// umockdev's preload library if that is missing.
#include "bench/pipegauge/childrun.h"
#include "bench/pipegauge/preload.h"
#include "tests/usbemu/usbemu.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct = 0xbe05;

usbemu::DeviceSpec loop_device() {
    usbemu::DeviceSpec device = usbemu::DeviceSpec::default_loopback();
    device.vendor_id = kVendor;
    device.product_id = kProduct;
    device.record_writes = false;
    return device;
}

struct Figures {
    double cpu_per_gigabyte = 0;
    double megabytes_per_second = 0;
};

Figures run_loop(const QString& program, bool verify, double seconds) {
    QStringList arguments = {QString::asprintf("0x%04x", kVendor),
                             QString::asprintf("0x%04x", kProduct), "0x01", "loop", "--time",
                             QString::number(seconds), "--json",
                             // The queue the figures in docs/pipegauge-design.md
                             // were taken with, whatever the defaults are.
                             "--size", "65536", "--depth", "8"};
    if (!verify)
        arguments << "--no-verify";
    const benchsupport::ChildRun run = benchsupport::run_child(program, arguments, seconds);
    const QJsonObject summary = QJsonDocument::fromJson(run.last_line).object();
    const double bytes = summary.value("looped_bytes").toDouble();
    const double taken = summary.value("seconds").toDouble();
    Figures figures;
    figures.cpu_per_gigabyte = bytes > 0 ? run.child_cpu / (bytes / 1e9) : 0;
    figures.megabytes_per_second = taken > 0 ? bytes / taken / 1e6 : 0;
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    benchsupport::ensure_preload(argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::vector<QString> programs;
    for (int i = 3; i < argc; ++i)
        programs.emplace_back(argv[i]);
    if (programs.empty())
        programs.emplace_back(PIPEGAUGE_PATH);

    usbemu::Emulator emulator;
    emulator.add_device(loop_device());

    // Per program: the verified and unverified runs of every round.
    struct Runs {
        std::vector<double> verified_cpu, unverified_cpu, added_cpu, verified_rate, unverified_rate;
    };
    std::vector<Runs> runs(programs.size());
    const size_t turns = programs.size() * 2;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Figures> figures(turns);
        for (size_t turn = 0; turn < turns; ++turn) {
            // Rotate the order so that no run always follows the same one.
            const size_t index = (turn + size_t(round)) % turns;
            figures[index] = run_loop(programs[index / 2], index % 2 == 0, seconds);
        }
        for (size_t p = 0; p < programs.size(); ++p) {
            const Figures& verified = figures[2 * p];
            const Figures& unverified = figures[2 * p + 1];
            runs[p].verified_cpu.push_back(verified.cpu_per_gigabyte);
            runs[p].unverified_cpu.push_back(unverified.cpu_per_gigabyte);
            runs[p].added_cpu.push_back(verified.cpu_per_gigabyte - unverified.cpu_per_gigabyte);
            runs[p].verified_rate.push_back(verified.megabytes_per_second);
            runs[p].unverified_rate.push_back(unverified.megabytes_per_second);
        }
        std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }

    std::printf("pipegauge loop on the emulated default loopback board (no link model), %.1f s "
                "per run, median of %d interleaved rounds\n",
                seconds, rounds);
    std::printf("%-40s %12s %12s %14s %10s %10s\n", "program", "CPU s/GB", "--no-verify",
                "added by check", "MB/s", "--no-v MB/s");
    for (size_t p = 0; p < programs.size(); ++p)
        std::printf("%-40s %12.3f %12.3f %14.3f %10.2f %10.2f\n", qPrintable(programs[p]),
                    benchsupport::median(runs[p].verified_cpu),
                    benchsupport::median(runs[p].unverified_cpu),
                    benchsupport::median(runs[p].added_cpu),
                    benchsupport::median(runs[p].verified_rate),
                    benchsupport::median(runs[p].unverified_rate));
    if (programs.size() > 1) {
        const double first = benchsupport::median(runs[0].added_cpu);
        for (size_t p = 1; p < programs.size(); ++p)
            std::printf("CPU added by the check, %s against %s: %.2f\n", qPrintable(programs[p]),
                        qPrintable(programs[0]), benchsupport::median(runs[p].added_cpu) / first);
    }
    std::printf("CPU s/GB: the child's user+system time, start-up included, per looped GB; "
                "\"added by check\" is the median over rounds of verified minus unverified in the "
                "same round. Most of both figures is the emulation's socket round trips per "
                "transfer, which the check does not change.\n");
    return 0;
}
