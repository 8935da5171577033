// How fast pipegauge moves data through the emulator, against the ceiling of
// the emulator's link model and the simple ways of doing the same:
//   build-*/bin/bench_pipegauge [seconds per measurement, default 3] [rounds, default 3]
// Every program measured (pipegauge, the plain loops) runs as a child process
// against the emulator in this process.
// It re-starts itself with umockdev's preload library if that is missing.
// The link-model rate is set below the emulator's raw ceiling, so that the
// model, not the emulation, is what limits a good program.
#include "tests/usbemu/usbemu.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <libusb.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kModelProduct = 0xbe01;
constexpr uint16_t kRawProduct = 0xbe02;
constexpr uint64_t kModelRate = 40'000'000; // bytes per second
constexpr unsigned kTransferSize = 65536;   // pipegauge's default for 512-byte bulk
constexpr unsigned kDepth = 8;              // pipegauge's default

usbemu::DeviceSpec sink_source_device(uint16_t product, uint64_t rate) {
    usbemu::DeviceSpec device;
    device.vendor_id = kVendor;
    device.product_id = product;
    device.rate_bytes_per_second = rate;
    device.record_writes = false;
    usbemu::EndpointSpec sink;
    sink.address = 0x01;
    sink.behaviour = usbemu::Behaviour::Sink;
    usbemu::EndpointSpec source;
    source.address = 0x81;
    source.behaviour = usbemu::Behaviour::Source;
    usbemu::AltSettingSpec alt;
    alt.endpoints = {sink, source};
    usbemu::InterfaceSpec interface;
    interface.alt_settings = {alt};
    usbemu::ConfigSpec config;
    config.interfaces = {interface};
    device.configs = {config};
    return device;
}

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An open device with interface 0 claimed, in this process.
struct Opened {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;

    explicit Opened(uint16_t product) {
        libusb_init(&context);
        handle = libusb_open_device_with_vid_pid(context, kVendor, product);
        if (!handle || libusb_claim_interface(handle, 0) != 0) {
            std::fprintf(stderr, "cannot open or claim the emulated device\n");
            std::exit(1);
        }
    }
    ~Opened() {
        libusb_release_interface(handle, 0);
        libusb_close(handle);
        libusb_exit(context);
    }
};

// What a first attempt looks like: one synchronous 512-byte transfer at a time.
double naive_sync_loop(uint16_t product, uint8_t endpoint, double seconds) {
    Opened device(product);
    std::vector<uint8_t> buffer(512, 0x5a);
    uint64_t bytes = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        int moved = 0;
        if (libusb_bulk_transfer(device.handle, endpoint, buffer.data(), int(buffer.size()), &moved,
                                 1000) != 0)
            break;
        bytes += uint64_t(moved);
    }
    return double(bytes) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

// The plain asynchronous loop: `depth` transfers, each resubmitted from its
// callback, nothing else.
struct AsyncLoop {
    uint64_t bytes = 0;
    int in_flight = 0;
    bool stopping = false;

    static void LIBUSB_CALL done(libusb_transfer* transfer) {
        auto* loop = static_cast<AsyncLoop*>(transfer->user_data);
        loop->bytes += uint64_t(transfer->actual_length);
        if (loop->stopping || transfer->status != LIBUSB_TRANSFER_COMPLETED ||
            libusb_submit_transfer(transfer) != 0)
            --loop->in_flight;
    }
};

double plain_async_loop(uint16_t product, uint8_t endpoint, double seconds) {
    Opened device(product);
    AsyncLoop loop;
    std::vector<std::vector<uint8_t>> buffers(kDepth, std::vector<uint8_t>(kTransferSize, 0x5a));
    std::vector<libusb_transfer*> transfers;
    const auto start = Clock::now();
    for (auto& buffer : buffers) {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, device.handle, endpoint, buffer.data(),
                                  int(buffer.size()), &AsyncLoop::done, &loop, 0);
        if (libusb_submit_transfer(transfer) == 0)
            ++loop.in_flight;
        transfers.push_back(transfer);
    }
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && loop.in_flight > 0) {
        timeval timeout{0, 50'000};
        libusb_handle_events_timeout_completed(device.context, &timeout, nullptr);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t bytes = loop.bytes;
    loop.stopping = true;
    for (libusb_transfer* transfer : transfers)
        libusb_cancel_transfer(transfer);
    while (loop.in_flight > 0) {
        timeval timeout{0, 50'000};
        libusb_handle_events_timeout_completed(device.context, &timeout, nullptr);
    }
    for (libusb_transfer* transfer : transfers)
        libusb_free_transfer(transfer);
    return double(bytes) / elapsed / 1e6;
}

struct GaugeFigures {
    double megabytes_per_second = 0;
    double cpu_seconds_per_gigabyte = 0;
    double emulator_cpu_seconds_per_gigabyte = 0;
};

GaugeFigures run_pipegauge(uint16_t product, uint8_t endpoint, const char* direction,
                           double seconds) {
    QProcess process;
    const double child_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const double self_cpu_before = cpu_seconds(RUSAGE_SELF);
    process.start(PIPEGAUGE_PATH,
                  {QString::asprintf("0x%04x", kVendor), QString::asprintf("0x%04x", product),
                   QString::asprintf("0x%02x", endpoint), direction, "--time",
                   QString::number(seconds), "--json"});
    if (!process.waitForFinished(int(seconds * 1000) + 20000) || process.exitCode() != 0) {
        std::fprintf(stderr, "pipegauge failed:\n%s%s\n",
                     process.readAllStandardOutput().constData(),
                     process.readAllStandardError().constData());
        std::exit(1);
    }
    const double child_cpu = cpu_seconds(RUSAGE_CHILDREN) - child_cpu_before;
    const double self_cpu = cpu_seconds(RUSAGE_SELF) - self_cpu_before;
    const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
    const QJsonObject summary = QJsonDocument::fromJson(lines.last()).object();
    GaugeFigures figures;
    figures.megabytes_per_second = summary.value("average_mb_per_s").toDouble();
    const double gigabytes = summary.value("bytes").toDouble() / 1e9;
    figures.cpu_seconds_per_gigabyte = gigabytes > 0 ? child_cpu / gigabytes : 0;
    figures.emulator_cpu_seconds_per_gigabyte = gigabytes > 0 ? self_cpu / gigabytes : 0;
    return figures;
}

// The loops run in a child process, as pipegauge does: a process of its own
// talks to the emulator differently from a thread beside it.
double run_loop_in_child(const char* self, const char* loop, uint16_t product, uint8_t endpoint,
                         double seconds) {
    QProcess process;
    process.start(self, {"--loop", loop, QString::number(product), QString::number(endpoint),
                         QString::number(seconds)});
    if (!process.waitForFinished(int(seconds * 1000) + 30000) || process.exitCode() != 0) {
        std::fprintf(stderr, "the %s loop failed: %s\n", loop,
                     process.readAllStandardError().constData());
        std::exit(1);
    }
    return process.readAllStandardOutput().trimmed().toDouble();
}

void ensure_preload(char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload"))
        return;
    std::string value = "libumockdev-preload.so.0";
    if (preload && *preload)
        value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    // The umockdev socket path must stay short.
    setenv("TMPDIR", "/tmp", 1);
    execv("/proc/self/exe", argv);
    std::perror("cannot restart with the preload library");
    std::exit(1);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    ensure_preload(argv);
    if (argc == 6 && std::strcmp(argv[1], "--loop") == 0) {
        const auto product = static_cast<uint16_t>(std::atoi(argv[3]));
        const auto endpoint = static_cast<uint8_t>(std::atoi(argv[4]));
        const double loop_seconds = std::atof(argv[5]);
        const double rate = std::strcmp(argv[2], "naive") == 0
                                ? naive_sync_loop(product, endpoint, loop_seconds)
                                : plain_async_loop(product, endpoint, loop_seconds);
        std::printf("%.3f\n", rate);
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    usbemu::Emulator emulator;
    emulator.add_device(sink_source_device(kModelProduct, kModelRate));
    emulator.add_device(sink_source_device(kRawProduct, 0));

    const double model = double(kModelRate) / 1e6;
    std::vector<double> raws;
    for (int round = 0; round < rounds; ++round)
        raws.push_back(run_loop_in_child("/proc/self/exe", "async", kRawProduct, 0x81, seconds));
    const double raw = median(raws);
    std::printf("pipegauge benchmark: bulk 512-byte packets, %u-byte transfers, %u in flight, "
                "%.1f s per measurement, median of %d rounds (the machine is shared, so the "
                "rounds interleave the programs)\n",
                kTransferSize, kDepth, seconds, rounds);
    std::printf("emulator ceiling: link model %.2f MB/s; raw, no model (plain async read) "
                "%.2f MB/s\n\n",
                model, raw);
    std::printf("%-11s %12s %12s %12s %12s %10s %10s %14s %14s\n", "case", "pipegauge", "async",
                "naive sync", "pg/ceiling", "pg/async", "naive/pg", "pg CPU s/GB", "emu CPU s/GB");
    struct Case {
        const char* label;
        uint16_t product;
        uint8_t endpoint;
        const char* direction;
        double ceiling;
    };
    // Without the link model the emulation itself is the limit; its ceiling is
    // then the raw figure above.
    const Case cases[] = {{"read", kModelProduct, 0x81, "read", model},
                          {"write", kModelProduct, 0x01, "write", model},
                          {"read, raw", kRawProduct, 0x81, "read", raw},
                          {"write, raw", kRawProduct, 0x01, "write", raw}};
    for (const Case& c : cases) {
        std::vector<double> gauges, asyncs, naives, cpus, emu_cpus;
        for (int round = 0; round < rounds; ++round) {
            const GaugeFigures gauge = run_pipegauge(c.product, c.endpoint, c.direction, seconds);
            gauges.push_back(gauge.megabytes_per_second);
            cpus.push_back(gauge.cpu_seconds_per_gigabyte);
            emu_cpus.push_back(gauge.emulator_cpu_seconds_per_gigabyte);
            asyncs.push_back(
                run_loop_in_child("/proc/self/exe", "async", c.product, c.endpoint, seconds));
            naives.push_back(
                run_loop_in_child("/proc/self/exe", "naive", c.product, c.endpoint, seconds));
        }
        const double gauge = median(gauges), async = median(asyncs), naive = median(naives);
        std::printf("%-11s %7.2f MB/s %7.2f MB/s %7.2f MB/s %11.1f%% %9.1f%% %9.1f%% %14.2f "
                    "%14.2f\n",
                    c.label, gauge, async, naive, 100 * gauge / c.ceiling, 100 * gauge / async,
                    100 * naive / gauge, median(cpus), median(emu_cpus));
    }
    std::printf("\npg CPU: pipegauge's own user+system time; under emulation libusb polls the "
                "device node without pause, so this is mostly polling. emu CPU: the emulator "
                "in this process.\n");
    return 0;
}
