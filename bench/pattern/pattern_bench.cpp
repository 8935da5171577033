// SPDX-License-Identifier: GPL-3.0-or-later
// How fast each of pipegauge's data patterns is filled (as a write does) and
// checked (as a verified read or a loop does), beside memcpy and memcmp over
// the same buffers in the same run:
//   build-*/bin/bench_pattern [MiB per measurement, default 256] [rounds, default 7]
// The buffers are pipegauge's default queue, 8 transfers of 64 KiB, so they
// stay in the cache as a run's do. Every measurement of a round takes its turn
// in a rotating order; the figures are medians over the rounds, and the ratios
// are taken within each round before the median.
#include "pipegauge/engine/streampattern.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using pipegauge::PatternKind;
using pipegauge::StreamPattern;

constexpr size_t kTransfer = 65536;
constexpr size_t kDepth = 8;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Keep results alive so that the compiler cannot drop the work behind them.
volatile int g_sink = 0;
volatile size_t g_failed_checks = 0;

} // namespace

int main(int argc, char** argv) {
    const size_t mebibytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const size_t transfers = mebibytes * 1024 * 1024 / kTransfer;

    // The buffers the patterns fill and check, and a source and a copy for
    // memcpy and memcmp of the same size.
    std::vector<std::vector<uint8_t>> buffers(kDepth, std::vector<uint8_t>(kTransfer));
    std::vector<std::vector<uint8_t>> copies(kDepth, std::vector<uint8_t>(kTransfer));

    const StreamPattern counter(PatternKind::Counter, kTransfer);
    const StreamPattern mod63(PatternKind::Mod63, kTransfer, 0, 512);
    const StreamPattern random(PatternKind::Random, kTransfer, 0x2545f491);

    struct Measurement {
        std::string name;
        std::function<void(size_t)> step; // one transfer, the n-th of the run
        std::vector<double> rates;        // GB/s, one per round
    };
    // Buffer i always holds the stream at offset i * kTransfer, so that a
    // check reads what its pattern's fill wrote just before it.
    std::vector<Measurement> measurements;
    const auto add_pattern = [&](const char* name, const StreamPattern& pattern) {
        measurements.push_back({std::string(name) + " fill",
                                [&pattern, &buffers](size_t n) {
                                    pattern.fill(buffers[n % kDepth].data(), kTransfer,
                                                 uint64_t(n % kDepth) * kTransfer);
                                },
                                {}});
        measurements.push_back(
            {std::string(name) + " check",
             [&pattern, &buffers](size_t n) {
                 if (pattern.first_mismatch(buffers[n % kDepth].data(), kTransfer,
                                            uint64_t(n % kDepth) * kTransfer) >= 0)
                     g_failed_checks = g_failed_checks + 1;
             },
             {}});
    };
    measurements.push_back({"memcpy",
                            [&](size_t n) {
                                std::memcpy(copies[n % kDepth].data(), buffers[n % kDepth].data(),
                                            kTransfer);
                            },
                            {}});
    measurements.push_back({"memcmp",
                            [&](size_t n) {
                                g_sink =
                                    g_sink + std::memcmp(copies[n % kDepth].data(),
                                                         buffers[n % kDepth].data(), kTransfer);
                            },
                            {}});
    add_pattern("counter", counter);
    add_pattern("mod63", mod63);
    add_pattern("random", random);

    const auto run = [&](Measurement& measurement) {
        const auto start = Clock::now();
        for (size_t n = 0; n < transfers; ++n)
            measurement.step(n);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        measurement.rates.push_back(double(transfers * kTransfer) / seconds / 1e9);
    };
    // A round is memcpy then memcmp, and each pattern's fill then its check,
    // the pairs in an order rotated from round to round.
    const size_t pairs = measurements.size() / 2;
    std::vector<std::vector<double>> fill_ratios(pairs), check_ratios(pairs);
    for (int round = 0; round < rounds; ++round) {
        for (size_t turn = 0; turn < pairs; ++turn) {
            const size_t pair = (turn + size_t(round)) % pairs;
            run(measurements[2 * pair]);
            run(measurements[2 * pair + 1]);
        }
        for (size_t pair = 1; pair < pairs; ++pair) {
            fill_ratios[pair].push_back(measurements[2 * pair].rates.back() /
                                        measurements[0].rates.back());
            check_ratios[pair].push_back(measurements[2 * pair + 1].rates.back() /
                                         measurements[1].rates.back());
        }
    }

    std::printf("pattern fill and check against memcpy and memcmp: %zu transfers of %zu bytes "
                "(%zu MiB) per measurement over %zu buffers, median of %d rounds\n",
                transfers, kTransfer, mebibytes, kDepth, rounds);
    std::printf("%-10s %12s %12s %14s %14s\n", "", "fill GB/s", "check GB/s", "fill/memcpy",
                "check/memcmp");
    std::printf("%-10s %12.2f %12.2f %14s %14s\n", "memcpy/cmp", median(measurements[0].rates),
                median(measurements[1].rates), "1", "1");
    for (size_t pair = 1; pair < pairs; ++pair) {
        std::string name = measurements[2 * pair].name;
        name.resize(name.size() - std::strlen(" fill"));
        std::printf("%-10s %12.2f %12.2f %14.2f %14.2f\n", name.c_str(),
                    median(measurements[2 * pair].rates), median(measurements[2 * pair + 1].rates),
                    median(fill_ratios[pair]), median(check_ratios[pair]));
    }
    // A check that finds a mismatch stops early, and its rate would mean nothing.
    std::printf("checks that found a mismatch: %zu (must be 0)\n", size_t(g_failed_checks));
    return 0;
}
