// SPDX-License-Identifier: GPL-3.0-or-later
// What every test of pipegauge against emulated devices shares: the test
// boards, running the unmodified program as the window runs it (an
// unmodified child process against devices emulated by the test process;
// the child gets umockdev's preload library and inherits UMOCKDEV_DIR, so
// its libusb sees our devices), and reading what it printed.
#pragma once

#include "pipegauge/check/checkcatalogue.h"
#include "pipegauge/check/checkrequests.h"
#include "pipegauge/engine/streampattern.h"
#include "pipegauge/run/onewayrun.h"
#include "pipegauge/run/reconnect.h"
#include "pipegauge/run/runsetup.h"
#include "tests/pipegauge/svgcheck.h"
#include "tests/usbemu/usbemu.h"
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <csignal>
#include <functional>
#include <map>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <csignal>
#include <functional>
#include <map>

Q_DECLARE_METATYPE(std::function<void(usbemu::Emulator&, usbemu::DeviceId)>)
Q_DECLARE_METATYPE(usbemu::DeviceSpec)
Q_DECLARE_METATYPE(usbemu::Fault)
Q_DECLARE_METATYPE(std::vector<usbemu::Fault>)
Q_DECLARE_METATYPE(std::function<void(usbemu::DeviceSpec&)>)
Q_DECLARE_METATYPE(std::vector<usbemu::ByteEdit>)
Q_DECLARE_METATYPE(usbemu::Speed)
Q_DECLARE_METATYPE(usb::UsbStack)

namespace emulatedgauge {

using namespace usbemu;

constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct = 0x7a11;

inline EndpointSpec endpoint(uint8_t address, TransferType type, uint16_t max_packet,
                             Behaviour behaviour, uint8_t peer = 0) {
    EndpointSpec described;
    described.address = address;
    described.type = type;
    described.max_packet_size = max_packet;
    described.interval = type == TransferType::Bulk ? 0 : 1;
    described.behaviour = behaviour;
    described.peer = peer;
    return described;
}

// Configuration 1: interface 0 with bulk sink 0x01, bulk source 0x81, a bulk
// loopback pair 0x02/0x82 and interrupt 0x03/0x83; interface 1 whose setting 1
// has isochronous 0x04/0x84 (setting 0 has none, as on real devices).
// Configuration 2: a bulk source 0x85 found only there.
inline DeviceSpec gauge_device() {
    DeviceSpec device;
    device.vendor_id = kVendor;
    device.product_id = kProduct;
    device.product = "pipegauge test device";
    device.record_writes = false;

    AltSettingSpec bulk;
    bulk.endpoints = {
        endpoint(0x01, TransferType::Bulk, 512, Behaviour::Sink),
        endpoint(0x81, TransferType::Bulk, 512, Behaviour::Source),
        endpoint(0x02, TransferType::Bulk, 512, Behaviour::Loopback, 0x82),
        endpoint(0x82, TransferType::Bulk, 512, Behaviour::Loopback, 0x02),
        endpoint(0x03, TransferType::Interrupt, 64, Behaviour::Sink),
        endpoint(0x83, TransferType::Interrupt, 64, Behaviour::Source),
    };
    InterfaceSpec first;
    first.number = 0;
    first.alt_settings = {bulk};

    AltSettingSpec idle;
    idle.number = 0;
    AltSettingSpec streaming;
    streaming.number = 1;
    streaming.endpoints = {
        endpoint(0x04, TransferType::Isochronous, 1024, Behaviour::Sink),
        endpoint(0x84, TransferType::Isochronous, 1024, Behaviour::Source),
    };
    InterfaceSpec second;
    second.number = 1;
    second.alt_settings = {idle, streaming};

    ConfigSpec one;
    one.value = 1;
    one.interfaces = {first, second};

    AltSettingSpec other;
    other.endpoints = {endpoint(0x85, TransferType::Bulk, 512, Behaviour::Source)};
    InterfaceSpec only;
    only.alt_settings = {other};
    ConfigSpec two;
    two.value = 2;
    two.interfaces = {only};

    device.configs = {one, two};
    return device;
}

// The default loopback board under this test's IDs: bulk OUT 0x01 looped to
// bulk IN 0x81 through a FIFO of `fifo` bytes.
inline DeviceSpec loop_device(size_t fifo = 4096) {
    DeviceSpec device = DeviceSpec::default_loopback();
    device.vendor_id = kVendor;
    device.product_id = kProduct;
    device.fifo_capacity = fifo;
    return device;
}

// What a one-way run that stops on the watch says of a loopback device,
// after the first half of its line; %1: the loop's OUT endpoint.
inline const QString kLoopbackNote =
    QStringLiteral("a loopback device holds what it takes until it is read back; `pipegauge "
                   "0x1209 0x7a11 %1 loop` measures it, or a source/sink firmware measures one "
                   "way");

// A loopback whose every transfer is 20 ms late: with reads cut to 100 bytes
// (a fault the test adds) it returns about 40 KB/s, a little at a time.
inline DeviceSpec trickling_loop_device() {
    DeviceSpec device = loop_device();
    device.latency_microseconds = 20000;
    return device;
}

// The stream a loop with --seed 42 sends.
inline uint8_t random_byte(uint64_t offset) {
    return pipegauge::StreamPattern(pipegauge::PatternKind::Random, 1, 42).expected(offset);
}

// A loopback board whose loop is an interrupt pair, 0x03 to 0x83, 64-byte
// packets: where latency matters most.
inline DeviceSpec interrupt_loop_device() {
    DeviceSpec device = loop_device();
    AltSettingSpec setting;
    setting.endpoints = {
        endpoint(0x03, TransferType::Interrupt, 64, Behaviour::Loopback, 0x83),
        endpoint(0x83, TransferType::Interrupt, 64, Behaviour::Loopback, 0x03),
    };
    device.configs.front().interfaces.front().alt_settings = {setting};
    return device;
}

inline uint64_t json_count(const QJsonObject& object, const char* key) {
    return static_cast<uint64_t>(object.value(key).toDouble(-1));
}

struct Run {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
    qint64 milliseconds = 0;

    // The first line, for --json runs: the run's start event.
    QJsonObject start() const { return QJsonDocument::fromJson(out.split('\n').first()).object(); }
    QJsonObject summary() const {
        const QList<QByteArray> lines = out.trimmed().split('\n');
        const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
        return last.value("event").toString() == "summary" ? last : QJsonObject();
    }
    QString diagnostics() const {
        return QString("exit %1\nstdout:\n%2\nstderr:\n%3")
            .arg(exit_code)
            .arg(QString::fromUtf8(out), QString::fromUtf8(err));
    }
};

inline QStringList gauge_args(uint8_t endpoint, const QString& direction, const QStringList& extra,
                              uint16_t vendor = kVendor) {
    return QStringList{QString::asprintf("0x%04x", vendor), QString::asprintf("0x%04x", kProduct),
                       QString::asprintf("0x%02x", endpoint), direction} +
           extra;
}

inline void prepare(QProcess& process, const QProcessEnvironment& extra = {}) {
    // The child inherits UMOCKDEV_DIR, which the emulator put into our
    // environment; the preload library is what makes its libusb use it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TALLYLOOP_USB_DEVICE"));
    environment.insert(extra);
    const QString preload = environment.value("LD_PRELOAD");
    if (!preload.contains("libumockdev-preload"))
        environment.insert("LD_PRELOAD", preload.isEmpty()
                                             ? QStringLiteral("libumockdev-preload.so.0")
                                             : "libumockdev-preload.so.0:" + preload);
    process.setProcessEnvironment(environment);
}

inline Run run_gauge(const QStringList& args, const QProcessEnvironment& extra = {},
                     int timeout_ms = 20000) {
    QProcess process;
    prepare(process, extra);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(PIPEGAUGE_PATH), args);
    Run run;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        run.err = "pipegauge did not end in time\n";
    }
    run.milliseconds = clock.elapsed();
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out += process.readAllStandardOutput();
    run.err += process.readAllStandardError();
    return run;
}

inline QProcessEnvironment variable(const QString& name, const QString& value) {
    QProcessEnvironment environment;
    environment.insert(name, value);
    return environment;
}

// Where the emulator plugged a device in: "BUS:ADDRESS" as libusb reads it
// from the testbed's sysfs.
inline QString place_of(const Emulator& emulator, DeviceId device) {
    const QString sysfs =
        QString::fromStdString(emulator.testbed_directory() + emulator.sysfs_path(device));
    const auto attribute = [&](const char* name) {
        QFile file(sysfs + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
    };
    return QString::asprintf("%03d:%03d", attribute("busnum"), attribute("devnum"));
}

// Waits until the running child has written a whole line to standard output.
inline QByteArray wait_for_line(QProcess& process, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!process.canReadLine() && clock.elapsed() < timeout_ms)
        process.waitForReadyRead(100);
    return process.canReadLine() ? process.readLine() : QByteArray();
}

// A high-speed board with high-bandwidth periodic endpoints: isochronous IN
// 0x86 of 3 × 1024 every microframe in setting 1, interrupt IN 0x87 of
// 2 × 1024 every 8 microframes, beside the bulk loop.
inline DeviceSpec high_bandwidth_device() {
    DeviceSpec device = loop_device();
    AltSettingSpec idle;
    AltSettingSpec streaming;
    streaming.number = 1;
    EndpointSpec iso = endpoint(0x86, TransferType::Isochronous, 0x1400, Behaviour::Source);
    EndpointSpec interrupt = endpoint(0x87, TransferType::Interrupt, 0x0c00, Behaviour::Source);
    interrupt.interval = 4;
    streaming.endpoints = {iso, interrupt};
    InterfaceSpec second;
    second.number = 1;
    second.alt_settings = {idle, streaming};
    device.configs.front().interfaces.push_back(second);
    return device;
}

// A SuperSpeed board: bulk loop 0x01/0x81 of 1024-byte packets in bursts of
// 16, and an isochronous IN 0x82 of 3 bursts of 4 packets per interval.
inline DeviceSpec superspeed_device() {
    DeviceSpec device = loop_device();
    device.speed = Speed::Super;
    AltSettingSpec setting;
    EndpointSpec out = endpoint(0x01, TransferType::Bulk, 1024, Behaviour::Loopback, 0x81);
    EndpointSpec in = endpoint(0x81, TransferType::Bulk, 1024, Behaviour::Loopback, 0x01);
    EndpointSpec iso = endpoint(0x82, TransferType::Isochronous, 1024, Behaviour::Source);
    out.max_burst = in.max_burst = 15;
    iso.max_burst = 3;
    iso.mult = 2;
    iso.interval = 2;
    setting.endpoints = {out, in, iso};
    device.configs.front().interfaces.front().alt_settings = {setting};
    return device;
}

// A full-speed board whose interrupt pair is served every 10 frames.
inline DeviceSpec full_speed_interrupt_device() {
    DeviceSpec device = interrupt_loop_device();
    device.speed = Speed::Full;
    for (EndpointSpec& ep :
         device.configs.front().interfaces.front().alt_settings.front().endpoints)
        ep.interval = 10;
    return device;
}

// Strings that would drive a terminal: a CSI sequence in ESC and in its
// one-character C1 form, and a bell.
inline DeviceSpec hostile_strings_device() {
    DeviceSpec device = high_bandwidth_device();
    device.manufacturer = "Acme\x1b[2J";
    device.product = "Loop\x9b"
                     "31m";
    device.serial = "SN\x07"
                    "1";
    return device;
}

// Every line of a --json run, each of which must be one JSON object.
inline QList<QJsonObject> json_lines(const QByteArray& out) {
    QList<QJsonObject> objects;
    for (const QByteArray& line : out.trimmed().split('\n')) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return {};
        objects.push_back(document.object());
    }
    return objects;
}

} // namespace emulatedgauge
