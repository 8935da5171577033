// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge as the window runs it: an unmodified child process against devices
// emulated by this test process. The child gets umockdev's preload library and
// inherits UMOCKDEV_DIR, so its libusb sees our devices.
#include "pipegauge/checkcatalogue.h"
#include "pipegauge/checkrequests.h"
#include "pipegauge/onewayrun.h"
#include "pipegauge/reconnect.h"
#include "pipegauge/runsetup.h"
#include "pipegauge/streampattern.h"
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

using namespace usbemu;
using namespace svgcheck;

Q_DECLARE_METATYPE(std::function<void(usbemu::Emulator&, usbemu::DeviceId)>)
Q_DECLARE_METATYPE(usbemu::DeviceSpec)
Q_DECLARE_METATYPE(usbemu::Fault)
Q_DECLARE_METATYPE(std::vector<usbemu::Fault>)
Q_DECLARE_METATYPE(std::function<void(usbemu::DeviceSpec&)>)
Q_DECLARE_METATYPE(std::vector<usbemu::ByteEdit>)
Q_DECLARE_METATYPE(usbemu::Speed)
Q_DECLARE_METATYPE(usb::UsbStack)

namespace {

constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct = 0x7a11;

EndpointSpec endpoint(uint8_t address, TransferType type, uint16_t max_packet, Behaviour behaviour,
                      uint8_t peer = 0) {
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
DeviceSpec gauge_device() {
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
DeviceSpec loop_device(size_t fifo = 4096) {
    DeviceSpec device = DeviceSpec::default_loopback();
    device.vendor_id = kVendor;
    device.product_id = kProduct;
    device.fifo_capacity = fifo;
    return device;
}

// What a one-way run that stops on the watch says of a loopback device,
// after the first half of its line; %1: the loop's OUT endpoint.
const QString kLoopbackNote =
    QStringLiteral("a loopback device holds what it takes until it is read back; `pipegauge "
                   "0x1209 0x7a11 %1 loop` measures it, or a source/sink firmware measures one "
                   "way");

// A loopback whose every transfer is 20 ms late: with reads cut to 100 bytes
// (a fault the test adds) it returns about 40 KB/s, a little at a time.
DeviceSpec trickling_loop_device() {
    DeviceSpec device = loop_device();
    device.latency_microseconds = 20000;
    return device;
}

// The stream a loop with --seed 42 sends.
uint8_t random_byte(uint64_t offset) {
    return pipegauge::StreamPattern(pipegauge::PatternKind::Random, 1, 42).expected(offset);
}

// A loopback board whose loop is an interrupt pair, 0x03 to 0x83, 64-byte
// packets: where latency matters most.
DeviceSpec interrupt_loop_device() {
    DeviceSpec device = loop_device();
    AltSettingSpec setting;
    setting.endpoints = {
        endpoint(0x03, TransferType::Interrupt, 64, Behaviour::Loopback, 0x83),
        endpoint(0x83, TransferType::Interrupt, 64, Behaviour::Loopback, 0x03),
    };
    device.configs.front().interfaces.front().alt_settings = {setting};
    return device;
}

uint64_t json_count(const QJsonObject& object, const char* key) {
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

QStringList gauge_args(uint8_t endpoint, const QString& direction, const QStringList& extra,
                       uint16_t vendor = kVendor) {
    return QStringList{QString::asprintf("0x%04x", vendor), QString::asprintf("0x%04x", kProduct),
                       QString::asprintf("0x%02x", endpoint), direction} +
           extra;
}

void prepare(QProcess& process, const QProcessEnvironment& extra = {}) {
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

Run run_gauge(const QStringList& args, const QProcessEnvironment& extra = {},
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

QProcessEnvironment variable(const QString& name, const QString& value) {
    QProcessEnvironment environment;
    environment.insert(name, value);
    return environment;
}

// Where the emulator plugged a device in: "BUS:ADDRESS" as libusb reads it
// from the testbed's sysfs.
QString place_of(const Emulator& emulator, DeviceId device) {
    const QString sysfs =
        QString::fromStdString(emulator.testbed_directory() + emulator.sysfs_path(device));
    const auto attribute = [&](const char* name) {
        QFile file(sysfs + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
    };
    return QString::asprintf("%03d:%03d", attribute("busnum"), attribute("devnum"));
}

// Waits until the running child has written a whole line to standard output.
QByteArray wait_for_line(QProcess& process, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!process.canReadLine() && clock.elapsed() < timeout_ms)
        process.waitForReadyRead(100);
    return process.canReadLine() ? process.readLine() : QByteArray();
}

// A high-speed board with high-bandwidth periodic endpoints: isochronous IN
// 0x86 of 3 × 1024 every microframe in setting 1, interrupt IN 0x87 of
// 2 × 1024 every 8 microframes, beside the bulk loop.
DeviceSpec high_bandwidth_device() {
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
DeviceSpec superspeed_device() {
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
DeviceSpec full_speed_interrupt_device() {
    DeviceSpec device = interrupt_loop_device();
    device.speed = Speed::Full;
    for (EndpointSpec& ep :
         device.configs.front().interfaces.front().alt_settings.front().endpoints)
        ep.interval = 10;
    return device;
}

// Strings that would drive a terminal: a CSI sequence in ESC and in its
// one-character C1 form, and a bell.
DeviceSpec hostile_strings_device() {
    DeviceSpec device = high_bandwidth_device();
    device.manufacturer = "Acme\x1b[2J";
    device.product = "Loop\x9b"
                     "31m";
    device.serial = "SN\x07"
                    "1";
    return device;
}

// Every line of a --json run, each of which must be one JSON object.
QList<QJsonObject> json_lines(const QByteArray& out) {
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

} // namespace

class EmulatedGaugeTest : public QObject {
    Q_OBJECT

private slots:
    // Every transfer type and both directions move data, and the count in the
    // summary is the count the device saw. Reads are also verified.
    void moves_data_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("extra");
        QTest::newRow("bulk write to sink") << 0x01 << "write"
                                            << "bulk" << QStringList{};
        QTest::newRow("bulk read from source") << 0x81 << "read"
                                               << "bulk" << QStringList{"--verify"};
        QTest::newRow("bulk read, small odd transfers")
            << 0x81 << "read"
            << "bulk" << QStringList{"--verify", "--size", "1536", "--depth", "3"};
        QTest::newRow("bulk read, not verified") << 0x81 << "read"
                                                 << "bulk" << QStringList{};
        QTest::newRow("interrupt write") << 0x03 << "write"
                                         << "interrupt" << QStringList{};
        QTest::newRow("interrupt read") << 0x83 << "read"
                                        << "interrupt" << QStringList{"--verify"};
        QTest::newRow("isochronous write") << 0x04 << "write"
                                           << "isochronous" << QStringList{};
        QTest::newRow("isochronous read") << 0x84 << "read"
                                          << "isochronous" << QStringList{"--verify"};
        QTest::newRow("endpoint of the second configuration") << 0x85 << "read"
                                                              << "bulk" << QStringList{"--verify"};
    }

    void moves_data() {
        QFETCH(int, endpoint);
        QFETCH(QString, direction);
        QFETCH(QStringList, extra);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        const Run run = run_gauge(
            gauge_args(uint8_t(endpoint), direction, QStringList{"--time", "1", "--json"} + extra));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("completed"));
        QTEST(summary.value("type").toString(), "type");
        const auto bytes = static_cast<uint64_t>(summary.value("bytes").toDouble());
        QVERIFY2(bytes > 0, qPrintable(run.diagnostics()));
        QCOMPARE(bytes, emulator.byte_count(device, uint8_t(endpoint)));
        QCOMPARE(summary.value("errors").toInt(), 0);
        if (extra.contains("--verify")) {
            const QJsonObject verify = summary.value("verify").toObject();
            QVERIFY(verify.value("passed").toBool());
            QCOMPARE(static_cast<uint64_t>(verify.value("bytes_checked").toDouble()), bytes);
        } else {
            QVERIFY(summary.value("verify").isNull());
        }
        // Released at the end, so the next program can claim the interface.
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // An isochronous stream goes on past the packets it loses, however many:
    // it counts them, the bytes they would have carried and the longest gap,
    // and ends on its time with status 10, "some packets lost", its data
    // still checked where it was read. Every second packet lost, or 16 in a
    // row, once ended the run as 16 transfer errors in a row (status 1).
    void isochronous_stream_outlives_lost_packets_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("transfer");
        QTest::addColumn<int>("value");
        QTest::newRow("write, every second packet lost")
            << 0x04 << "write" << QStringList{} << int(FaultKind::LosesPackets) << 0 << 2;
        QTest::newRow("read verified, every 100th packet lost")
            << 0x84 << "read" << QStringList{"--verify"} << int(FaultKind::LosesPackets) << 0
            << 100;
        QTest::newRow("write, a burst of 16")
            << 0x04 << "write" << QStringList{} << int(FaultKind::LosesBurst) << 3 << 16;
        QTest::newRow("read verified, a burst of 16 across transfers")
            << 0x84 << "read" << QStringList{"--verify", "--size", "10240"}
            << int(FaultKind::LosesBurst) << 2 << 16;
    }

    void isochronous_stream_outlives_lost_packets() {
        QFETCH(int, endpoint);
        QFETCH(QString, direction);
        QFETCH(QStringList, extra);
        QFETCH(int, kind);
        QFETCH(int, transfer);
        QFETCH(int, value);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, Fault{uint8_t(endpoint), uint64_t(transfer),
                                         static_cast<FaultKind>(kind), uint64_t(value)});
        const Run run = run_gauge(
            gauge_args(uint8_t(endpoint), direction, QStringList{"--time", "1", "--json"} + extra));
        QVERIFY2(run.exit_code == 10, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("some packets lost"));
        QCOMPARE(summary.value("errors").toInt(), 0);
        const QJsonObject packets = summary.value("packets").toObject();
        const uint64_t count = json_count(packets, "count");
        const uint64_t lost = json_count(packets, "lost");
        const bool burst = kind == int(FaultKind::LosesBurst);
        // The packets counted are the first ones of the stream, the device's
        // lost ones among them.
        QCOMPARE(lost, burst ? uint64_t(value) : count / uint64_t(value));
        const uint64_t gap = burst ? uint64_t(value) : 1;
        QCOMPARE(json_count(packets, "longest_gap"), gap);
        QCOMPARE(json_count(packets, "lost_bytes"), lost * 1024);
        QCOMPARE(packets.value("longest_gap_ms").toDouble(), double(gap) * 0.125);
        // Six figures, as JSON numbers of this program are written.
        const double percent = 100.0 * double(lost) / double(count);
        QVERIFY2(std::abs(packets.value("loss_percent").toDouble() - percent) <= percent * 1e-5,
                 qPrintable(run.diagnostics()));
        const uint64_t bytes = json_count(summary, "bytes");
        QVERIFY2(bytes >= (count - lost) * 1024, qPrintable(run.diagnostics()));
        QCOMPARE(bytes, emulator.byte_count(device, uint8_t(endpoint)));
        if (extra.contains("--verify")) {
            const QJsonObject verify = summary.value("verify").toObject();
            QVERIFY2(verify.value("passed").toBool(), qPrintable(run.diagnostics()));
            QCOMPARE(json_count(verify, "bytes_checked"), bytes);
        }
        const QString line =
            QString("^pipegauge: run time over, but %1 packets lost \\([0-9.]+ "
                    "%\\), longest gap %2 \\(%3\\)$")
                .arg(lost)
                .arg(gap == 1 ? QString("1 packet") : QString("%1 packets").arg(gap))
                .arg(gap == 1 ? QString("125 µs") : QString("2 ms"));
        QVERIFY2(QString::fromUtf8(run.err).contains(
                     QRegularExpression(line, QRegularExpression::MultilineOption)),
                 qPrintable(run.diagnostics()));
        QCOMPARE(summary.value("message").toString() + "\n",
                 QString::fromUtf8(run.err).section("pipegauge: ", -1));
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // What still ends an isochronous stream: nothing moved for the no-data
    // time (every packet lost, which the line says: the stream did reach the
    // bus), or the device's going away.
    void isochronous_stream_ends_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("every");     // LosesPackets
        QTest::addColumn<int>("unplug_ms"); // 0: none
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("line");
        QTest::newRow("read, every packet lost")
            << 0x84 << "read" << 1 << 0 << 5 << "no data"
            << "^pipegauge: no data received for 2 s: does the device source data on this "
               "endpoint\\?; the last \\d+ packets were all lost$";
        QTest::newRow("write, every packet lost")
            << 0x04 << "write" << 1 << 0 << 5 << "no data"
            << "^pipegauge: no data accepted for 2 s: does the device sink data on this "
               "endpoint\\?; the last \\d+ packets were all lost$";
        QTest::newRow("read, unplugged while losing packets")
            << 0x84 << "read" << 3 << 600 << 1 << "disconnected"
            << "^pipegauge: the device was disconnected during the run$";
    }

    void isochronous_stream_ends() {
        QFETCH(int, endpoint);
        QFETCH(QString, direction);
        QFETCH(int, every);
        QFETCH(int, unplug_ms);
        QFETCH(int, exit_code);
        QFETCH(QString, outcome);
        QFETCH(QString, line);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device,
                           Fault{uint8_t(endpoint), 0, FaultKind::LosesPackets, uint64_t(every)});
        if (unplug_ms > 0)
            emulator.disconnect_after(device, unplug_ms);
        const Run run =
            run_gauge(gauge_args(uint8_t(endpoint), direction, {"--time", "30", "--json"}));
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), outcome);
        QVERIFY2(QString::fromUtf8(run.err).contains(
                     QRegularExpression(line, QRegularExpression::MultilineOption)),
                 qPrintable(run.diagnostics()));
        QVERIFY2(!run.err.contains("transfer errors in a row"), qPrintable(run.diagnostics()));
        // Ended by the watch or the unplug, not by the run time.
        QVERIFY2(summary.value("seconds").toDouble() < 30, qPrintable(run.diagnostics()));
        QVERIFY2(json_count(summary.value("packets").toObject(), "lost") > 0,
                 qPrintable(run.diagnostics()));
    }

    // The text report of an isochronous run speaks of packets: a
    // high-bandwidth endpoint's packet as three of 1024 bytes, one packet in
    // the singular, and the loss with its gap in the interval's own time
    // (bInterval 4 at high speed: 1 ms from one packet to the next).
    void isochronous_run_in_words() {
        Emulator emulator;
        DeviceSpec described = gauge_device();
        EndpointSpec& source = described.configs[0].interfaces[1].alt_settings[1].endpoints[1];
        QCOMPARE(int(source.address), 0x84);
        source.max_packet_size = 0x1400; // 3 × 1024 per microframe
        source.interval = 4;
        const DeviceId device = emulator.add_device(described);
        emulator.add_fault(device, Fault{0x84, 5, FaultKind::LosesBurst, 16});
        const Run run = run_gauge(gauge_args(0x84, "read", {"--time", "1", "--size", "3072"}));
        QVERIFY2(run.exit_code == 10, qPrintable(run.diagnostics()));
        const QString out = QString::fromUtf8(run.out);
        QVERIFY2(out.contains("isochronous, max packet 3 × 1024 bytes, high speed"),
                 qPrintable(out));
        QVERIFY2(out.contains("\ntransfers of 3072 bytes (1 packet), 8 in flight, for 1 s\n"),
                 qPrintable(out));
        QVERIFY2(out.contains("  endpoint:  0x84, isochronous, max packet 3 × 1024 bytes\n"),
                 qPrintable(out));
        QVERIFY2(out.contains(QRegularExpression(
                     "\n  packets:   \\d+, 16 packets lost \\([0-9.]+ %\\), longest gap 16 "
                     "packets \\(16 ms\\), 49152 bytes not carried\n")),
                 qPrintable(out));
        QVERIFY2(out.contains(QRegularExpression("\n  ended:     run time over, but 16 packets "
                                                 "lost \\([0-9.]+ %\\), longest gap 16 packets "
                                                 "\\(16 ms\\)\n?$")),
                 qPrintable(out));
    }

    // Options that mean nothing on an isochronous endpoint are refused before
    // any transfer, each in its own words.
    void isochronous_refuses_what_it_cannot_do_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("line");
        QTest::newRow("--zlp on a write")
            << 0x04 << QStringList{"write", "--zlp"} << 2
            << "pipegauge: --zlp applies to bulk and interrupt endpoints; 0x04 is isochronous";
        QTest::newRow("--vary on a write")
            << 0x04 << QStringList{"write", "--vary"} << 2
            << "pipegauge: --vary applies to bulk and interrupt endpoints; 0x04 is isochronous";
        QTest::newRow("latency") << 0x04 << QStringList{"latency", "--in", "0x84"} << 3
                                 << "pipegauge: endpoint 0x04 is isochronous: latency times one "
                                    "transfer's round trip";
    }

    void isochronous_refuses_what_it_cannot_do() {
        QFETCH(int, endpoint);
        QFETCH(QStringList, args);
        QFETCH(int, exit_code);
        QFETCH(QString, line);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        const QStringList mode = args.mid(0, 1);
        const Run run = run_gauge(gauge_args(uint8_t(endpoint), mode.first(), args.mid(1)));
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        QVERIFY2(QString::fromUtf8(run.err).startsWith(line), qPrintable(run.diagnostics()));
        QCOMPARE(emulator.byte_count(device, uint8_t(endpoint)), uint64_t(0));
    }

    // Under the window standard output is a pipe: each second's line must
    // arrive while the run goes on, not when the program ends. The run time is
    // far longer than the wait, so only lines sent at once can pass; SIGTERM
    // then ends the run early, with its summary.
    void lines_arrive_while_running_and_signal_ends_run() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        QProcess process;
        prepare(process);
        process.start(QStringLiteral(PIPEGAUGE_PATH), gauge_args(0x81, "read", {"--time", "60"}));
        QVERIFY(process.waitForStarted());
        QVERIFY(wait_for_line(process, 10000).startsWith("pipegauge: reading from endpoint 0x81"));
        // The queue of a high-speed bulk endpoint when none is asked for.
        QVERIFY(
            wait_for_line(process, 10000).startsWith("transfers of 1048576 bytes, 4 in flight"));
        // A line closes the first whole second it sees pass: on a loaded
        // machine, where the program may not run for a while, that can be a
        // later one than the next.
        double previous = 0;
        for (int line_number = 1; line_number <= 2; ++line_number) {
            const QByteArray line = wait_for_line(process, 10000);
            const QRegularExpressionMatch match =
                QRegularExpression(R"(^ +(\d+\.\d\d) s +[1-9]\d* bytes +\d+\.\d\d MB/s\n$)")
                    .match(QString::fromUtf8(line));
            QVERIFY2(match.hasMatch(), line.constData());
            const double at = match.captured(1).toDouble();
            QVERIFY2(at >= std::floor(previous) + 1.0, line.constData());
            previous = at;
        }
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QString rest = QString::fromUtf8(process.readAllStandardOutput());
        QVERIFY2(rest.contains("summary\n  direction: read\n"), qPrintable(rest));
        QVERIFY2(rest.contains("  ended:     stopped by signal"), qPrintable(rest));
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // The data read is checked from the first byte of the stream on; the
    // reported offset is the corrupted byte's place in the stream.
    void verify_finds_the_bad_byte_data() {
        QTest::addColumn<int>("pattern"); // of the device's source
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<qlonglong>("bad_offset"); // -1: passes
        QTest::newRow("counter, third transfer corrupted")
            << int(SourcePattern::Counter) << QStringList{"--size", "4096"} << true
            << qlonglong(2 * 4096 + 100);
        QTest::newRow("mod63 source, mod63 check")
            << int(SourcePattern::Mod63) << QStringList{"--pattern", "mod63"} << false
            << qlonglong(-1);
        QTest::newRow("mod63 source, counter check")
            << int(SourcePattern::Mod63) << QStringList{} << false << qlonglong(63);
    }

    void verify_finds_the_bad_byte() {
        QFETCH(int, pattern);
        QFETCH(QStringList, extra);
        QFETCH(bool, corrupt);
        QFETCH(qlonglong, bad_offset);
        DeviceSpec described = gauge_device();
        for (EndpointSpec& e : described.configs[0].interfaces[0].alt_settings[0].endpoints)
            e.pattern = static_cast<SourcePattern>(pattern);
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        if (corrupt)
            emulator.add_fault(device, Fault{0x81, 3, FaultKind::Corrupt, 100});
        const Run run = run_gauge(
            gauge_args(0x81, "read", QStringList{"--time", "1", "--verify", "--json"} + extra));
        const QJsonObject verify = run.summary().value("verify").toObject();
        if (bad_offset < 0) {
            QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
            QVERIFY(verify.value("passed").toBool());
            return;
        }
        QVERIFY2(run.exit_code == 6, qPrintable(run.diagnostics()));
        QVERIFY(!verify.value("passed").toBool());
        QCOMPARE(static_cast<qlonglong>(verify.value("first_bad_offset").toDouble()), bad_offset);
        QVERIFY2(run.err.contains(
                     QString("verify failed: byte %1 of the stream").arg(bad_offset).toUtf8()),
                 qPrintable(run.diagnostics()));
        QCOMPARE(run.summary().value("outcome").toString(), QStringLiteral("verify failed"));
    }

    // --vary draws each write's length from the seed: short ones, whole
    // packets and anything up to --size, the pattern running on through them;
    // the same seed gives the same lengths.
    void varied_writes_follow_the_seed() {
        std::vector<std::vector<size_t>> runs;
        for (int round = 0; round < 2; ++round) {
            DeviceSpec described = gauge_device();
            described.record_writes = true;
            Emulator emulator;
            const DeviceId device = emulator.add_device(described);
            const Run run = run_gauge(gauge_args(
                0x01, "write", {"--time", "0.3", "--vary", "--size", "4096", "--seed", "77"}));
            QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
            QVERIFY2(run.out.contains("transfers of 1 to 4096 bytes"), run.out.constData());
            QVERIFY2(run.out.contains("counter pattern, lengths varied, seed 77"),
                     run.out.constData());
            std::vector<size_t> lengths;
            uint64_t n = 0;
            for (const std::vector<uint8_t>& block : emulator.written_blocks(device, 0x01)) {
                lengths.push_back(block.size());
                for (uint8_t byte : block) {
                    if (byte != n++ % 256)
                        QFAIL(qPrintable(QString("byte %1 is %2").arg(n - 1).arg(byte)));
                }
            }
            QVERIFY(lengths.size() > 50);
            QVERIFY(std::all_of(lengths.begin(), lengths.end(),
                                [](size_t l) { return l >= 1 && l <= 4096; }));
            QVERIFY(std::any_of(lengths.begin(), lengths.end(), [](size_t l) { return l < 512; }));
            QVERIFY(
                std::any_of(lengths.begin(), lengths.end(), [](size_t l) { return l % 512 == 0; }));
            QVERIFY(std::any_of(lengths.begin(), lengths.end(),
                                [](size_t l) { return l > 512 && l % 512 != 0; }));
            runs.push_back(lengths);
        }
        const size_t common = std::min(runs[0].size(), runs[1].size());
        QVERIFY(
            std::equal(runs[0].begin(), runs[0].begin() + std::ptrdiff_t(common), runs[1].begin()));
    }

    // Counter writes carry one stream, also when a transfer is not a whole
    // number of periods; mod63 writes restart the pattern at every max packet,
    // and after a transfer that ended in a short packet, as the kernel's
    // source/sink function expects.
    void writes_send_the_pattern_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<bool>("per_packet");
        QTest::newRow("counter, default size") << QStringList{} << false;
        QTest::newRow("counter, 1000-byte transfers") << QStringList{"--size", "1000"} << false;
        QTest::newRow("mod63, 4096-byte transfers")
            << QStringList{"--size", "4096", "--pattern", "mod63"} << true;
        QTest::newRow("mod63, 1000-byte transfers")
            << QStringList{"--size", "1000", "--pattern", "mod63"} << true;
    }

    void writes_send_the_pattern() {
        QFETCH(QStringList, extra);
        QFETCH(bool, per_packet);
        DeviceSpec described = gauge_device();
        described.record_writes = true;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        const Run run = run_gauge(gauge_args(0x01, "write", QStringList{"--time", "0.5"} + extra));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        uint64_t n = 0;
        for (const std::vector<uint8_t>& block : emulator.written_blocks(device, 0x01)) {
            for (size_t i = 0; i < block.size(); ++i, ++n) {
                const unsigned expected = per_packet ? unsigned(i % 512 % 63) : unsigned(n % 256);
                if (block[i] != expected)
                    QFAIL(qPrintable(
                        QString("byte %1 is %2, expected %3").arg(n).arg(block[i]).arg(expected)));
            }
        }
        QVERIFY(n > 0);
        QCOMPARE(n, emulator.byte_count(device, 0x01));
    }

    // A failed transfer now and then is counted and shown, and the run goes on;
    // but a run in which any transfer failed does not end as a clean one, not even
    // when data moved in between every failure.
    void transient_errors_are_counted_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("transfer");
        QTest::addColumn<QString>("notice");
        QTest::newRow("protocol error") << int(FaultKind::Protocol) << 3
                                        << "pipegauge: endpoint 0x81: transfer failed (I/O error)";
        QTest::newRow("overflow") << int(FaultKind::Overflow) << 3
                                  << "pipegauge: endpoint 0x81: overflow: the device sent more "
                                     "data than asked for";
    }

    void transient_errors_are_counted() {
        QFETCH(int, kind);
        QFETCH(int, transfer);
        QFETCH(QString, notice);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device,
                           Fault{0x81, uint64_t(transfer), static_cast<FaultKind>(kind), 100});
        const Run run = run_gauge(
            gauge_args(0x81, "read", {"--time", "1", "--json", "--verify", "--size", "65536"}));
        QVERIFY2(run.exit_code == 7, qPrintable(run.diagnostics()));
        QVERIFY2(run.err.contains(notice.toUtf8() + "\n"), qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        const int errors = summary.value("errors").toInt();
        if (transfer == 0)
            QVERIFY2(errors > 16, qPrintable(run.diagnostics()));
        else
            QCOMPARE(errors, 1);
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("some transfers failed"));
        QCOMPARE(summary.value("message").toString(),
                 QStringLiteral("run time over, but %1 %2 failed")
                     .arg(errors)
                     .arg(errors == 1 ? "transfer" : "transfers"));
        QVERIFY(summary.value("bytes").toDouble() > 10 * 65536);
        QVERIFY(summary.value("verify").toObject().value("passed").toBool());
    }

    // A count beyond the transfer's length is made up, by the device or the
    // host controller: one rule in every mode and direction. The run ends on
    // the first (status 1), the error counted once and named, and nothing of
    // that transfer counts as moved: a one-way run's total is what the
    // device moved less that whole transfer.
    void overlong_completion_ends_every_mode_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("endpoint"); // the run's
        QTest::addColumn<int>("faulty");   // the endpoint that reports too much
        QTest::addColumn<int>("length");   // of its transfers
        QTest::newRow("read") << "read" << 0x81 << 0x81 << 65536;
        QTest::newRow("write") << "write" << 0x01 << 0x01 << 65536;
        QTest::newRow("loop, a read") << "loop" << 0x02 << 0x82 << -1;
        QTest::newRow("loop, a write") << "loop" << 0x02 << 0x02 << 65536;
        QTest::newRow("latency, a read") << "latency" << 0x02 << 0x82 << 512;
        QTest::newRow("latency, a write") << "latency" << 0x02 << 0x02 << 512;
    }

    void overlong_completion_ends_every_mode() {
        QFETCH(QString, mode);
        QFETCH(int, endpoint);
        QFETCH(int, faulty);
        QFETCH(int, length);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, Fault{uint8_t(faulty), 3, FaultKind::Overlong, 100});
        QStringList extra{"--time", "2", "--json"};
        if (mode != "latency")
            extra << "--size"
                  << "65536";
        const Run run = run_gauge(gauge_args(uint8_t(endpoint), mode, extra));
        QVERIFY2(run.exit_code == 1, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("transfer error"));
        QCOMPARE(summary.value("errors").toInt(), 1);
        const QString line =
            QString::asprintf("pipegauge: endpoint 0x%02x: the device reported ", faulty) +
            (length > 0 ? QString("%1 bytes for a %2-byte transfer").arg(length + 100).arg(length)
                        : QString()) +
            ".*, more than it could have moved \\(a fault of the device or the host "
            "controller\\); none of that transfer is counted";
        QVERIFY2(QString::fromUtf8(run.err).contains(
                     QRegularExpression("^" + line, QRegularExpression::MultilineOption)),
                 qPrintable(run.diagnostics()));
        if (mode == "read" || mode == "write")
            QCOMPARE(qint64(summary.value("bytes").toDouble()),
                     qint64(emulator.byte_count(device, uint8_t(endpoint))) - length);
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // The text summary says it in its last line.
    void errors_named_in_the_last_line() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, Fault{0x81, 3, FaultKind::Protocol, 0});
        const Run run = run_gauge(gauge_args(0x81, "read", {"--time", "1"}));
        QVERIFY2(run.exit_code == 7, qPrintable(run.diagnostics()));
        QVERIFY2(run.out.trimmed().endsWith("ended:     run time over, but 1 transfer failed"),
                 qPrintable(run.diagnostics()));
    }

    // Data that stops after it flowed is not a device that never sourced any.
    void data_that_stops_is_named_so() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        QProcess gauge;
        prepare(gauge);
        gauge.start(QStringLiteral(PIPEGAUGE_PATH),
                    gauge_args(0x81, "read", {"--time", "30", "--json"}));
        QVERIFY(wait_for_line(gauge, 10000).contains("\"event\":\"start\""));
        QVERIFY(wait_for_line(gauge, 10000).contains("\"event\":\"interval\""));
        emulator.add_fault(device, Fault{0x81, 0, FaultKind::NoCompletion, 0});
        QVERIFY(gauge.waitForFinished(20000));
        Run run;
        run.exit_code = gauge.exitCode();
        run.out = gauge.readAllStandardOutput();
        run.err = gauge.readAllStandardError();
        QVERIFY2(run.exit_code == 5, qPrintable(run.diagnostics()));
        const auto bytes = static_cast<qint64>(run.summary().value("bytes").toDouble());
        QVERIFY(bytes > 0);
        QVERIFY2(run.err.contains((QStringLiteral("pipegauge: no data received for 2 s: the data "
                                                  "stopped after %1 bytes. If the device loops "
                                                  "back what endpoint 0x01 takes, it has nothing "
                                                  "to send until something is written: ")
                                       .arg(bytes) +
                                   kLoopbackNote.arg("0x01") + "\n")
                                      .toUtf8()),
                 qPrintable(run.diagnostics()));
    }

    // A loopback's FIFO fills when nobody reads its IN side; then nothing more
    // is accepted and the run ends two seconds later, long before its run time.
    // The first transfer's 4096 bytes did go in: the data stopped, the device
    // is not one that sinks nothing.
    void full_loopback_ends_after_two_seconds() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        const Run run = run_gauge(gauge_args(0x02, "write", {"--time", "30"}));
        QVERIFY2(run.exit_code == 5, qPrintable(run.diagnostics()));
        QCOMPARE(emulator.byte_count(device, 0x02), uint64_t(4096));
        QVERIFY2(run.err.contains(("pipegauge: no data accepted for 2 s: the device stopped taking "
                                   "data after 4096 bytes. If the device loops it back to endpoint "
                                   "0x82, its buffer is full: " +
                                   kLoopbackNote.arg("0x02") + "\n")
                                      .toUtf8()),
                 qPrintable(run.diagnostics()));
        const QRegularExpressionMatch total =
            QRegularExpression(QStringLiteral("  total:     4096 bytes in ([0-9.]+) s\n"))
                .match(QString::fromUtf8(run.out));
        QVERIFY2(total.hasMatch(), qPrintable(run.diagnostics()));
        QVERIFY2(run.milliseconds >= 2000, qPrintable(QString::number(run.milliseconds)));
        // The watch, not the 30 s run time, ended the run.
        QVERIFY2(total.captured(1).toDouble() < 30.0, qPrintable(run.diagnostics()));
        QVERIFY(run.out.contains("summary\n"));
    }

    // A read from a loopback gets only what was written to it: the line says
    // so, and what measures such a device. An endpoint with nothing of the
    // other direction beside it (a source alone in its configuration) has
    // no loop to name.
    void one_way_line_names_the_loop_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("line");
        QTest::newRow("a loopback's IN endpoint")
            << 0x82
            << "pipegauge: no data received for 2 s: does the device source data on this "
               "endpoint? If the device loops back what endpoint 0x02 takes, it has nothing to "
               "send until something is written: " +
                   kLoopbackNote.arg("0x02");
        QTest::newRow("a source alone")
            << 0x85
            << "pipegauge: no data received for 2 s: does the device source data on this "
               "endpoint?";
    }

    void one_way_line_names_the_loop() {
        QFETCH(int, endpoint);
        QFETCH(QString, line);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, Fault{uint8_t(endpoint), 0, FaultKind::NoCompletion, 0});
        const Run run = run_gauge(gauge_args(uint8_t(endpoint), "read", {"--time", "30"}));
        QVERIFY2(run.exit_code == 5, qPrintable(run.diagnostics()));
        QVERIFY2(run.err.contains((line + "\n").toUtf8()), qPrintable(run.diagnostics()));
    }

    // Each failure: its one line on standard error and its exit status; the
    // failures during a run also print the summary of what was measured.
    void failures_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<std::function<void(Emulator&, DeviceId)>>("arrange");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("line"); // a regular expression for one stderr line
        QTest::addColumn<bool>("summary");
        using Arrange = std::function<void(Emulator&, DeviceId)>;
        const Arrange nothing = [](Emulator&, DeviceId) {};

        QTest::newRow("device not found")
            << gauge_args(0x81, "read", {"--time", "1"}, 0xdead) << nothing << 3
            << "^pipegauge: device dead:7a11 not found" << false;
        QTest::newRow("endpoint not found")
            << gauge_args(0x8f, "read", {"--time", "1"}) << nothing << 3
            << "^pipegauge: endpoint 0x8f not found in any configuration of 1209:7a11$" << false;
        QTest::newRow("write to an IN endpoint")
            << gauge_args(0x81, "write", {"--time", "1"}) << nothing << 3
            << "^pipegauge: endpoint 0x81 is an IN endpoint: it can be read, not written$" << false;
        QTest::newRow("read from an OUT endpoint")
            << gauge_args(0x01, "read", {"--time", "1"}) << nothing << 3
            << "^pipegauge: endpoint 0x01 is an OUT endpoint" << false;
        QTest::newRow("access denied")
            << gauge_args(0x81, "read", {"--time", "1"})
            << Arrange([](Emulator& e, DeviceId d) { e.set_open_refused(d, true); }) << 4
            << "^pipegauge: permission denied: cannot open 1209:7a11 \\(bus \\d+, address \\d+\\);"
               " add a udev rule .*\\(see \"USB access for a non-root user\" in the README, or"
               " FILES in pipegauge\\(1\\)\\)$"
            << false;
        QTest::newRow("interface busy")
            << gauge_args(0x81, "read", {"--time", "1"})
            << Arrange([](Emulator& e, DeviceId d) { e.set_interface_busy(d, 0, true); }) << 4
            << "^pipegauge: interface 0 of 1209:7a11 .* is busy: another program or driver holds "
               "it$"
            << false;
        QTest::newRow("stall") << gauge_args(0x81, "read", {"--time", "5"})
                               << Arrange([](Emulator& e, DeviceId d) {
                                      e.add_fault(d, Fault{0x81, 4, FaultKind::Stall, 0});
                                  })
                               << 1 << "^pipegauge: endpoint 0x81 stalled" << true;
        QTest::newRow("no data from a silent source")
            << gauge_args(0x81, "read", {"--time", "30"}) << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x81, 0, FaultKind::NoCompletion, 0});
               })
            << 5
            << "^pipegauge: no data received for 2 s: does the device source data on this "
               "endpoint\\? If the device loops back what endpoint 0x01 takes, "
            << true;
        QTest::newRow("persistent transfer errors")
            << gauge_args(0x01, "write", {"--time", "30"}) << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x01, 0, FaultKind::Protocol, 0});
               })
            << 1 << "^pipegauge: endpoint 0x01: 16 transfer errors in a row" << true;
    }

    void failures() {
        QFETCH(QStringList, args);
        QFETCH(std::function<void(Emulator&, DeviceId)>, arrange);
        QFETCH(int, exit_code);
        QFETCH(QString, line);
        QFETCH(bool, summary);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        arrange(emulator, device);
        const Run run = run_gauge(args);
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        QVERIFY2(QString::fromUtf8(run.err).contains(
                     QRegularExpression(line, QRegularExpression::MultilineOption)),
                 qPrintable(run.diagnostics()));
        QCOMPARE(run.out.contains("\nsummary\n"), summary);
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // A device being unplugged may fail its transfers, and even its status
    // request, with I/O errors before it is gone: the run says it was
    // disconnected, once, and not that transfers failed.
    void errors_before_an_unplug_end_as_a_disconnect_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("failing_endpoint");
        QTest::newRow("write") << gauge_args(0x01, "write", {"--time", "30", "--json"}) << 0x01;
        QTest::newRow("loop") << gauge_args(0x02, "loop", {"--time", "30", "--json"}) << 0x82;
    }

    void errors_before_an_unplug_end_as_a_disconnect() {
        QFETCH(QStringList, args);
        QFETCH(int, failing_endpoint);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, Fault{uint8_t(failing_endpoint), 0, FaultKind::Protocol, 0});
        emulator.add_fault(device, Fault{0x00, 0, FaultKind::Protocol, 0});
        emulator.disconnect_after(device, 700);
        const Run run = run_gauge(args);
        QVERIFY2(run.exit_code == 1, qPrintable(run.diagnostics() + run.err));
        // One line (a loop adds the bytes the device took with it).
        QVERIFY2(run.err.startsWith("pipegauge: the device was disconnected during the run") &&
                     run.err.count('\n') == 1,
                 qPrintable(run.err));
        QCOMPARE(run.summary().value("outcome").toString(), QStringLiteral("disconnected"));
    }

    // A run shorter than the 2 s watch that moved nothing in its whole time
    // fails as the watch would have failed it (status 5) and never says
    // "passed"; one that moved anything is judged on what it moved.
    void short_run_that_moves_nothing_fails_data() {
        QTest::addColumn<bool>("loop");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("line"); // on standard error
        QTest::newRow("read --verify, a source that never answers")
            << false << gauge_args(0x81, "read", {"--verify", "--time", "1.9"})
            << Fault{0x81, 0, FaultKind::NoCompletion, 0} << 5
            << "pipegauge: no data received in the run's 1.9 s: does the device source data on "
               "this endpoint? If the device loops back what endpoint 0x01 takes, it has nothing "
               "to send until something is written: " +
                   kLoopbackNote.arg("0x01");
        QTest::newRow("write, a sink that never takes")
            << false << gauge_args(0x01, "write", {"--time", "1"})
            << Fault{0x01, 0, FaultKind::NoCompletion, 0} << 5
            << "pipegauge: no data accepted in the run's 1 s: does the device sink data on this "
               "endpoint? If the device loops it back to endpoint 0x81, its buffer is full: " +
                   kLoopbackNote.arg("0x01");
        QTest::newRow("write, a sink that takes one packet and stops")
            << false << gauge_args(0x01, "write", {"--time", "1"})
            << Fault{0x01, 1, FaultKind::StopAfter, 512} << 0 << QString();
        QTest::newRow("loop, an OUT endpoint that never takes")
            << true << gauge_args(0x01, "loop", {"--time", "0.5"})
            << Fault{0x01, 0, FaultKind::NoCompletion, 0} << 5
            << "pipegauge: no data accepted in the run's 0.5 s: does the device sink data on "
               "endpoint 0x01?";
        QTest::newRow("loop, an IN endpoint that never answers")
            << true << gauge_args(0x01, "loop", {"--time", "0.5"})
            << Fault{0x81, 0, FaultKind::NoCompletion, 0} << 5
            << "pipegauge: no data came back in the run's 0.5 s or after it: does endpoint 0x81 "
               "loop back what endpoint 0x01 takes?; 4096 bytes written never came back";
    }

    void short_run_that_moves_nothing_fails() {
        QFETCH(bool, loop);
        QFETCH(QStringList, args);
        QFETCH(Fault, fault);
        QFETCH(int, exit_code);
        QFETCH(QString, line);
        Emulator emulator;
        const DeviceId device = emulator.add_device(loop ? loop_device() : gauge_device());
        emulator.add_fault(device, fault);
        const Run run = run_gauge(args);
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        QVERIFY2(run.out.contains("\nsummary\n"), qPrintable(run.diagnostics()));
        if (exit_code == 0) {
            QVERIFY2(run.out.contains(QString("  total:     %1 bytes in ")
                                          .arg(emulator.byte_count(device, fault.endpoint))
                                          .toUtf8()),
                     qPrintable(run.diagnostics()));
            QCOMPARE(emulator.byte_count(device, fault.endpoint), uint64_t(512));
            return;
        }
        QVERIFY2(run.err.contains(line.toUtf8() + "\n"), qPrintable(run.diagnostics()));
        QVERIFY2(!run.out.contains("passed"), qPrintable(run.diagnostics()));
    }

    // check: every case passes on a sound loopback, or is skipped for a
    // reason true of the device (the control buffer where it has none, the
    // loop cases beside a source); each fault that a case is there to catch
    // makes that case fail, saying what was wrong, with status 8. The link
    // has a rate, so that transfers are still on the wire when cancelled.
    void check_catches_what_firmware_gets_wrong_data() {
        QTest::addColumn<std::function<void(DeviceSpec&)>>("describe");
        QTest::addColumn<std::vector<Fault>>("faults");
        QTest::addColumn<QString>("summary"); // a sound device's
        QTest::addColumn<QString>("line");    // a line it prints, or the first FAIL
        QTest::addColumn<bool>("only");       // no other case fails
        const std::function<void(DeviceSpec&)> as_is = [](DeviceSpec&) {};
        const std::function<void(DeviceSpec&)> with_buffer = [](DeviceSpec& device) {
            device.control_buffer = true;
        };
        const auto on_out = [](FaultKind kind) { return std::vector<Fault>{{0x01, 0, kind, 0}}; };
        const auto starts = [](const QString& text) {
            return "^" + QRegularExpression::escape(text);
        };
        QTest::newRow("a sound device")
            << as_is << std::vector<Fault>{} << "checks: 15 passed, 0 failed, 7 skipped in "
            << starts("SKIP  control round trip [EP0]: the device takes vendor request 0x5b but "
                      "stalls 0x5c")
            << false;
        QTest::newRow("a sound device with Gadget Zero's control buffer")
            << with_buffer << std::vector<Fault>{} << "checks: 16 passed, 0 failed, 6 skipped in "
            << starts("PASS  control round trip [EP0]: 9 lengths from 1 to 4096 bytes") << false;
        QTest::newRow("a source beside a sink")
            << std::function<void(DeviceSpec&)>([](DeviceSpec& device) {
                   auto& endpoints = device.configs[0].interfaces[0].alt_settings[0].endpoints;
                   endpoints[0].behaviour = Behaviour::Sink;
                   endpoints[1].behaviour = Behaviour::Source;
                   endpoints[1].pattern = SourcePattern::Mod63;
               })
            << std::vector<Fault>{} << "checks: 10 passed, 0 failed, 12 skipped in "
            << starts("SKIP  cancel in flight [-]: IN 0x81 sends data with nothing written: a "
                      "source, not the loop of OUT 0x01")
            << false;
        // An earlier run left more in the loop than one drain of a loop run
        // takes: emptied, it is the loop it is, not a source.
        QTest::newRow("a loop holding old data")
            << std::function<void(DeviceSpec&)>([](DeviceSpec& device) {
                   device.fifo_capacity = size_t{4} << 20;
                   device.stale_bytes = size_t{3} << 20;
               })
            << std::vector<Fault>{} << "checks: 15 passed, 0 failed, 7 skipped in "
            << starts("PASS  queued transfers [0x01, 0x81]") << false;
        QTest::newRow("a halt that does not clear")
            << as_is << on_out(FaultKind::KeepsHalt) << QString()
            << starts("FAIL  halt 0x01 [0x01, 0x81]: GET_STATUS still says halted after "
                      "CLEAR_FEATURE(ENDPOINT_HALT)")
            << false;
        // Nothing on Linux clears a halt but CLEAR_FEATURE: one gone when the
        // stalled transfer comes back was dropped by the device, and the
        // clear that follows would pass for a working one.
        QTest::newRow("a halt gone after one stall")
            << as_is << on_out(FaultKind::ClearsHaltAfterStall) << QString()
            << starts("FAIL  halt 0x01 [0x01, 0x81]: the halt was gone after the stalled "
                      "transfer (GET_STATUS 0), before any CLEAR_FEATURE(ENDPOINT_HALT): a halt "
                      "stays until the host clears it")
            << true;
        QTest::newRow("a GET_STATUS that lies")
            << as_is << on_out(FaultKind::LyingStatus) << QString()
            << starts("FAIL  halt 0x01 [0x01, 0x81]: GET_STATUS says not halted after "
                      "SET_FEATURE(ENDPOINT_HALT)")
            << false;
        QTest::newRow("a toggle that does not reset")
            << as_is << on_out(FaultKind::KeepsToggle) << QString()
            << starts("FAIL  halt 0x01 [0x01, 0x81]: after the clear, reading back after 512 of "
                      "1024 bytes failed")
            << false;
        QTest::newRow("a wrong max packet size")
            << std::function<void(DeviceSpec&)>([](DeviceSpec& device) {
                   for (EndpointSpec& endpoint :
                        device.configs[0].interfaces[0].alt_settings[0].endpoints)
                       endpoint.max_packet_size = 500;
               })
            << std::vector<Fault>{} << QString()
            << starts("FAIL  configuration descriptors [EP0]: endpoint 0x01 wMaxPacketSize: 500 "
                      "bytes, not the 512 that high speed requires")
            << false;
        // The bytes of the cut writes come back, but the host was told none
        // went: seen as they come back, at the write's completion if they
        // came first, or, when the reads in flight were cut before them, at
        // the head of the fresh loop after the cancel.
        QTest::newRow("a stream cut by a cancel")
            << as_is << on_out(FaultKind::CancelMiscounts) << QString()
            << "^FAIL  cancel in flight \\[0x01, 0x81\\]: after the cancel, (stream offset \\d+ "
               "came back \\(0x[0-9a-f]{2}\\), more than the device said it took|endpoint 0x01: "
               "a write of \\d+ bytes reported 0 taken, but \\d+ of them had already come back|"
               "a fresh loop: stream offset 0: received 0x[0-9a-f]{2}, expected 0x[0-9a-f]{2})$"
            << true;
        // Write 50 is in queued transfers: everything the device took came
        // back, but it stopped taking the stream long before its end.
        QTest::newRow("a device that stops taking writes")
            << as_is << std::vector<Fault>{{0x01, 50, FaultKind::NoCompletion, 0}} << QString()
            << starts("FAIL  queued transfers [0x01, 0x81]: no data moved for 2 s after ") << true;
        // A byte changed on its way through the loop is said as every mismatch
        // line says it, in the streaming cases as in the round trips.
        QTest::newRow("a loop that changes a byte of a stream")
            << as_is << std::vector<Fault>{{0x01, 50, FaultKind::Corrupt, 7}} << QString()
            << "^FAIL  queued transfers \\[0x01, 0x81\\]: stream offset \\d+: received "
               "0x[0-9a-f]{2}, expected 0x[0-9a-f]{2}$"
            << true;
        QTest::newRow("a loop that changes a byte of every write")
            << as_is << on_out(FaultKind::Corrupt) << QString()
            << starts("FAIL  halt 0x01 [0x01, 0x81]: after the clear, byte 0 came back as 0xff, "
                      "written 0x00")
            << false;
        QTest::newRow("a control buffer that keeps one packet")
            << with_buffer << std::vector<Fault>{{0x00, 0, FaultKind::FirstPacketOnly, 0}}
            << QString()
            << starts("FAIL  control round trip [EP0]: 65 bytes written, byte 64 came back as "
                      "0x00, written 0x03")
            << true;
    }

    void check_catches_what_firmware_gets_wrong() {
        QFETCH(std::function<void(DeviceSpec&)>, describe);
        QFETCH(std::vector<Fault>, faults);
        QFETCH(QString, summary);
        QFETCH(QString, line);
        QFETCH(bool, only);
        DeviceSpec described = loop_device();
        described.rate_bytes_per_second = 20 * 1000 * 1000;
        describe(described);
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        const Run run = run_gauge({"0x1209", "0x7a11", "check"});
        const QStringList lines = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        const QStringList failed = lines.filter(QRegularExpression("^FAIL"));
        const QRegularExpression expected(line);
        if (!summary.isEmpty()) {
            QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
            QVERIFY2(failed.isEmpty(), qPrintable(run.out));
            QVERIFY2(!lines.filter(expected).isEmpty(), qPrintable(run.out));
            QVERIFY2(lines.last().startsWith(summary), qPrintable(run.out));
        } else {
            QVERIFY2(run.exit_code == 8, qPrintable(run.diagnostics()));
            // The first case the fault touches fails; a device that stays
            // halted, or loses a packet after every clear, may take later
            // cases down with it.
            QVERIFY2(!failed.isEmpty() && expected.match(failed.first()).hasMatch(),
                     qPrintable(run.out));
            QVERIFY2(!only || failed.size() == 1, qPrintable(run.out));
        }
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // The standard requests the Command Verifier checks: each case passes
    // (or skips where the device has nothing to check) on a sound device of
    // every speed, and fails, alone, on the firmware fault it is there for,
    // saying what the device did.
    void check_standard_requests_data() {
        QTest::addColumn<std::function<void(DeviceSpec&)>>("describe");
        QTest::addColumn<std::vector<Fault>>("faults");
        QTest::addColumn<QString>("line"); // the case's line
        const std::function<void(DeviceSpec&)> as_is = [](DeviceSpec&) {};
        const auto speed = [](Speed link, uint16_t packet) {
            return std::function<void(DeviceSpec&)>([=](DeviceSpec& device) {
                device.speed = link;
                for (EndpointSpec& endpoint :
                     device.configs[0].interfaces[0].alt_settings[0].endpoints)
                    endpoint.max_packet_size = packet;
            });
        };
        const std::function<void(DeviceSpec&)> usb21 = [](DeviceSpec& device) {
            device.bcd_usb = 0x0210;
        };
        const auto ep0 = [](FaultKind kind) { return std::vector<Fault>{{0x00, 0, kind, 0}}; };
        const auto on_out = [](FaultKind kind) { return std::vector<Fault>{{0x01, 0, kind, 0}}; };
        const std::vector<Fault> none;
        QTest::newRow("high speed: bad descriptors stall")
            << as_is << none
            << "^PASS  bad descriptor \\[EP0\\]: GET_DESCRIPTOR\\(type 0x42\\), "
               "GET_DESCRIPTOR\\(configuration 1\\), GET_DESCRIPTOR\\(string 3\\) stall";
        QTest::newRow("high speed: the other speed described")
            << as_is << none
            << "^PASS  other speed \\[EP0\\]: the device qualifier and 1 other-speed "
               "configuration\\(s\\) describe the device at full speed";
        QTest::newRow("full speed only: the other speed stalls")
            << speed(Speed::Full, 64) << none
            << "^PASS  other speed \\[EP0\\]: full speed only: the device qualifier and the "
               "other-speed configuration stall$";
        QTest::newRow("SuperSpeed: the other speed stalls")
            << speed(Speed::Super, 1024) << none
            << "^PASS  other speed \\[EP0\\]: the device qualifier and the other-speed "
               "configuration stall, as they must at super speed$";
        QTest::newRow("USB 2.00 without a BOS")
            << as_is << none
            << "^SKIP  BOS \\[EP0\\]: bcdUSB 2.00 needs no BOS descriptor, and it stalls$";
        QTest::newRow("USB 2.10 with a BOS")
            << usb21 << none
            << "^PASS  BOS \\[EP0\\]: bcdUSB 2.10, wTotalLength as sent, 1 capabilities \\(USB "
               "2.0 extension\\)";
        QTest::newRow("SuperSpeed with a BOS")
            << speed(Speed::Super, 1024) << none
            << "^PASS  BOS \\[EP0\\]: bcdUSB 3.00, wTotalLength as sent, 2 capabilities \\(USB "
               "2.0 extension, SuperSpeed\\)";
        QTest::newRow("requests to what is missing stall")
            << as_is << none
            << "^PASS  requests that must fail \\[EP0\\]: 10 requests stalled, 2 rounds queued";
        QTest::newRow("alternate settings, every one visited")
            << std::function<void(DeviceSpec&)>([](DeviceSpec& device) {
                   AltSettingSpec idle;
                   idle.number = 1;
                   device.configs[0].interfaces[0].alt_settings.push_back(idle);
               })
            << none
            << "^PASS  alternate settings \\[EP0, 0x01, 0x81\\]: GET_CONFIGURATION 1, "
               "GET_INTERFACE 0 on 1 interface\\(s\\); SET_INTERFACE to setting\\(s\\) 1, 0 "
               "of interface 0, each read back, and 1536 bytes looped as sent after it$";
        QTest::newRow("the toggle after a clear")
            << as_is << none << "^PASS  toggle after clear \\[0x01, 0x81\\]: ";
        QTest::newRow("an invalid descriptor type answered")
            << as_is << ep0(FaultKind::AnswersBadDescriptor)
            << "^FAIL  bad descriptor \\[EP0\\]: GET_DESCRIPTOR\\(type 0x42\\) was answered "
               "with 18 bytes instead of a STALL; GET_DESCRIPTOR\\(configuration 1\\) was "
               "answered with 18 bytes";
        QTest::newRow("an other-speed configuration copied from high speed")
            << as_is << ep0(FaultKind::CopiesOtherSpeed)
            << "^FAIL  other speed \\[EP0\\]: other-speed configuration 0: endpoint 0x01 has "
               "512 bytes, which full speed does not allow";
        QTest::newRow("USB 2.10 lacking its BOS")
            << usb21 << ep0(FaultKind::LacksBos)
            << "^FAIL  BOS \\[EP0\\]: bcdUSB 2.10 requires a BOS descriptor, but "
               "GET_DESCRIPTOR\\(BOS\\) stalls$";
        QTest::newRow("requests to a missing interface and endpoint answered")
            << as_is << ep0(FaultKind::AnswersMissingRecipients)
            << "^FAIL  requests that must fail \\[EP0\\]: GET_STATUS\\(interface 1\\) did not "
               "stall: it was answered; CLEAR_FEATURE\\(interface 1\\) did not stall: it was "
               "answered; GET_STATUS\\(endpoint 0x02\\) did not stall";
        QTest::newRow("a toggle kept across SET_INTERFACE")
            << as_is << on_out(FaultKind::KeepsToggleAcrossSetInterface)
            << "^FAIL  alternate settings \\[EP0, 0x01, 0x81\\]: after SET_INTERFACE back to "
               "setting 0, .* \\(a data toggle not reset drops a packet as a repeat\\)$";
        QTest::newRow("a toggle reset only when halted")
            << as_is << on_out(FaultKind::KeepsToggleUnlessHalted)
            << "^FAIL  toggle after clear \\[0x01, 0x81\\]: after a clear of the endpoints while "
               "not halted \\(round 1\\), ";
    }

    void check_standard_requests() {
        QFETCH(std::function<void(DeviceSpec&)>, describe);
        QFETCH(std::vector<Fault>, faults);
        QFETCH(QString, line);
        DeviceSpec described = loop_device();
        describe(described);
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        const Run run = run_gauge({"0x1209", "0x7a11", "check"});
        const QStringList lines = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        const QStringList failed = lines.filter(QRegularExpression("^FAIL"));
        QVERIFY2(!lines.filter(QRegularExpression(line)).isEmpty(), qPrintable(run.diagnostics()));
        if (line.startsWith("^FAIL")) {
            QVERIFY2(run.exit_code == 8, qPrintable(run.diagnostics()));
            QVERIFY2(failed.size() == 1, qPrintable(run.out));
        } else {
            QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
            QVERIFY2(failed.isEmpty(), qPrintable(run.out));
        }
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // Windows readiness: a section of its own after the other cases, each
    // line saying what Windows will do with the board. Missing descriptors
    // are skipped with their consequence; unsound ones fail.
    void check_windows_readiness_data() {
        QTest::addColumn<std::function<void(DeviceSpec&)>>("describe");
        QTest::addColumn<std::vector<Fault>>("faults");
        QTest::addColumn<QStringList>("lines"); // each matches a line, in this order
        QTest::addColumn<int>("status");
        const auto with = [](uint8_t ms_os_10, uint8_t ms_os_20, const char* serial) {
            return std::function<void(DeviceSpec&)>([=](DeviceSpec& device) {
                device.ms_os_10_vendor_code = ms_os_10;
                device.ms_os_20_vendor_code = ms_os_20;
                device.bcd_usb = ms_os_20 ? 0x0210 : 0;
                device.serial = serial;
            });
        };
        const std::vector<Fault> none;
        QTest::newRow("no Microsoft OS descriptors, no serial number")
            << with(0, 0, "") << none
            << QStringList{"^Windows readiness:$",
                           "^SKIP  MS OS 1.0 \\[EP0\\]: no string 0xEE: Windows finds no MS OS 1.0 "
                           "descriptors",
                           "^SKIP  MS OS 2.0 \\[EP0\\]: bcdUSB 0x0200: Windows asks for no BOS "
                           "below "
                           "0x0201, so it finds no MS OS 2.0 descriptors$",
                           "^SKIP  serial number \\[EP0\\]: the device has none: Windows takes it "
                           "for a new device in every port",
                           "^SKIP  WinUSB \\[interface 0\\]: interface 0 needs a driver installed "
                           "by "
                           "hand \\(Zadig, or an INF file\\): no Microsoft OS descriptors$"}
            << 0;
        QTest::newRow("MS OS 1.0 and a serial number")
            << with(0x20, 0, "TL-0001") << none
            << QStringList{"^PASS  MS OS 1.0 \\[EP0\\]: string 0xEE \"MSFT100\", vendor code 0x20, "
                           "an extended compat ID of 1 function\\(s\\), \"WINUSB\" for interface "
                           "0: "
                           "WinUSB binds by itself$",
                           "^PASS  serial number \\[EP0\\]: \"TL-0001\": Windows keeps the "
                           "board's driver and settings from port to port$",
                           "^PASS  WinUSB \\[interface 0\\]: WinUSB binds by itself to interface 0 "
                           "\\(MS OS 1.0\\)$"}
            << 0;
        QTest::newRow("MS OS 2.0 at bcdUSB 2.10")
            << with(0, 0x21, "TL-0001") << none
            << QStringList{"^PASS  BOS \\[EP0\\]: bcdUSB 2.10, wTotalLength as sent, 2 "
                           "capabilities \\(USB 2.0 extension, platform\\)",
                           "^PASS  MS OS 2.0 \\[EP0\\]: vendor code 0x21, a 158-byte set for "
                           "Windows 0x06030000, compatible ID \"WINUSB\" and DeviceInterfaceGUID "
                           "\\{6e45736a-0a41-4a2b-8c53-74616c6c7900\\} for interface 0: WinUSB "
                           "binds by itself$",
                           "^PASS  WinUSB \\[interface 0\\]: WinUSB binds by itself to interface 0 "
                           "\\(MS OS 2.0\\)$"}
            << 0;
        QTest::newRow("MS OS 2.0 of a composite device, in function subsets")
            << std::function<void(DeviceSpec&)>([=](DeviceSpec& device) {
                   with(0, 0x21, "TL-0001")(device);
                   InterfaceSpec second;
                   second.number = 1;
                   second.alt_settings = {AltSettingSpec{}};
                   device.configs[0].interfaces.push_back(second);
               })
            << none
            << QStringList{"^PASS  MS OS 2.0 \\[EP0\\]: vendor code 0x21, a \\d+-byte set .* for "
                           "interface 0: WinUSB binds by itself$"}
            << 0;
        QTest::newRow("an MS OS 2.0 set whose header says a longer set")
            << with(0, 0x21, "TL-0001") << std::vector<Fault>{{0x00, 0, FaultKind::BadMsOs20Set, 0}}
            << QStringList{"^FAIL  MS OS 2.0 \\[EP0\\]: the set header says wTotalLength 166, the "
                           "BOS 158 and 158 bytes came: Windows does not use the set$",
                           "^SKIP  WinUSB \\[interface 0\\]: interface 0 needs a driver installed "
                           "by hand"}
            << 8;
        QTest::newRow("bcdUSB 2.10 without its BOS")
            << std::function<void(DeviceSpec&)>([](DeviceSpec& device) { device.bcd_usb = 0x0210; })
            << std::vector<Fault>{{0x00, 0, FaultKind::LacksBos, 0}}
            << QStringList{"^FAIL  BOS \\[EP0\\]: bcdUSB 2.10 requires a BOS descriptor",
                           "^SKIP  MS OS 2.0 \\[EP0\\]: bcdUSB 0x0210 but no BOS: Windows 8 and "
                           "later ask for it and get none, so it finds no MS OS 2.0 descriptors$"}
            << 8;
        QTest::newRow("a serial number with a comma")
            << with(0, 0, "TL,0001") << none
            << QStringList{"^FAIL  serial number \\[EP0\\]: serial number \"TL,0001\" holds a "
                           "character Windows does not take \\(below 0x20, above 0x7f, or a "
                           "comma\\): it is ignored, and every port is a new device$"}
            << 8;
        // Device text in a check's line is escaped as every line escapes it,
        // not blotted out.
        QTest::newRow("a serial number with a control character")
            << with(0, 0,
                    "TL\x1b"
                    "0001")
            << none
            << QStringList{"^FAIL  serial number \\[EP0\\]: serial number \"TL\\\\x1b0001\" holds "
                           "a "
                           "character Windows does not take"}
            << 8;
    }

    void check_windows_readiness() {
        QFETCH(std::function<void(DeviceSpec&)>, describe);
        QFETCH(std::vector<Fault>, faults);
        QFETCH(QStringList, lines);
        QFETCH(int, status);
        DeviceSpec described = loop_device();
        describe(described);
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        const Run run = run_gauge({"0x1209", "0x7a11", "check"});
        QVERIFY2(run.exit_code == status, qPrintable(run.diagnostics()));
        const QStringList out = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        int at = 0;
        for (const QString& line : lines) {
            const QRegularExpression expected(line);
            while (at < out.size() && !expected.match(out[at]).hasMatch())
                ++at;
            QVERIFY2(at < out.size(), qPrintable("no line, in order, matching " + line + "\n" +
                                                 QString::fromUtf8(run.out)));
        }
        // The section comes after every other case, just before the summary.
        const int heading = out.indexOf("Windows readiness:");
        QVERIFY2(heading > 0 && out[heading - 1].startsWith("SKIP  control round trip") &&
                     out.size() - heading == 6,
                 qPrintable(run.out));
        const Run json = run_gauge({"0x1209", "0x7a11", "check", "--json"});
        const QList<QByteArray> events = json.out.trimmed().split('\n');
        QCOMPARE(events.size(), out.size() - 2); // no heading, no first line
        for (int i = 0; i < events.size() - 1; ++i) {
            const QJsonObject event = QJsonDocument::fromJson(events[i]).object();
            QCOMPARE(event.value("section").toString(),
                     i >= events.size() - 5 ? QString("Windows readiness") : QString());
        }
    }

    // check --resets N: the board reset N times after the other cases, in a
    // section of its own; each time it must come back with the descriptors
    // it had and a working loop. The first failure names the reset and the
    // field that differed. Without --resets nothing is reset.
    void check_resets_the_board_when_asked_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<std::vector<Fault>>("faults");
        QTest::addColumn<QString>("line"); // the last case's line
        QTest::addColumn<int>("status");
        const QStringList check{"0x1209", "0x7a11", "check"};
        QTest::newRow("five resets of a sound board")
            << check + QStringList{"--resets", "5"} << std::vector<Fault>{}
            << "PASS  resets [EP0, 0x01, 0x81]: 5 reset(s), each coming back with the "
               "descriptors it had (device and 1 configuration(s)) and 2048 bytes looped as sent "
               "after"
            << 0;
        QTest::newRow("a board that changes at its third reset")
            << check + QStringList{"--resets", "5"}
            << std::vector<Fault>{{0x00, 3, FaultKind::ChangesOnReset, 0}}
            << "FAIL  resets [EP0, 0x01, 0x81]: reset 3 of 5: configuration 0 byte 8 (bMaxPower) "
               "was 0x32, now 0x00 (before the first reset)"
            << 8;
        QTest::newRow("a board enumerated anew at its second reset")
            << check + QStringList{"--resets", "3"}
            << std::vector<Fault>{{0x00, 2, FaultKind::ReenumeratesOnReset, 0}}
            << "FAIL  resets [EP0, 0x01, 0x81]: reset 2 of 3: the board did not come back as "
               "the device it was: its descriptors changed, or its configuration could not be "
               "set again, and the system enumerated it anew"
            << 8;
        QTest::newRow("no resets unless asked")
            << check << std::vector<Fault>{{0x00, 1, FaultKind::ChangesOnReset, 0}}
            << "SKIP  WinUSB [interface 0]: interface 0 needs a driver installed by hand (Zadig, "
               "or an INF file): no Microsoft OS descriptors"
            << 0;
    }

    void check_resets_the_board_when_asked() {
        QFETCH(QStringList, args);
        QFETCH(std::vector<Fault>, faults);
        QFETCH(QString, line);
        QFETCH(int, status);
        Emulator emulator;
        const DeviceId device = emulator.add_device(loop_device());
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        const Run run = run_gauge(args);
        QVERIFY2(run.exit_code == status, qPrintable(run.diagnostics()));
        const QStringList out = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(out.size() >= 3 && out[out.size() - 2] == line, qPrintable(run.out));
        QCOMPARE(out.contains("Enumeration robustness:"), args.contains("--resets"));
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // An interface another driver holds gets no request of the check's: the
    // alternate settings case reads back and switches only those claimed.
    void alternate_settings_leave_a_passed_over_interface_alone() {
        DeviceSpec described = loop_device();
        InterfaceSpec second;
        second.number = 1;
        second.alt_settings = {AltSettingSpec{}};
        described.configs[0].interfaces.push_back(second);
        Emulator emulator;
        emulator.add_device(described);
        libusb_context* context = nullptr;
        QCOMPARE(libusb_init(&context), 0);
        const auto exit_context = qScopeGuard([&] { libusb_exit(context); });
        std::vector<usb::DeviceRef> boards = usb::find_devices(context, kVendor, kProduct);
        QCOMPARE(boards.size(), size_t(1));
        const pipegauge::ClaimedConfiguration claimed(boards.front(), "the board",
                                                      usb::UsbStack::Linux);
        pipegauge::CheckTarget target;
        target.context = context;
        target.handle = claimed.handle();
        target.speed = libusb_get_device_speed(boards.front().get());
        target.endpoints = claimed.endpoints();
        target.passed_over = {1};
        const pipegauge::CheckOutcome outcome = pipegauge::check_alternate_settings(target);
        QCOMPARE(outcome.verdict, pipegauge::CheckVerdict::Pass);
        QVERIFY2(
            QString::fromStdString(outcome.detail).contains("GET_INTERFACE 0 on 1 interface(s)"),
            outcome.detail.c_str());
    }

    // WinUSB clears the halt of a single-interface board's endpoint itself
    // when the stalled transfer comes back (AUTO_CLEAR_STALL): the halt case
    // then says so, and that the device's own clear went untested, instead of
    // passing it. The catalogue runs in this process, told it is on WinUSB,
    // against a board whose host side clears after every stall.
    void halt_case_says_what_the_stack_cleared_data() {
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QString>("detail");
        QTest::newRow("WinUSB") << usb::UsbStack::WinUsb << true
                                << "SET_FEATURE halts it (GET_STATUS 1, the next transfer stalls); "
                                   "WinUSB cleared the halt itself after the stalled transfer "
                                   "(GET_STATUS 0), so the device's CLEAR_FEATURE was not "
                                   "tested; two packets go through after, leaving it not halted";
        QTest::newRow("Linux") << usb::UsbStack::Linux << false
                               << "the halt was gone after the stalled transfer (GET_STATUS 0), "
                                  "before any CLEAR_FEATURE(ENDPOINT_HALT): a halt stays until "
                                  "the host clears it";
    }
    void halt_case_says_what_the_stack_cleared() {
        QFETCH(usb::UsbStack, stack);
        QFETCH(bool, passes);
        QFETCH(QString, detail);
        Emulator emulator;
        const DeviceId device = emulator.add_device(loop_device());
        emulator.add_fault(device, Fault{0x81, 0, FaultKind::ClearsHaltAfterStall, 0});
        libusb_context* context = nullptr;
        QCOMPARE(libusb_init(&context), 0);
        const auto exit_context = qScopeGuard([&] { libusb_exit(context); });
        std::vector<usb::DeviceRef> boards = usb::find_devices(context, kVendor, kProduct);
        QCOMPARE(boards.size(), size_t(1));
        std::map<std::string, pipegauge::CheckOutcome> outcomes;
        {
            const pipegauge::ClaimedConfiguration claimed(boards.front(), "the board", stack);
            const pipegauge::StreamPattern pattern(pipegauge::PatternKind::Mod63, 128 * 1024, 0,
                                                   512);
            pipegauge::CheckTarget target;
            target.context = context;
            target.handle = claimed.handle();
            target.speed = libusb_get_device_speed(boards.front().get());
            target.endpoints = claimed.endpoints();
            for (const usb::EndpointInfo& endpoint : target.endpoints)
                (endpoint.is_in() ? target.loop_in : target.loop_out) = endpoint;
            target.pattern = &pattern;
            target.stream_pattern = &pattern;
            target.stack = stack;
            pipegauge::run_catalogue(target, [&](const pipegauge::CheckOutcome& outcome) {
                outcomes[outcome.name] = outcome;
            });
        }
        QVERIFY(outcomes.count("halt 0x81") == 1);
        const pipegauge::CheckOutcome& halt_in = outcomes["halt 0x81"];
        QCOMPARE(halt_in.verdict,
                 passes ? pipegauge::CheckVerdict::Pass : pipegauge::CheckVerdict::Fail);
        QCOMPARE(QString::fromStdString(halt_in.detail), detail);
        // The OUT endpoint, which the host leaves halted, tests the clear.
        QCOMPARE(outcomes["halt 0x01"].verdict, pipegauge::CheckVerdict::Pass);
        QVERIFY(QString::fromStdString(outcomes["halt 0x01"].detail)
                    .contains("CLEAR_FEATURE clears it"));
        QVERIFY(emulator.clear_halt_count(device, 0x81) >= 1);
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // Every packet of mod63 (and of a counter, at 512-byte packets) holds the
    // same bytes, so whole packets misplaced in the loop pass unseen with it.
    // The streaming cases send a stream that differs from packet to packet
    // unless told otherwise, and each of them fails on such a device; the
    // halt and short-read cases keep mod63, which such a loop still returns.
    void check_streams_catch_misplaced_packets_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("two packets swapped") << int(FaultKind::SwapsPackets);
        QTest::newRow("a packet repeated, the next lost") << int(FaultKind::RepeatsPacket);
    }

    void check_streams_catch_misplaced_packets() {
        QFETCH(int, kind);
        DeviceSpec described = loop_device();
        described.rate_bytes_per_second = 20 * 1000 * 1000;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        emulator.add_fault(device, Fault{0x01, 0, static_cast<FaultKind>(kind), 0});
        const Run run = run_gauge({"0x1209", "0x7a11", "check"});
        QVERIFY2(run.exit_code == 8, qPrintable(run.diagnostics()));
        const QStringList lines = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        QStringList failed;
        for (const QString& line : lines.filter(QRegularExpression("^FAIL")))
            failed << line.section(" [", 0, 0);
        QCOMPARE(failed, (QStringList{"FAIL  queued transfers", "FAIL  cancel in flight",
                                      "FAIL  varied lengths"}));
        // The seed is printed, so that a failing stream can be replayed.
        QVERIFY2(QRegularExpression("random pattern, seed \\d+").match(lines.first()).hasMatch(),
                 qPrintable(lines.first()));
    }

    // The service interval case reads each isochronous and interrupt IN
    // endpoint for a second: a sound source keeps every interval with data
    // in its pattern; one that loses isochronous packets, alone or in a
    // burst, or stops answering interrupt polls fails that case alone. The
    // isochronous endpoint lives in setting 1 of interface 1, which the case
    // selects and leaves at setting 0 again.
    void check_keeps_service_intervals_data() {
        QTest::addColumn<std::vector<Fault>>("faults");
        QTest::addColumn<QStringList>("lines"); // its lines, the failed one first
        const QString iso_pass = "^PASS  service interval 0x84 \\[0x84\\]: (\\d+) packets in "
                                 "\\1 intervals \\(every 125 µs, [0-9.]+ (ms|s)\\), none lost, "
                                 "\\d+ bytes following the \\w+ pattern \\(setting 1 of "
                                 "interface 1\\)$";
        const QString interrupt_pass = "^PASS  service interval 0x83 \\[0x83\\]: \\d+ completions "
                                       "in \\d+ intervals \\(every 8 ms, [0-9.]+ (ms|s)\\), "
                                       "\\d+ bytes following the \\w+ pattern$";
        QTest::newRow("a sound source")
            << std::vector<Fault>{} << QStringList{interrupt_pass, iso_pass};
        QTest::newRow("every 100th isochronous packet lost")
            << std::vector<Fault>{{0x84, 0, FaultKind::LosesPackets, 100}}
            << QStringList{"^FAIL  service interval 0x84 \\[0x84\\]: \\d+ packets lost "
                           "\\([0-9.]+ %\\), longest gap 1 packet \\(125 µs\\) of \\d+ "
                           "intervals at every 125 µs: the device missed its service interval$",
                           interrupt_pass};
        QTest::newRow("a burst of 16 isochronous packets lost")
            << std::vector<Fault>{{0x84, 2, FaultKind::LosesBurst, 16}}
            << QStringList{"^FAIL  service interval 0x84 \\[0x84\\]: 16 packets lost "
                           "\\([0-9.]+ %\\), longest gap 16 packets \\(2 ms\\) of \\d+ "
                           "intervals",
                           interrupt_pass};
        QTest::newRow("interrupt polls no longer answered")
            << std::vector<Fault>{{0x83, 100, FaultKind::NoCompletion, 0}}
            << QStringList{"^FAIL  service interval 0x83 \\[0x83\\]: \\d+ completions in "
                           "\\d+ intervals \\(every 8 ms, [0-9.]+ (ms|s)\\): the device let "
                           "\\d+ polls pass$",
                           iso_pass};
    }

    void check_keeps_service_intervals() {
        QFETCH(std::vector<Fault>, faults);
        QFETCH(QStringList, lines);
        // Sources in the check's own pattern, Gadget Zero's; the interrupt
        // one polled every 8 ms, which the emulator answers many times over
        // (it keeps no time of its own).
        DeviceSpec described = gauge_device();
        EndpointSpec& interrupt = described.configs[0].interfaces[0].alt_settings[0].endpoints[5];
        interrupt.pattern = SourcePattern::Mod63;
        interrupt.interval = 7;
        described.configs[0].interfaces[1].alt_settings[1].endpoints[1].pattern =
            SourcePattern::Mod63;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        const Run run = run_gauge({"0x1209", "0x7a11", "check"});
        const QStringList out = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        const QStringList failed = out.filter(QRegularExpression("^FAIL"));
        const bool sound = lines.first().startsWith("^PASS");
        const QString seen =
            out.filter(QRegularExpression("^FAIL|service interval")).join('\n') + "\n" + run.err;
        QVERIFY2(run.exit_code == (sound ? 0 : 8), qPrintable(seen));
        QVERIFY2(sound ? failed.isEmpty() : failed.size() == 1, qPrintable(seen));
        for (const QString& line : lines)
            QVERIFY2(!out.filter(QRegularExpression(line)).isEmpty(),
                     qPrintable(line + "\n" + seen));
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // A board that vanishes during check is not blamed on its firmware: the
    // check ends at once with the disconnect line, naming the case, and
    // status 1, whether a case on endpoint 0 or a streaming one was running.
    void check_ends_at_a_disconnect_data() {
        QTest::addColumn<Fault>("unplug");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QString>("running");
        QTest::newRow("during a halt case")
            << Fault{0x01, 1, FaultKind::Disconnect, 0} << false << "halt 0x01";
        QTest::newRow("during a streaming case, JSON")
            << Fault{0x01, 40, FaultKind::Disconnect, 0} << true << "queued transfers";
        QTest::newRow("during a streaming case")
            << Fault{0x01, 40, FaultKind::Disconnect, 0} << false << "queued transfers";
    }

    void check_ends_at_a_disconnect() {
        QFETCH(Fault, unplug);
        QFETCH(bool, json);
        QFETCH(QString, running);
        Emulator emulator;
        const DeviceId device = emulator.add_device(loop_device());
        emulator.add_fault(device, unplug);
        const Run run = run_gauge(json ? QStringList{"0x1209", "0x7a11", "check", "--json"}
                                       : QStringList{"0x1209", "0x7a11", "check"});
        QVERIFY2(run.exit_code == 1, qPrintable(run.diagnostics()));
        QVERIFY2(run.err.contains(qPrintable("pipegauge: the device was disconnected during the "
                                             "run (checking " +
                                             running + ")\n")),
                 qPrintable(run.diagnostics()));
        QVERIFY2(!run.out.contains("FAIL") && !run.out.contains("\"FAIL\""),
                 qPrintable(run.diagnostics()));
        QVERIFY2(!run.out.contains("control round trip"), qPrintable(run.diagnostics()));
        const QString last = QString::fromUtf8(run.out.trimmed().split('\n').last());
        if (json) {
            const QJsonObject summary = QJsonDocument::fromJson(last.toUtf8()).object();
            QCOMPARE(summary.value("event").toString(), QStringLiteral("check_summary"));
            QCOMPARE(summary.value("outcome").toString(), QStringLiteral("disconnected"));
            QCOMPARE(summary.value("ended_in").toString(), running);
            QCOMPARE(summary.value("failed").toInt(), 0);
        } else {
            QVERIFY2(last.startsWith("checks: ") &&
                         last.endsWith(" s; disconnected during " + running),
                     qPrintable(last));
        }
    }

    // A string descriptor's bLength is worded as the fault it is: one that
    // disagrees with what came back says both, an odd one that agrees says
    // why odd is wrong (not "bLength 5 but 5 bytes came back").
    void check_words_a_string_length_as_its_fault_data() {
        QTest::addColumn<QByteArray>("string");
        QTest::addColumn<QString>("problem");
        QTest::newRow("odd, as long as what came")
            << QByteArray("\x05\x03\x61\x00\x62", 5)
            << "string 2 has the odd bLength 5: after its 2-byte header a string descriptor "
               "holds UTF-16 characters of 2 bytes each";
        QTest::newRow("longer than what came") << QByteArray("\x08\x03\x61\x00\x62\x00", 6)
                                               << "string 2 has bLength 8 but 6 bytes came back";
    }

    void check_words_a_string_length_as_its_fault() {
        QFETCH(QByteArray, string);
        QFETCH(QString, problem);
        DeviceSpec described = loop_device();
        described.wire_strings[2] = std::vector<uint8_t>(string.begin(), string.end());
        Emulator emulator;
        emulator.add_device(described);
        const Run run = run_gauge({"0x1209", "0x7a11", "check"});
        QVERIFY2(run.exit_code == 8, qPrintable(run.diagnostics()));
        QVERIFY2(run.out.contains("\nFAIL  string descriptors [EP0]: " + problem.toUtf8() + "\n"),
                 qPrintable(run.diagnostics()));
    }

    // A board whose transfers on one endpoint all end "No such device" but
    // which never leaves (it answers GET_STATUS, it stays listed) has failed
    // transfers, as a run takes them: every case that meets them FAILs, the
    // streaming ones too, and none reports a disconnect (a FAIL, then "the
    // device was disconnected", was two verdicts for one error).
    void check_judges_no_device_from_a_board_that_stays() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(loop_device());
        emulator.add_fault(device, Fault{0x01, 0, FaultKind::NoDevice, 0});
        const Run run = run_gauge({"0x1209", "0x7a11", "check"}, {}, 60000);
        QVERIFY2(run.exit_code == 8, qPrintable(run.diagnostics()));
        QVERIFY2(!run.err.contains("disconnected"), qPrintable(run.diagnostics()));
        const QStringList lines = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(!lines.last().contains("disconnected"), qPrintable(run.diagnostics()));
        QVERIFY2(!lines.filter(QRegularExpression("^FAIL  halt 0x01 .*No such device")).isEmpty(),
                 qPrintable(run.diagnostics()));
        QVERIFY2(!lines
                      .filter(QRegularExpression(
                          "^FAIL  queued transfers \\[0x01, 0x81\\]: transfers failed with \"No "
                          "such device \\(it may have been disconnected\\)\", but the device "
                          "never left: it is still at bus \\d+, address \\d+$"))
                      .isEmpty(),
                 qPrintable(run.diagnostics()));
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // SIGINT or SIGTERM is the user's, not the firmware's: the check ends in
    // the case it was in, the cases that ran stand, nothing is failed for it,
    // and the status is that of a stopped run. A slow link keeps each case
    // running long enough to be stopped in.
    void check_stops_at_a_signal_data() {
        QTest::addColumn<QString>("after"); // the line the signal follows
        QTest::addColumn<QString>("during");
        QTest::newRow("queued transfers") << "PASS  short read"
                                          << "queued transfers";
        QTest::newRow("cancel in flight") << "PASS  queued transfers"
                                          << "cancel in flight";
    }

    void check_stops_at_a_signal() {
        QFETCH(QString, after);
        QFETCH(QString, during);
        DeviceSpec described = loop_device();
        described.rate_bytes_per_second = 1000 * 1000;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        QProcess process;
        prepare(process);
        process.start(QStringLiteral(PIPEGAUGE_PATH), {"0x1209", "0x7a11", "check"});
        QVERIFY(process.waitForStarted());
        QByteArray out;
        for (QByteArray line = wait_for_line(process, 20000); !line.isEmpty();
             line = wait_for_line(process, 20000)) {
            out += line;
            if (line.startsWith(after.toUtf8()))
                break;
        }
        QVERIFY2(out.contains(after.toUtf8()), out.constData());
        // Well into the next case, which lasts about 3 s on this link.
        QTest::qWait(700);
        process.terminate();
        QVERIFY(process.waitForFinished(20000));
        out += process.readAllStandardOutput();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 0, out.constData());
        const QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.filter(QRegularExpression("^FAIL")).isEmpty(), out.constData());
        QVERIFY2(lines.filter(QRegularExpression("^\\w+  " + during)).isEmpty(), out.constData());
        QVERIFY2(lines.last().startsWith("checks: ") &&
                     lines.last().endsWith(" s; stopped by signal during " + during),
                 out.constData());
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // A device that returns a little at a time (a packet a read, each 50 ms
    // late): "cancel in flight" cancels when its time is up, as the other
    // streaming cases stop, rather than once 1 MiB has looped however long
    // that takes.
    void check_cancel_in_flight_is_bounded_on_a_slow_device() {
        DeviceSpec described = loop_device();
        described.latency_microseconds = 50 * 1000;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        emulator.add_fault(device, Fault{0x81, 0, FaultKind::Short, 512});
        const Run run = run_gauge({"0x1209", "0x7a11", "check"}, {}, 120000);
        const QRegularExpressionMatch cancel =
            QRegularExpression("^PASS  cancel in flight \\[0x01, 0x81\\]: cancelled \\d+ writes "
                               "and \\d+ reads of \\d+ bytes after (\\d+) bytes had looped in the "
                               "3 s limit;",
                               QRegularExpression::MultilineOption)
                .match(QString::fromUtf8(run.out));
        QVERIFY2(cancel.hasMatch(), qPrintable(run.diagnostics()));
        QVERIFY2(cancel.captured(1).toLongLong() < (1 << 20), qPrintable(run.diagnostics()));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
    }

    // A loop that returns 100 bytes a read, each 40 ms late, is intact but
    // slow: a streaming case that stops waiting for the bytes still coming
    // back leaves them in the loop, and the next case must not take them for
    // its own stream (they failed it at stream offset 0). Every streaming
    // case passes or is skipped, saying why; none fails. The delay stays
    // within the 50 ms an emptying read waits: a read given up before the
    // device answers brings nothing, and the bytes stay in the loop.
    void check_streams_do_not_fail_on_what_a_case_left() {
        DeviceSpec described = loop_device();
        described.latency_microseconds = 40 * 1000;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        emulator.add_fault(device, Fault{0x81, 0, FaultKind::Short, 100});
        const Run run = run_gauge({"0x1209", "0x7a11", "check"}, {}, 120000);
        const QStringList lines = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        for (const char* name : {"queued transfers", "cancel in flight", "varied lengths"}) {
            const QStringList found =
                lines.filter(QRegularExpression(QString("^\\w+  %1 ").arg(name)));
            QVERIFY2(found.size() == 1, qPrintable(run.diagnostics()));
            QVERIFY2(!found.first().startsWith("FAIL"), qPrintable(run.diagnostics()));
        }
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // Bytes a case left still coming back that never come (the IN endpoint
    // goes quiet once "queued transfers" has ended): the next case waits for
    // them and is a SKIP that says so, not a verdict on a loop it cannot
    // start from a known point.
    void check_skips_a_case_the_leftovers_never_leave() {
        DeviceSpec described = loop_device();
        described.latency_microseconds = 40 * 1000;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        emulator.add_fault(device, Fault{0x81, 0, FaultKind::Short, 100});
        QProcess process;
        prepare(process);
        process.start(QStringLiteral(PIPEGAUGE_PATH), {"0x1209", "0x7a11", "check"});
        QVERIFY(process.waitForStarted());
        QByteArray out;
        for (QByteArray line = wait_for_line(process, 30000); !line.isEmpty();
             line = wait_for_line(process, 30000)) {
            out += line;
            if (line.contains("  queued transfers "))
                break;
        }
        QVERIFY2(QRegularExpression("^SKIP  queued transfers \\[0x01, 0x81\\]: \\d+ bytes the "
                                    "device took were still coming back",
                                    QRegularExpression::MultilineOption)
                     .match(QString::fromUtf8(out))
                     .hasMatch(),
                 out.constData());
        emulator.add_fault(device, Fault{0x81, 0, FaultKind::NoCompletion, 0});
        QVERIFY(process.waitForFinished(60000));
        out += process.readAllStandardOutput();
        QVERIFY2(QRegularExpression("^SKIP  cancel in flight \\[0x01, 0x81\\]: the loop still "
                                    "held bytes of the case before: \\d+ of the \\d+ bytes it was "
                                    "still returning had not come back 2 s after the last that "
                                    "did, so this case cannot start from a known point$",
                                    QRegularExpression::MultilineOption)
                     .match(QString::fromUtf8(out))
                     .hasMatch(),
                 out.constData());
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // A conformance check exists for broken firmware: a configuration
    // descriptor whose lengths are wrong on the wire (while enumeration read a
    // sound one) is one FAIL line naming what is wrong, never a crash or a
    // read past the bytes that came; and no configuration read is never a pass.
    void check_reads_a_broken_configuration_safely_data() {
        QTest::addColumn<std::vector<ByteEdit>>("edits");
        QTest::addColumn<size_t>("cut");
        QTest::addColumn<std::vector<Fault>>("faults");
        QTest::addColumn<QString>("problem");
        // The default loop's configuration: 9 bytes of its own, an interface
        // at byte 9 and endpoints at bytes 18 and 25, 32 bytes in all.
        const auto total = [](unsigned length) {
            return std::vector<ByteEdit>{{2, uint8_t(length & 0xff)}, {3, uint8_t(length >> 8)}};
        };
        const std::vector<Fault> sound;
        for (unsigned length : {0u, 1u, 4u, 8u})
            QTest::addRow("wTotalLength %u", length)
                << total(length) << SIZE_MAX << sound
                << QString("configuration 0: wTotalLength %1, less than the 9 bytes of the "
                           "configuration descriptor itself \\(32 when enumerated\\)")
                       .arg(length);
        QTest::newRow("4 bytes sent for the first 9")
            << std::vector<ByteEdit>{} << size_t{4} << sound
            << "configuration 0: 4 bytes came back for its first 9, with bLength 9 and type 2: "
               "a configuration descriptor is 9 bytes of type 2";
        QTest::newRow("wTotalLength longer than the bytes sent")
            << total(200) << SIZE_MAX << sound
            << "configuration 0: wTotalLength 200 but 32 bytes came back";
        QTest::newRow("bLength 0 inside")
            << std::vector<ByteEdit>{{9, 0}} << SIZE_MAX << sound
            << "configuration 1: the descriptor at byte 9 has bLength 0, less than the 2 bytes "
               "of its own length and type";
        QTest::newRow("an interface descriptor too short")
            << std::vector<ByteEdit>{{9, 5}} << SIZE_MAX << sound
            << "configuration 1: the interface descriptor at byte 9 has bLength 5, less than 9";
        QTest::newRow("an endpoint descriptor too short")
            << std::vector<ByteEdit>{{18, 4}} << SIZE_MAX << sound
            << "configuration 1: the endpoint descriptor at byte 18 has bLength 4, less than 7";
        QTest::newRow("bLength past the end")
            << std::vector<ByteEdit>{{25, 200}} << SIZE_MAX << sound
            << "configuration 1: a descriptor at byte 25 has bLength 200, which does not fit the "
               "32 bytes of wTotalLength";
        // As a board leaves: nothing on endpoint 0 answers, not even the
        // device descriptor; the configurations enumeration counted are still
        // asked for, and fail.
        QTest::newRow("endpoint 0 answers nothing")
            << std::vector<ByteEdit>{} << SIZE_MAX
            << std::vector<Fault>{{0x00, 0, FaultKind::Protocol, 0}}
            << "GET_DESCRIPTOR\\(configuration 0\\) failed: Input/Output Error";
    }

    void check_reads_a_broken_configuration_safely() {
        QFETCH(std::vector<ByteEdit>, edits);
        QFETCH(size_t, cut);
        QFETCH(std::vector<Fault>, faults);
        QFETCH(QString, problem);
        DeviceSpec described = loop_device();
        described.wire_config_edits = edits;
        described.wire_config_length = cut;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        const Run run = run_gauge({"0x1209", "0x7a11", "check"});
        QVERIFY2(run.exit_code == 8, qPrintable(run.diagnostics()));
        const QStringList lines = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        const QStringList configuration = lines.filter(" configuration descriptors [EP0]: ");
        QVERIFY2(configuration.size() == 1 &&
                     configuration.first().startsWith("FAIL  configuration descriptors") &&
                     configuration.first().contains(QRegularExpression(problem)),
                 qPrintable(run.out));
        // A sound loop behind a broken descriptor still passes its data cases.
        if (faults.empty())
            QVERIFY2(lines.filter(QRegularExpression("^FAIL")).size() == 1, qPrintable(run.out));
    }

    // Counts a device reports beyond the buffer asked for are never used as
    // lengths: an over-long read is a FAIL that says so, and data nobody sent
    // is named as such.
    void check_names_what_came_back_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<std::vector<Fault>>("faults");
        QTest::addColumn<QString>("line"); // a FAIL among them
        QTest::newRow("reads that report more than was asked")
            << QStringList{"check", "0x02", "0x82"}
            << std::vector<Fault>{{0x82, 0, FaultKind::Overlong, 100}}
            << "^FAIL  halt 0x02 \\[0x02, 0x82\\]: after the clear, a read of 512 bytes from "
               "0x82 reported 612: more than was asked$";
        QTest::newRow("a source named as the loop")
            << QStringList{"check", "0x01", "0x81"} << std::vector<Fault>{}
            << "^FAIL  short read \\[0x01, 0x81\\]: 2048 bytes came back where 100 were sent: "
               "the IN endpoint answered with data nobody sent$";
    }

    void check_names_what_came_back() {
        QFETCH(QStringList, args);
        QFETCH(std::vector<Fault>, faults);
        QFETCH(QString, line);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        const Run run = run_gauge(QStringList{"0x1209", "0x7a11"} + args);
        QVERIFY2(run.exit_code == 8, qPrintable(run.diagnostics()));
        const QStringList failed = QString::fromUtf8(run.out)
                                       .split('\n', Qt::SkipEmptyParts)
                                       .filter(QRegularExpression("^FAIL"));
        QVERIFY2(!failed.filter(QRegularExpression(line)).isEmpty(), qPrintable(run.out));
    }

    // The halt case on a source and a sink that checks the kernel's pattern
    // per its own packet size, as the kernel's SourceSink does: the data sent
    // after the clear follows that size, is taken, and leaves the endpoint as
    // found. A sink that refuses it after the clear fails the case.
    void halt_case_leaves_a_checking_sink_as_found_data() {
        QTest::addColumn<Speed>("speed");
        QTest::addColumn<uint16_t>("packet");
        QTest::addColumn<std::vector<Fault>>("faults");
        QTest::addColumn<QString>("line"); // the halt case's
        const QString passes = "^PASS  halt 0x01 \\[0x01\\]: ";
        QTest::newRow("512-byte packets")
            << Speed::High << uint16_t{512} << std::vector<Fault>{} << passes;
        QTest::newRow("1024-byte packets")
            << Speed::Super << uint16_t{1024} << std::vector<Fault>{} << passes;
        // Write 1 is the one the halt stalls; write 2 the data after the clear.
        QTest::newRow("a sink that refuses the data after the clear")
            << Speed::Super << uint16_t{1024}
            << std::vector<Fault>{{0x01, 2, FaultKind::Corrupt, 7}}
            << "^FAIL  halt 0x01 \\[0x01\\]: after the clear the device took 2049 bytes and then "
               "halted the endpoint: it refused them$";
    }

    void halt_case_leaves_a_checking_sink_as_found() {
        QFETCH(Speed, speed);
        QFETCH(uint16_t, packet);
        QFETCH(std::vector<Fault>, faults);
        QFETCH(QString, line);
        DeviceSpec described = loop_device();
        described.speed = speed;
        auto& endpoints = described.configs[0].interfaces[0].alt_settings[0].endpoints;
        for (EndpointSpec& end : endpoints) {
            end.max_packet_size = packet;
            end.pattern = SourcePattern::Mod63;
        }
        endpoints[0].behaviour = Behaviour::Sink;
        endpoints[0].checks_pattern = true;
        endpoints[1].behaviour = Behaviour::Source;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        const Run run = run_gauge({"0x1209", "0x7a11", "check"});
        const QStringList halt = QString::fromUtf8(run.out).split('\n').filter("halt 0x01 ");
        QVERIFY2(halt.size() == 1 && halt.first().contains(QRegularExpression(line)),
                 qPrintable(run.diagnostics()));
        QVERIFY2(run.exit_code == (faults.empty() ? 0 : 8), qPrintable(run.diagnostics()));
        QVERIFY(!emulator.is_halted(device, 0x01));
        // What the next program meets: a sink that takes the pattern.
        emulator.clear_faults(device);
        const Run again = run_gauge({"0x1209", "0x7a11", "check"});
        QVERIFY2(again.exit_code == 0, qPrintable(again.diagnostics()));
    }

    // A real device ends a read only when it is full or takes a short packet,
    // so a stream that ends on a packet boundary leaves the last read waiting
    // with what it holds. A loop, and check's loop cases, cancel it at the end
    // and count what it hands over: none of it is lost. The packetised
    // emulated loop waits so. Without a link rate it moves data the moment a
    // transfer is submitted, so where a stream ends follows from the seed:
    // with seed 2, varied lengths ends with a write of whole packets. The
    // loop's writes of 16 KiB are all whole packets, and one read the device
    // ends early with a short packet puts every later read out of step with
    // them, so the last one is left holding part of a write.
    void stream_ending_on_a_packet_boundary_loses_nothing_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<std::vector<Fault>>("faults");
        QTest::newRow("check") << QStringList{"check", "--pattern", "random", "--seed", "2"}
                               << std::vector<Fault>{};
        // Read 1 is the one that empties the endpoint before the loop.
        QTest::newRow("loop") << QStringList{"0x01",   "loop", "--size", "16384",
                                             "--time", "0.5",  "--json"}
                              << std::vector<Fault>{{0x81, 2, FaultKind::Short, 100}};
    }

    void stream_ending_on_a_packet_boundary_loses_nothing() {
        QFETCH(QStringList, args);
        QFETCH(std::vector<Fault>, faults);
        DeviceSpec described = loop_device();
        described.packetised = true;
        described.record_writes = true;
        Emulator emulator;
        const DeviceId device = emulator.add_device(described);
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        const Run run = run_gauge(QStringList{"0x1209", "0x7a11"} + args);
        const std::vector<std::vector<uint8_t>> writes = emulator.written_blocks(device, 0x01);
        QVERIFY2(!writes.empty() && writes.back().size() % 512 == 0,
                 "the stream did not end on a packet boundary, which is what this test is for");
        // check names a failed case on standard output, a loop on standard error.
        const QStringList failed =
            QString::fromUtf8(run.out).split('\n').filter(QRegularExpression("^FAIL"));
        QVERIFY2(
            run.exit_code == 0,
            qPrintable(
                QString("exit %1\n%2\n%3").arg(run.exit_code).arg(failed.join('\n'), run.err)));
        // The read left waiting hands over its bytes before the wind-down's
        // 2 s watch for data that does not come fires. Had it fired, they
        // would have waited it out, and their round trip with it: the run
        // still passes (nothing is lost), but the 0.5 s loop reports 2.5 s
        // and a longest latency of 2 s or more. However slow the machine,
        // bytes that never waited for the watch come back within it.
        if (args.contains("loop")) {
            const QJsonObject summary = run.summary();
            QVERIFY2(summary.value("seconds").toDouble() > 0, qPrintable(run.diagnostics()));
            const double longest = summary.value("latency_ms").toObject().value("max").toDouble(-1);
            QVERIFY2(longest >= 0 && longest < 2000, qPrintable(QString::number(longest)));
        }
    }

    // --zlp ends each write of whole packets with a zero-length packet on the
    // wire; without it, or when a short packet ends the write anyway, none
    // is sent.
    void zlp_ends_writes_of_whole_packets_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<bool>("each");
        QTest::newRow("whole packets, --zlp") << QStringList{"--size", "4096", "--zlp"} << true;
        QTest::newRow("whole packets") << QStringList{"--size", "4096"} << false;
        QTest::newRow("a short packet at the end, --zlp")
            << QStringList{"--size", "1000", "--zlp"} << false;
    }

    void zlp_ends_writes_of_whole_packets() {
        QFETCH(QStringList, extra);
        QFETCH(bool, each);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        const Run run = run_gauge(gauge_args(0x01, "write", QStringList{"--time", "0.3"} + extra));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        const uint64_t writes = emulator.transfer_count(device, 0x01);
        QVERIFY(writes > 0);
        QCOMPARE(emulator.zero_packet_count(device, 0x01), each ? writes : 0);
    }

    // Two testers on one interface: the second is refused, the first runs on.
    void second_tester_finds_interface_busy() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        QProcess first;
        prepare(first);
        first.start(QStringLiteral(PIPEGAUGE_PATH), gauge_args(0x81, "read", {"--time", "60"}));
        QVERIFY(wait_for_line(first, 10000).startsWith("pipegauge: reading from endpoint 0x81"));
        const Run second = run_gauge(gauge_args(0x01, "write", {"--time", "1"}));
        QVERIFY2(second.exit_code == 4, qPrintable(second.diagnostics()));
        QVERIFY(second.err.contains("is busy: another program or driver holds it"));
        QCOMPARE(emulator.byte_count(device, 0x01), uint64_t(0));
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(first.exitCode(), 0);
    }

    // Unplugged in the middle: the lines so far stand, and the summary says
    // what was measured before, which is what the device counted.
    void disconnect_mid_run() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.disconnect_after(device, 1500);
        const Run run = run_gauge(gauge_args(0x81, "read", {"--time", "10", "--json"}));
        QVERIFY2(run.exit_code == 1, qPrintable(run.diagnostics()));
        QVERIFY(run.err.contains("pipegauge: the device was disconnected during the run\n"));
        QVERIFY(run.out.contains("\"event\":\"interval\",\"elapsed\":1."));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("disconnected"));
        const auto bytes = static_cast<uint64_t>(summary.value("bytes").toDouble());
        QVERIFY(bytes > 0);
        QCOMPARE(bytes, emulator.byte_count(device, 0x81));
        QVERIFY(summary.value("seconds").toDouble() < 3.0);
    }

    // describe prints what lsusb -v would, in this program's words: every
    // configuration, setting and endpoint with its packet figures and service
    // interval, and the loops that loop would run, or why it would refuse.
    void describe_prints_every_setting_data() {
        QTest::addColumn<DeviceSpec>("device");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("settings, isochronous, two configurations")
            << gauge_device()
            << QStringList{
                   "device 1209:7a11 at bus 001, address 002, port 1-1: high speed (480 Mbit/s), "
                   "USB 2.00, device version 1.00, class 0x00, endpoint 0 max packet 64",
                   "  manufacturer \"Tallyloop\", product \"pipegauge test device\", serial none",
                   "configuration 1 (active): 2 interfaces, bus-powered, max power 100 mA",
                   "  interface 0 setting 0: class 0xff, subclass 0x00, protocol 0x00, 6 endpoints",
                   "    0x01 OUT bulk, max packet 512",
                   "    0x83 IN interrupt, max packet 64, interval 1 microframe (125 us)",
                   "  interface 1 setting 0: class 0xff, subclass 0x00, protocol 0x00, no "
                   "endpoints",
                   "  interface 1 setting 1: class 0xff, subclass 0x00, protocol 0x00, 2 endpoints",
                   "    0x84 IN isochronous, max packet 1024, interval 1 microframe (125 us)",
                   "configuration 2: 1 interface, bus-powered, max power 100 mA",
                   "    0x85 IN bulk, max packet 512",
                   "  0x01 -> 0x81: configuration 1, interface 0, setting 0",
                   "  0x02 -> 0x82: configuration 1, interface 0, setting 0",
                   "  0x03 -> 0x83: configuration 1, interface 0, setting 0",
                   "  0x04: endpoint 0x04 is isochronous: a loop needs bulk or interrupt "
                   "endpoints, "
                   "whose data is not dropped when late"};
        QTest::newRow("high bandwidth")
            << high_bandwidth_device()
            << QStringList{
                   "    0x86 IN isochronous, max packet 3 \u00d7 1024, interval 1 microframe (125 "
                   "us)",
                   "    0x87 IN interrupt, max packet 2 \u00d7 1024, interval 8 microframes (1 ms)",
                   "  0x01 -> 0x81: configuration 1, interface 0, setting 0"};
        QTest::newRow("SuperSpeed bursts")
            << superspeed_device()
            << QStringList{
                   "device 1209:7a11 at bus 001, address 002, port 1-1: SuperSpeed (5 Gbit/s), "
                   "USB 3.00, device version 1.00, class 0x00, endpoint 0 max packet 512",
                   "configuration 1 (active): 1 interface, bus-powered, max power 400 mA",
                   "    0x01 OUT bulk, max packet 1024, bursts of 16 packets",
                   "    0x82 IN isochronous, max packet 1024, bursts of 4 packets \u00d7 3, 12288 "
                   "bytes per interval, interval 2 microframes (250 us)",
                   "  0x01 -> 0x81: configuration 1, interface 0, setting 0"};
        QTest::newRow("full-speed frames")
            << full_speed_interrupt_device()
            << QStringList{"    0x03 OUT interrupt, max packet 64, interval 10 frames (10 ms)",
                           "  0x03 -> 0x83: configuration 1, interface 0, setting 0"};
        QTest::newRow("strings that would drive a terminal")
            << hostile_strings_device()
            << QStringList{"  manufacturer \"Acme\\x1b[2J\", product \"Loop\\x9b31m\", serial "
                           "\"SN\\x071\""};
    }
    void describe_prints_every_setting() {
        QFETCH(DeviceSpec, device);
        QFETCH(QStringList, lines);
        Emulator emulator;
        emulator.add_device(device);
        const Run run = run_gauge({"0x1209", "0x7a11", "describe"});
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        QVERIFY2(run.err.isEmpty(), qPrintable(run.diagnostics()));
        const QStringList printed = QString::fromUtf8(run.out).split('\n');
        for (const QString& line : lines)
            QVERIFY2(printed.contains(line), qPrintable(line + "\n" + run.diagnostics()));
        // Nothing that reaches a terminal is a control character.
        for (const QString& line : printed) {
            for (const QChar c : line)
                QVERIFY2(c.category() != QChar::Other_Control, qPrintable(run.diagnostics()));
        }
    }

    // The same figures as JSON lines, each one object, the strings exact.
    void describe_json_keeps_the_figures_and_the_strings() {
        Emulator emulator;
        emulator.add_device(hostile_strings_device());
        const Run run = run_gauge({"0x1209", "0x7a11", "describe", "--json"});
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        const QList<QJsonObject> lines = json_lines(run.out);
        QVERIFY2(!lines.isEmpty(), qPrintable(run.diagnostics()));
        const QJsonObject device = lines.front();
        QCOMPARE(device.value("event").toString(), QString("device"));
        QCOMPARE(device.value("manufacturer").toString(), QString("Acme\x1b[2J"));
        QCOMPARE(device.value("product").toString(), QString::fromUtf8("Loop\u009b31m"));
        QCOMPARE(device.value("serial").toString(), QString("SN\x07"
                                                            "1"));
        QVERIFY(device.value("string_errors").isNull());
        std::map<QString, QJsonObject> endpoints;
        QStringList loops;
        for (const QJsonObject& line : lines) {
            if (line.value("event").toString() == "endpoint")
                endpoints[line.value("endpoint").toString()] = line;
            if (line.value("event").toString() == "loop" && line.value("in").isString())
                loops << line.value("out").toString() + ">" + line.value("in").toString();
        }
        QCOMPARE(endpoints.size(), size_t(4));
        const QJsonObject iso = endpoints["0x86"];
        QCOMPARE(iso.value("type").toString(), QString("isochronous"));
        QCOMPARE(json_count(iso, "max_packet_size"), uint64_t(1024));
        QCOMPARE(json_count(iso, "packets_per_microframe"), uint64_t(3));
        QCOMPARE(json_count(iso, "alt_setting"), uint64_t(1));
        QCOMPARE(json_count(iso, "interval_us"), uint64_t(125));
        const QJsonObject interrupt = endpoints["0x87"];
        QCOMPARE(json_count(interrupt, "packets_per_microframe"), uint64_t(2));
        QCOMPARE(json_count(interrupt, "bInterval"), uint64_t(4));
        QCOMPARE(json_count(interrupt, "interval"), uint64_t(8));
        QCOMPARE(interrupt.value("interval_unit").toString(), QString("microframes"));
        QVERIFY(endpoints["0x01"].value("interval").isNull());
        QCOMPARE(loops, QStringList{"0x01>0x81"});
    }

    // list shows every device, whatever its IDs, in bus and address order;
    // describe then takes one of two identical boards by --bus/--address.
    void list_shows_every_device_and_describe_takes_one() {
        Emulator emulator;
        DeviceSpec first = gauge_device();
        first.serial = "ONE";
        DeviceSpec second = loop_device();
        second.vendor_id = 0x04b4;
        second.serial = "TWO\x1b";
        DeviceSpec third = gauge_device();
        third.serial = "THREE";
        const DeviceId ids[] = {emulator.add_device(first), emulator.add_device(second),
                                emulator.add_device(third)};
        const Run text = run_gauge({"list"});
        QVERIFY2(text.exit_code == 0, qPrintable(text.diagnostics()));
        const QStringList lines = QString::fromUtf8(text.out).trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        const QString places[] = {place_of(emulator, ids[0]), place_of(emulator, ids[1]),
                                  place_of(emulator, ids[2])};
        const auto where = [](const QString& place) {
            const QStringList parts = place.split(':');
            return "bus " + parts[0] + ", address " + parts[1];
        };
        QCOMPARE(lines[0], "1209:7a11 " + where(places[0]) +
                               ", port 1-1, high speed (480 Mbit/s): manufacturer \"Tallyloop\", "
                               "product \"pipegauge test device\", serial \"ONE\"");
        QVERIFY2(lines[1].startsWith("04b4:7a11 " + where(places[1])), qPrintable(lines[1]));
        QVERIFY2(lines[1].endsWith("serial \"TWO\\x1b\""), qPrintable(lines[1]));
        QVERIFY2(lines[2].endsWith("serial \"THREE\""), qPrintable(lines[2]));

        const Run json = run_gauge({"list", "--json"});
        const QList<QJsonObject> devices = json_lines(json.out);
        QCOMPARE(devices.size(), 3);
        QCOMPARE(devices[1].value("vendor_id").toString(), QString("0x04b4"));
        QCOMPARE(devices[1].value("serial").toString(), QString("TWO\x1b"));
        QCOMPARE(devices[2].value("port_path").toString(), QString("1-3"));
        QCOMPARE(devices[2].value("address").toInt(), places[2].split(':')[1].toInt());

        const QStringList third_place = places[2].split(':');
        const Run described = run_gauge(
            {"0x1209", "0x7a11", "describe", "--bus", third_place[0], "--address", third_place[1]});
        QVERIFY2(described.exit_code == 0, qPrintable(described.diagnostics()));
        QVERIFY2(described.out.contains("serial \"THREE\""), qPrintable(described.diagnostics()));
        QVERIFY2(!described.err.contains("devices match"), qPrintable(described.diagnostics()));
    }

    // A board that is not there is named as every mode names it.
    void describe_names_a_missing_board() {
        Emulator emulator;
        emulator.add_device(gauge_device());
        const Run run = run_gauge({"0x1209", "0x7a12", "describe"});
        QCOMPARE(run.exit_code, 3);
        QCOMPARE(run.err,
                 QByteArray("pipegauge: device 1209:7a12 not found (is it plugged in?)\n"));
        QVERIFY(run.out.isEmpty());
    }

    void several_matching_devices_use_the_first() {
        Emulator emulator;
        const DeviceId first = emulator.add_device(gauge_device());
        const DeviceId second = emulator.add_device(gauge_device());
        const Run run = run_gauge(gauge_args(0x81, "read", {"--time", "1"}));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        QVERIFY2(
            QString::fromUtf8(run.err).contains(QRegularExpression(
                R"(^pipegauge: 2 devices match; using the first, 1209:7a11 \(bus \d+, address \d+\)$)",
                QRegularExpression::MultilineOption)),
            qPrintable(run.diagnostics()));
        // Exactly one of them moved data.
        QVERIFY((emulator.byte_count(first, 0x81) > 0) != (emulator.byte_count(second, 0x81) > 0));
    }

    // A launcher names one of several identical boards by where it is plugged
    // in, through the environment or the options; the bytes land on that one.
    void chooses_the_board_by_bus_and_address_data() {
        QTest::addColumn<bool>("by_variable");
        QTest::newRow("TALLYLOOP_USB_DEVICE") << true;
        QTest::newRow("--bus and --address, over a stale variable") << false;
    }
    void chooses_the_board_by_bus_and_address() {
        QFETCH(bool, by_variable);
        Emulator emulator;
        const DeviceId first = emulator.add_device(gauge_device());
        const DeviceId second = emulator.add_device(gauge_device());
        const QString place = place_of(emulator, second);
        const QStringList parts = place.split(':');
        const Run run =
            by_variable
                ? run_gauge(gauge_args(0x81, "read", {"--time", "1"}),
                            variable("TALLYLOOP_USB_DEVICE", place))
                : run_gauge(gauge_args(0x81, "read",
                                       {"--time", "1", "--bus", parts[0], "--address", parts[1]}),
                            variable("TALLYLOOP_USB_DEVICE", place_of(emulator, first)));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        QVERIFY2(!run.err.contains("devices match"), qPrintable(run.diagnostics()));
        QCOMPARE(emulator.byte_count(first, 0x81), uint64_t(0));
        QVERIFY(emulator.byte_count(second, 0x81) > 0);
    }

    void named_board_missing_or_malformed_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("line");
        QTest::newRow("variable names no such board")
            << QStringList{} << "003:099" << 3
            << "pipegauge: device 1209:7a11 not found at bus 3, address 99 (chosen by "
               "TALLYLOOP_USB_DEVICE)\n";
        QTest::newRow("options name no such board")
            << QStringList{"--bus", "1", "--address", "99"} << QString() << 3
            << "pipegauge: device 1209:7a11 not found at bus 1, address 99 (asked with --bus and "
               "--address)\n";
        QTest::newRow("variable not BUS:ADDRESS")
            << QStringList{} << "1-2" << 2
            << "pipegauge: TALLYLOOP_USB_DEVICE must be BUS:ADDRESS (decimal, as in 001:004), not "
               "'1-2'\n";
        QTest::newRow("bus without address") << QStringList{"--bus", "1"} << QString() << 2
                                             << "pipegauge: --bus and --address choose a device "
                                                "together; give both\n";
    }
    void named_board_missing_or_malformed() {
        QFETCH(QStringList, extra);
        QFETCH(QString, value);
        QFETCH(int, exit_code);
        QFETCH(QString, line);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        const Run run = run_gauge(gauge_args(0x81, "read", QStringList{"--time", "1"} + extra),
                                  value.isNull() ? QProcessEnvironment()
                                                 : variable("TALLYLOOP_USB_DEVICE", value));
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        QVERIFY2(run.err.startsWith(line.toUtf8()), qPrintable(run.diagnostics()));
        QCOMPARE(emulator.byte_count(device, 0x81), uint64_t(0));
    }

    // A stalled endpoint stays halted until the host clears it: the run that
    // met the stall clears it, so the next run reads again. A healthy run sends
    // no CLEAR_HALT.
    void stall_is_cleared_for_the_next_run() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, Fault{0x81, 4, FaultKind::Stall, 0});
        const Run stalled = run_gauge(gauge_args(0x81, "read", {"--time", "5"}));
        QVERIFY2(stalled.exit_code == 1, qPrintable(stalled.diagnostics()));
        QVERIFY2(stalled.err.contains("pipegauge: endpoint 0x81 stalled: the device answered STALL "
                                      "(halt); the halt was cleared\n"),
                 qPrintable(stalled.diagnostics()));
        QVERIFY(!emulator.is_halted(device, 0x81));
        QCOMPARE(emulator.clear_halt_count(device, 0x81), uint64_t(1));
        QCOMPARE(emulator.set_interface_count(device, 0), uint64_t(0));

        const uint64_t before = emulator.byte_count(device, 0x81);
        const Run again = run_gauge(gauge_args(0x81, "read", {"--time", "1"}));
        QVERIFY2(again.exit_code == 0, qPrintable(again.diagnostics()));
        QVERIFY(emulator.byte_count(device, 0x81) > before);
        QCOMPARE(emulator.clear_halt_count(device, 0x81), uint64_t(1));
    }

    // A device that refuses a write has taken what came before the refused
    // packet, and a cleared halt alone would leave it there for the next run:
    // the stalled OUT endpoint's interface is reset as well.
    void write_stall_leaves_nothing_for_the_next_run() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(loop_device());
        emulator.add_fault(device, Fault{0x01, 2, FaultKind::Stall, 0});
        const Run stalled = run_gauge(gauge_args(0x01, "write", {"--size", "1024", "--time", "5"}));
        QVERIFY2(stalled.exit_code == 1, qPrintable(stalled.diagnostics()));
        QVERIFY2(stalled.err.contains("pipegauge: endpoint 0x01 stalled: the device answered STALL "
                                      "(halt); the halt was cleared and interface 0 reset "
                                      "(SET_INTERFACE)\n"),
                 qPrintable(stalled.diagnostics()));
        QCOMPARE(emulator.byte_count(device, 0x01), uint64_t(1024));
        QCOMPARE(emulator.set_interface_count(device, 0), uint64_t(1));
        QVERIFY(!emulator.is_halted(device, 0x01));

        const Run next = run_gauge(gauge_args(0x01, "loop", {"--time", "1", "--json"}));
        QVERIFY2(next.exit_code == 0, qPrintable(next.diagnostics()));
        QCOMPARE(json_count(next.start(), "stale_bytes"), uint64_t(0));
    }

    // A loop checks the whole stream: every byte the device took came back, in
    // order, and the counts are the device's own, however the device cut the
    // stream into packets (a small or odd FIFO, reads that end short).
    void loop_verifies_every_byte_data() {
        QTest::addColumn<DeviceSpec>("device");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<std::function<void(Emulator&, DeviceId)>>("arrange");
        QTest::addColumn<int>("in_endpoint");
        using Arrange = std::function<void(Emulator&, DeviceId)>;
        const Arrange nothing = [](Emulator&, DeviceId) {};
        QTest::newRow("default loopback") << loop_device() << QStringList{} << nothing << 0x81;
        QTest::newRow("odd FIFO re-chunks the stream")
            << loop_device(1500) << QStringList{"--size", "4608", "--depth", "3"} << nothing
            << 0x81;
        QTest::newRow("every read short")
            << loop_device() << QStringList{} << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x81, 0, FaultKind::Short, 1000});
               })
            << 0x81;
        QTest::newRow("one short read")
            << loop_device() << QStringList{"--pattern", "counter"}
            << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x81, 3, FaultKind::Short, 100});
               })
            << 0x81;
        QTest::newRow("IN endpoint named, another pair of the board")
            << gauge_device() << QStringList{"--in", "0x82", "--depth", "1"} << nothing << 0x82;
        QTest::newRow("varied lengths, random pattern")
            << loop_device() << QStringList{"--vary", "--size", "8192"} << nothing << 0x81;
        QTest::newRow("varied lengths, mod63 restarting after short packets")
            << loop_device() << QStringList{"--vary", "--size", "8192", "--pattern", "mod63"}
            << nothing << 0x81;
    }
    void loop_verifies_every_byte() {
        QFETCH(DeviceSpec, device);
        QFETCH(QStringList, extra);
        QFETCH(std::function<void(Emulator&, DeviceId)>, arrange);
        QFETCH(int, in_endpoint);
        const auto out_endpoint = static_cast<uint8_t>(in_endpoint & 0x0f);
        Emulator emulator;
        const DeviceId id = emulator.add_device(device);
        arrange(emulator, id);
        const Run run = run_gauge(
            gauge_args(out_endpoint, "loop", QStringList{"--time", "1", "--json"} + extra));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        QCOMPARE(run.start().value("in_endpoint").toString(),
                 QString::asprintf("0x%02x", in_endpoint));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("completed"));
        const uint64_t looped = json_count(summary, "looped_bytes");
        QVERIFY(looped > 100000);
        QCOMPARE(json_count(summary, "written_bytes"), emulator.byte_count(id, out_endpoint));
        QCOMPARE(json_count(summary, "read_bytes"),
                 emulator.byte_count(id, static_cast<uint8_t>(in_endpoint)));
        QCOMPARE(looped, emulator.byte_count(id, out_endpoint));
        QCOMPARE(json_count(summary, "lost_bytes"), uint64_t(0));
        QCOMPARE(summary.value("verify").toObject().value("passed").toBool(), true);
        QCOMPARE(json_count(summary.value("verify").toObject(), "bytes_checked"), looped);
        QVERIFY(summary.value("latency_ms").toObject().value("max").isDouble());
    }

    // A byte that comes back wrong ends the run at once with status 6, named
    // by its offset in the stream, with both streams around it.
    void loop_reports_the_corrupted_byte_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<qulonglong>("offset");
        QTest::newRow("first byte written") << Fault{0x01, 1, FaultKind::Corrupt, 0} << 0ull;
        QTest::newRow("inside the third write")
            << Fault{0x01, 3, FaultKind::Corrupt, 777} << qulonglong(2 * 65536 + 777);
        // Read 1 of 0x81 is the one that finds no stale data.
        QTest::newRow("on the way back, first read of the loop")
            << Fault{0x81, 2, FaultKind::Corrupt, 5} << 5ull;
    }
    void loop_reports_the_corrupted_byte() {
        QFETCH(Fault, fault);
        QFETCH(qulonglong, offset);
        Emulator emulator;
        const DeviceId id = emulator.add_device(loop_device());
        emulator.add_fault(id, fault);
        const Run run = run_gauge(
            gauge_args(0x01, "loop", {"--time", "5", "--seed", "42", "--json", "--size", "65536"}));
        QVERIFY2(run.exit_code == 6, qPrintable(run.diagnostics()));
        const uint8_t expected = random_byte(offset);
        const QByteArray line =
            QString::asprintf("pipegauge: loop mismatch at stream offset %llu: "
                              "received 0x%02x, expected 0x%02x\n",
                              offset, unsigned(uint8_t(~expected)), unsigned(expected))
                .toUtf8();
        QVERIFY2(run.err.contains(line), qPrintable(run.diagnostics()));
        // The dump brackets the bad byte in both streams.
        QVERIFY2(run.err.contains(QString::asprintf("[%02x]", unsigned(expected)).toUtf8()),
                 qPrintable(run.diagnostics()));
        QVERIFY(
            run.err.contains(QString::asprintf("[%02x]", unsigned(uint8_t(~expected))).toUtf8()));
        const QJsonObject verify = run.summary().value("verify").toObject();
        QCOMPARE(verify.value("passed").toBool(true), false);
        QCOMPARE(json_count(verify, "first_bad_offset"), uint64_t(offset));
        QCOMPARE(run.summary().value("outcome").toString(), QStringLiteral("verify failed"));
        // The bad byte, not the 5 s run time, ended the run.
        QVERIFY2(run.summary().value("seconds").toDouble(5.0) < 5.0, qPrintable(run.diagnostics()));
    }

    // A loopback that returns 100 bytes a read, each 20 ms late: after the run
    // time the bytes on their way back trickle in for far longer than the run
    // (the watch for silence never fires), so the wind-down stops at its
    // bound, reports what is still outstanding (neither lost nor checked) and
    // does not pass the loop.
    void loop_wind_down_stops_at_its_bound() {
        Emulator emulator;
        const DeviceId id = emulator.add_device(trickling_loop_device());
        emulator.add_fault(id, Fault{0x81, 0, FaultKind::Short, 100});
        const Run run = run_gauge(gauge_args(0x01, "loop", {"--time", "1", "--json"}));
        QVERIFY2(run.exit_code == 6, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("data outstanding"));
        QCOMPARE(summary.value("wind_down").toString(), QStringLiteral("bounded"));
        const uint64_t outstanding = json_count(summary, "outstanding_bytes");
        QVERIFY2(outstanding > 0, qPrintable(run.diagnostics()));
        QCOMPARE(json_count(summary, "lost_bytes"), uint64_t(0));
        QCOMPARE(json_count(summary, "written_bytes"),
                 json_count(summary, "looped_bytes") + outstanding);
        QCOMPARE(json_count(summary, "written_bytes"), emulator.byte_count(id, 0x01));
        QCOMPARE(summary.value("verify").toObject().value("passed").toBool(true), false);
        // The run's own time: its second and the wind-down's bound of 5 s,
        // not the 13 s or more the device would take to return everything.
        const double seconds = summary.value("seconds").toDouble();
        QVERIFY2(seconds > 1.0 && seconds < 7.5, qPrintable(QString::number(seconds)));
        QVERIFY2(run.err.contains(QString("pipegauge: run time over, but %1 bytes written were "
                                          "still on their way back after the wind-down's 5 s "
                                          "bound\n")
                                      .arg(outstanding)
                                      .toUtf8()),
                 qPrintable(run.diagnostics()));
        QVERIFY(emulator.claimed_interfaces(id).empty());
    }

    // SIGTERM ends a loop's wind-down soon after it comes, whether it came
    // during the run or during the wait for the trickle after it: the wait
    // says it was stopped, with what was still on its way, and the run ends
    // as a stopped run does.
    void stop_ends_the_loop_wind_down_data() {
        QTest::addColumn<QString>("seconds");
        QTest::addColumn<int>("stop_after_ms"); // from the start line
        QTest::addColumn<QString>("outcome");
        QTest::newRow("stopped during the run") << "30" << 1500 << "interrupted";
        QTest::newRow("stopped during the wind-down") << "1" << 2000 << "completed";
    }

    void stop_ends_the_loop_wind_down() {
        QFETCH(QString, seconds);
        QFETCH(int, stop_after_ms);
        QFETCH(QString, outcome);
        Emulator emulator;
        const DeviceId id = emulator.add_device(trickling_loop_device());
        emulator.add_fault(id, Fault{0x81, 0, FaultKind::Short, 100});
        QProcess gauge;
        prepare(gauge);
        gauge.start(QStringLiteral(PIPEGAUGE_PATH),
                    gauge_args(0x01, "loop", {"--time", seconds, "--json"}));
        QVERIFY(wait_for_line(gauge, 10000).contains("\"event\":\"start\""));
        QTest::qWait(stop_after_ms);
        QCOMPARE(gauge.state(), QProcess::Running);
        gauge.terminate();
        QVERIFY(gauge.waitForFinished(20000));
        Run run;
        run.exit_code = gauge.exitStatus() == QProcess::NormalExit ? gauge.exitCode() : -1;
        run.out = gauge.readAllStandardOutput();
        run.err = gauge.readAllStandardError();
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), outcome);
        QCOMPARE(summary.value("wind_down").toString(), QStringLiteral("stopped"));
        const uint64_t outstanding = json_count(summary, "outstanding_bytes");
        QVERIFY2(outstanding > 0, qPrintable(run.diagnostics()));
        QCOMPARE(json_count(summary, "lost_bytes"), uint64_t(0));
        QCOMPARE(json_count(summary, "written_bytes"),
                 json_count(summary, "looped_bytes") + outstanding);
        QCOMPARE(summary.value("verify").toObject().value("passed").toBool(true), false);
        QVERIFY(emulator.claimed_interfaces(id).empty());
    }

    // Bytes the device took and never gave back are reported as lost, whether
    // the watch for silence or the run time ends the run.
    void loop_reports_lost_bytes_data() {
        QTest::addColumn<QString>("seconds");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("silence ends the run") << "30" << 5 << "no data";
        QTest::newRow("run time over, bytes outstanding") << "0.5" << 6 << "data lost";
    }
    void loop_reports_lost_bytes() {
        QFETCH(QString, seconds);
        QFETCH(int, exit_code);
        QFETCH(QString, outcome);
        Emulator emulator;
        const DeviceId id = emulator.add_device(loop_device());
        emulator.add_fault(id, Fault{0x01, 2, FaultKind::Drop, 0});
        for (uint64_t transfer = 3; transfer < 64; ++transfer)
            emulator.add_fault(id, Fault{0x01, transfer, FaultKind::Drop, 0});
        const Run run =
            run_gauge(gauge_args(0x01, "loop", {"--time", seconds, "--json", "--size", "65536"}));
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), outcome);
        // The first transfer came back; everything after it was dropped.
        QCOMPARE(json_count(summary, "looped_bytes"), uint64_t(65536));
        QCOMPARE(json_count(summary, "lost_bytes"), emulator.byte_count(id, 0x01) - 65536);
        QVERIFY(json_count(summary, "lost_bytes") > 0);
        QVERIFY2(run.err.contains(" bytes written never came back"), qPrintable(run.diagnostics()));
    }

    // What ends a loop early: the endpoint that stalled (and only that one) is
    // cleared, a transient error lets the loop go on (status 7), and endpoints
    // that are missing or point the wrong way are refused before any transfer.
    void loop_failures_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<std::function<void(Emulator&, DeviceId)>>("arrange");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("cleared"); // the endpoint whose halt is cleared, or 0
        using Arrange = std::function<void(Emulator&, DeviceId)>;
        const Arrange nothing = [](Emulator&, DeviceId) {};
        QTest::newRow("IN endpoint stalls")
            << gauge_args(0x01, "loop", {"--time", "5"}) << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x81, 4, FaultKind::Stall, 0});
               })
            << 1 << "^pipegauge: endpoint 0x81 stalled: .*; the halt was cleared(;.*)?$" << 0x81;
        QTest::newRow("OUT endpoint stalls")
            << gauge_args(0x01, "loop", {"--time", "5"}) << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x01, 4, FaultKind::Stall, 0});
               })
            << 1
            << "^pipegauge: endpoint 0x01 stalled: .*; the halt was cleared and interface 0 reset "
               "\\(SET_INTERFACE\\)(;.*)?$"
            << 0x01;
        QTest::newRow("one read fails, the loop goes on")
            << gauge_args(0x01, "loop", {"--time", "1"}) << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x81, 3, FaultKind::Protocol, 0});
               })
            << 7 << "^pipegauge: run time over, but 1 transfer failed$" << 0;
        // 4096 bytes came back and 65636 are reported: the rest of the buffer
        // is not data, and what follows cannot be matched to what was sent.
        // Read mode words it the same way.
        QTest::newRow("IN transfer reports more bytes than asked")
            << gauge_args(0x01, "loop", {"--time", "5", "--size", "65536"})
            << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x81, 2, FaultKind::Short, 4096});
                   e.add_fault(d, Fault{0x81, 2, FaultKind::Overlong, 61540});
               })
            << 1
            << "^pipegauge: endpoint 0x81: the device reported 65636 bytes for a 65536-byte "
               "transfer, more than it could have moved \\(a fault of the device or the host "
               "controller\\); none of that transfer is counted$"
            << 0;
        QTest::newRow("transfers beyond any sane memory")
            << gauge_args(0x01, "loop", {"--size", "16777216", "--depth", "256"}) << nothing << 2
            << "^pipegauge: 256 transfers of 16777216 bytes each way in flight need 8192 MiB, "
               "more than the 256 MiB that pipegauge allows itself; use a smaller --size or "
               "--depth$"
            << 0;
        QTest::newRow("IN endpoint missing")
            << gauge_args(0x01, "loop", {"--in", "0x8f"}) << nothing << 3
            << "^pipegauge: endpoint 0x8f not found in any configuration" << 0;
        QTest::newRow("--in names an OUT endpoint")
            << gauge_args(0x01, "loop", {"--in", "0x01"}) << nothing << 3
            << "^pipegauge: endpoint 0x01 is an OUT endpoint" << 0;
        QTest::newRow("loop from an IN endpoint")
            << gauge_args(0x81, "loop", {}) << nothing << 3
            << "^pipegauge: endpoint 0x81 is an IN endpoint" << 0;
    }
    void loop_failures() {
        QFETCH(QStringList, args);
        QFETCH(std::function<void(Emulator&, DeviceId)>, arrange);
        QFETCH(int, exit_code);
        QFETCH(QString, line);
        QFETCH(int, cleared);
        Emulator emulator;
        const DeviceId id = emulator.add_device(loop_device());
        arrange(emulator, id);
        const Run run = run_gauge(args);
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        QVERIFY2(QString::fromUtf8(run.err).contains(
                     QRegularExpression(line, QRegularExpression::MultilineOption)),
                 qPrintable(run.diagnostics()));
        for (uint8_t endpoint : {uint8_t(0x01), uint8_t(0x81)}) {
            QCOMPARE(emulator.clear_halt_count(id, endpoint), uint64_t(endpoint == cleared));
            QVERIFY(!emulator.is_halted(id, endpoint));
        }
        QCOMPARE(emulator.set_interface_count(id, 0), uint64_t(cleared == 0x01));
        if (exit_code == 2 || exit_code == 3)
            QCOMPARE(emulator.byte_count(id, 0x01), uint64_t(0));
        QVERIFY2(!run.err.contains("loop mismatch"), qPrintable(run.diagnostics()));
        QVERIFY(emulator.claimed_interfaces(id).empty());
    }

    // SIGTERM while the loop is still setting up (here, emptying an IN
    // endpoint that trickles one byte per read) ends it there, in one line,
    // before any transfer of the run.
    void signal_ends_the_set_up() {
        Emulator emulator;
        const DeviceId id = emulator.add_device(gauge_device());
        emulator.add_fault(id, Fault{0x81, 0, FaultKind::Short, 1});
        QProcess gauge;
        prepare(gauge);
        gauge.start(QStringLiteral(PIPEGAUGE_PATH),
                    gauge_args(0x01, "loop", {"--in", "0x81", "--time", "30"}));
        QVERIFY(gauge.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        while (emulator.transfer_count(id, 0x81) < 5 && clock.elapsed() < 10000)
            QTest::qWait(10);
        QVERIFY(emulator.transfer_count(id, 0x81) >= 5);
        gauge.terminate();
        QVERIFY(gauge.waitForFinished(10000));
        const QByteArray err = gauge.readAllStandardError();
        QCOMPARE(gauge.exitStatus(), QProcess::NormalExit);
        QVERIFY2(gauge.exitCode() == 0, err.constData());
        QCOMPARE(gauge.readAllStandardOutput(), QByteArray());
        QCOMPARE(err, QByteArray("pipegauge: stopped by signal before the run started\n"));
        QCOMPARE(emulator.byte_count(id, 0x01), uint64_t(0));
        QVERIFY(emulator.claimed_interfaces(id).empty());
    }

    // A read that the unplug ends may come back holding bytes the device never
    // sent: still a disconnect, not a mismatch, and not counted.
    void disconnect_with_junk_in_the_last_read_data() {
        QTest::addColumn<bool>("loop");
        QTest::newRow("loop") << true;
        QTest::newRow("read --verify") << false;
    }
    void disconnect_with_junk_in_the_last_read() {
        QFETCH(bool, loop);
        Emulator emulator;
        const DeviceId id = emulator.add_device(loop ? loop_device() : gauge_device());
        emulator.add_fault(id, Fault{0x81, 20, FaultKind::Disconnect, 1024});
        const Run run =
            run_gauge(loop ? gauge_args(0x01, "loop", {"--time", "10", "--json"})
                           : gauge_args(0x81, "read", {"--verify", "--time", "10", "--json"}));
        QVERIFY2(run.exit_code == 1, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("disconnected"));
        QVERIFY2(!run.err.contains("expected"), qPrintable(run.err));
        const char* read_key = loop ? "read_bytes" : "bytes";
        QVERIFY(json_count(summary, read_key) > 0);
        QCOMPARE(json_count(summary, read_key), emulator.byte_count(id, 0x81) - 1024);
    }

    // Unplugged mid-loop: the lines so far and the summary of what moved.
    void loop_disconnect_ends_with_partial_summary() {
        Emulator emulator;
        const DeviceId id = emulator.add_device(loop_device());
        emulator.disconnect_after(id, 1500);
        const Run run = run_gauge(gauge_args(0x01, "loop", {"--time", "10", "--json"}));
        QVERIFY2(run.exit_code == 1, qPrintable(run.diagnostics()));
        QVERIFY(run.err.contains("pipegauge: the device was disconnected during the run"));
        QVERIFY(run.out.contains("\"event\":\"interval\",\"elapsed\":1."));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("disconnected"));
        QVERIFY(json_count(summary, "looped_bytes") > 0);
        QCOMPARE(json_count(summary, "read_bytes"), emulator.byte_count(id, 0x81));
        QCOMPARE(json_count(summary, "written_bytes"), emulator.byte_count(id, 0x01));
    }

    // What a write run leaves in the loopback's buffer (nobody read it) is
    // emptied before the loop starts, counted, and does not fail the check.
    void loop_discards_stale_data_first() {
        Emulator emulator;
        const DeviceId id = emulator.add_device(loop_device());
        const Run write = run_gauge(gauge_args(0x01, "write", {"--time", "0.5"}));
        QVERIFY2(write.exit_code == 0, qPrintable(write.diagnostics()));
        const uint64_t left = emulator.byte_count(id, 0x01);
        QCOMPARE(left, uint64_t(4096));
        const Run loop = run_gauge(gauge_args(0x01, "loop", {"--time", "1", "--json"}));
        QVERIFY2(loop.exit_code == 0, qPrintable(loop.diagnostics()));
        QCOMPARE(json_count(loop.summary(), "stale_bytes"), left);
        QVERIFY(loop.out.startsWith("{\"event\":\"start\""));
        QVERIFY(loop.out.contains("\"stale_bytes\":4096"));
        QCOMPARE(json_count(loop.summary(), "looped_bytes"), emulator.byte_count(id, 0x01) - left);
    }

    // One round trip at a time through the loop, every echo checked: as many
    // round trips as the device saw transfers each way, the bytes the device's
    // own, the figures in order, and against the link model's latency (each
    // transfer completes that long after the device took it) no round trip
    // shorter than it and a median near it. Echoes cut in pieces by a small
    // FIFO, a short last packet and interrupt endpoints all go the same way.
    void latency_times_each_round_trip_data() {
        QTest::addColumn<DeviceSpec>("device");
        QTest::addColumn<int>("out_endpoint");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("type");
        QTest::newRow("bulk, one max packet")
            << loop_device() << 0x01 << QStringList{} << 512 << "bulk";
        QTest::newRow("bulk, a short packet ends the echo")
            << loop_device() << 0x01 << QStringList{"--size", "1000"} << 1000 << "bulk";
        QTest::newRow("bulk, echo in pieces through a small FIFO")
            << loop_device(1500) << 0x01 << QStringList{"--size", "4096", "--pattern", "counter"}
            << 4096 << "bulk";
        QTest::newRow("interrupt, one max packet")
            << interrupt_loop_device() << 0x03 << QStringList{} << 64 << "interrupt";
    }
    void latency_times_each_round_trip() {
        QFETCH(DeviceSpec, device);
        QFETCH(int, out_endpoint);
        QFETCH(QStringList, extra);
        QFETCH(int, size);
        constexpr double kLinkSeconds = 0.004;
        device.latency_microseconds = static_cast<uint32_t>(kLinkSeconds * 1e6);
        Emulator emulator;
        const DeviceId id = emulator.add_device(device);
        const Run run = run_gauge(gauge_args(uint8_t(out_endpoint), "latency",
                                             QStringList{"--time", "1.5", "--json"} + extra));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        QCOMPARE(json_count(run.start(), "transfer_size"), uint64_t(size));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("completed"));
        QTEST(summary.value("type").toString(), "type");
        const uint64_t round_trips = json_count(summary, "round_trips");
        QVERIFY2(round_trips >= 20, qPrintable(run.diagnostics()));
        const auto in_endpoint = static_cast<uint8_t>(out_endpoint | 0x80);
        QCOMPARE(json_count(summary, "bytes"), round_trips * uint64_t(size));
        QCOMPARE(json_count(summary, "bytes"), emulator.byte_count(id, uint8_t(out_endpoint)));
        QCOMPARE(json_count(summary, "bytes"), emulator.byte_count(id, in_endpoint));
        QCOMPARE(emulator.transfer_count(id, uint8_t(out_endpoint)), round_trips);
        QCOMPARE(json_count(summary, "errors"), uint64_t(0));
        QVERIFY(summary.value("verify").toObject().value("passed").toBool());

        const QJsonObject latency = summary.value("latency_ms").toObject();
        double previous = 0;
        for (const char* figure : {"min", "median", "p90", "p99", "p99_9", "max"}) {
            const double value = latency.value(figure).toDouble(-1);
            QVERIFY2(value >= previous, figure);
            previous = value;
        }
        QVERIFY2(latency.value("min").toDouble() >= kLinkSeconds * 1e3,
                 qPrintable(run.diagnostics()));
        QVERIFY2(latency.value("median").toDouble() < kLinkSeconds * 1e3 * 3,
                 qPrintable(run.diagnostics()));
        // The histogram holds every round trip, in buckets that follow each
        // other, the fastest at the minimum and the slowest at the maximum.
        uint64_t counted = 0;
        double last_to = 0;
        const QJsonArray histogram = summary.value("histogram").toArray();
        for (const QJsonValue& bin : histogram) {
            const QJsonObject object = bin.toObject();
            QVERIFY(object.value("from_us").toDouble() >= last_to);
            last_to = object.value("to_us").toDouble();
            counted += json_count(object, "count");
        }
        QCOMPARE(counted, round_trips);
        QVERIFY(histogram.first().toObject().value("from_us").toDouble() <=
                latency.value("min").toDouble() * 1e3);
        QVERIFY(last_to >= latency.value("max").toDouble() * 1e3);
        QVERIFY(emulator.claimed_interfaces(id).empty());
    }

    // The text form: the figures, the histogram's rows and --count's end.
    void latency_counts_round_trips_and_prints_the_histogram() {
        Emulator emulator;
        DeviceSpec device = loop_device();
        device.latency_microseconds = 1000;
        const DeviceId id = emulator.add_device(device);
        const Run run = run_gauge(gauge_args(0x01, "latency", {"--count", "50"}));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        QCOMPARE(emulator.transfer_count(id, 0x01), uint64_t(50));
        const QString out = QString::fromUtf8(run.out);
        QVERIFY2(out.contains("one round trip of 512 bytes at a time, for 50 round trips"),
                 qPrintable(out));
        QVERIFY2(
            out.contains(QRegularExpression(
                "  latency:   min \\d+\\.\\d{3} ms, median \\d+\\.\\d{3} ms, p90 \\d+\\.\\d{3} "
                "ms, p99 \\d+\\.\\d{3} ms, p99\\.9 \\d+\\.\\d{3} ms, max \\d+\\.\\d{3} ms")),
            qPrintable(out));
        // The rows' counts add up to the round trips.
        int counted = 0;
        const QRegularExpression row(" ms \\|#*\\s*\\| (\\d+)\\n");
        for (auto match = row.globalMatch(out); match.hasNext();)
            counted += match.next().captured(1).toInt();
        QCOMPARE(counted, 50);
        QVERIFY2(out.contains("  trips:     50 round trips of 512 bytes"), qPrintable(out));
        QVERIFY2(out.endsWith("  ended:     all 50 round trips done\n"), qPrintable(out));
    }

    // What ends a latency run early, and how: a wrong echo names its round
    // trip and byte (status 6); an echo that never comes back after the run
    // time is lost (6), before it the watch fires (5); a stall is cleared
    // (1); one failed read lets it go on (7); the unplug ends it (1); an
    // isochronous endpoint is refused before any transfer (3).
    void latency_failures_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<std::function<void(Emulator&, DeviceId)>>("arrange");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("line");
        using Arrange = std::function<void(Emulator&, DeviceId)>;
        // Read 1 of 0x81 is the one that finds no stale data; read 3 carries
        // the second round trip's echo.
        QTest::newRow("echo corrupted")
            << QStringList{"--seed", "42"} << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x81, 3, FaultKind::Corrupt, 5});
               })
            << 6 << "verify failed"
            << QString::asprintf("^pipegauge: echo mismatch in round trip 2 at stream offset 517: "
                                 "received 0x%02x, expected 0x%02x$",
                                 unsigned(uint8_t(~random_byte(517))), unsigned(random_byte(517)));
        QTest::newRow("echo lost after the run time")
            << QStringList{"--time", "0.5"} << Arrange([](Emulator& e, DeviceId d) {
                   for (uint64_t transfer = 3; transfer < 4000; ++transfer)
                       e.add_fault(d, Fault{0x01, transfer, FaultKind::Drop, 0});
               })
            << 6 << "data lost"
            << "^pipegauge: run time over, but the echo of round trip 3 never came back \\(512 "
               "bytes; nothing came for 2 s\\)$";
        QTest::newRow("no echo at all")
            << QStringList{"--time", "10"} << Arrange([](Emulator& e, DeviceId d) {
                   for (uint64_t transfer = 1; transfer < 4000; ++transfer)
                       e.add_fault(d, Fault{0x01, transfer, FaultKind::Drop, 0});
               })
            << 5 << "no data"
            << "^pipegauge: no echo came back for 2 s: does endpoint 0x81 loop back what "
               "endpoint 0x01 takes\\?$";
        QTest::newRow("IN endpoint stalls")
            << QStringList{} << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x81, 4, FaultKind::Stall, 0});
               })
            << 1 << "stall"
            << "^pipegauge: endpoint 0x81 stalled: .*; the halt was cleared$";
        QTest::newRow("one read fails, the round trips go on")
            << QStringList{"--time", "1"} << Arrange([](Emulator& e, DeviceId d) {
                   e.add_fault(d, Fault{0x81, 3, FaultKind::Protocol, 0});
               })
            << 7 << "some transfers failed"
            << "^pipegauge: run time over, but 1 transfer failed$";
        QTest::newRow("unplugged")
            << QStringList{"--time", "10"}
            << Arrange([](Emulator& e, DeviceId d) { e.disconnect_after(d, 700); }) << 1
            << "disconnected"
            << "^pipegauge: the device was disconnected during the run$";
    }
    void latency_failures() {
        QFETCH(QStringList, extra);
        QFETCH(std::function<void(Emulator&, DeviceId)>, arrange);
        QFETCH(int, exit_code);
        QFETCH(QString, outcome);
        QFETCH(QString, line);
        Emulator emulator;
        DeviceSpec device = loop_device();
        device.latency_microseconds = 500;
        const DeviceId id = emulator.add_device(device);
        arrange(emulator, id);
        const Run run = run_gauge(gauge_args(0x01, "latency", QStringList{"--json"} + extra));
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        QCOMPARE(run.summary().value("outcome").toString(), outcome);
        QVERIFY2(QString::fromUtf8(run.err).contains(
                     QRegularExpression(line, QRegularExpression::MultilineOption)),
                 qPrintable(run.diagnostics()));
        if (outcome == "stall")
            QCOMPARE(emulator.clear_halt_count(id, 0x81), uint64_t(1));
        QVERIFY(!emulator.is_halted(id, 0x81));
    }

    void latency_refuses_isochronous_endpoints() {
        Emulator emulator;
        const DeviceId id = emulator.add_device(gauge_device());
        const Run run = run_gauge(gauge_args(0x04, "latency", {"--in", "0x84"}));
        QVERIFY2(run.exit_code == 3, qPrintable(run.diagnostics()));
        QVERIFY2(run.err.contains("is isochronous"), qPrintable(run.diagnostics()));
        QCOMPARE(emulator.byte_count(id, 0x04), uint64_t(0));
    }

    // SIGINT ends a latency run with its summary and status 0.
    void latency_stops_at_a_signal() {
        Emulator emulator;
        DeviceSpec device = loop_device();
        device.latency_microseconds = 1000;
        const DeviceId id = emulator.add_device(device);
        QProcess process;
        prepare(process);
        process.start(QStringLiteral(PIPEGAUGE_PATH),
                      gauge_args(0x01, "latency", {"--time", "60"}));
        QVERIFY(process.waitForStarted());
        for (int line = 0; line < 5; ++line) // the start lines and the first second
            QVERIFY(!wait_for_line(process, 10000).isEmpty());
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        const QString rest = QString::fromUtf8(process.readAllStandardOutput());
        QVERIFY2(rest.contains("  ended:     stopped by signal"), qPrintable(rest));
        QVERIFY(emulator.claimed_interfaces(id).empty());
    }

    // The start line says what ends the run: a count alone, a count or a
    // time, and --time 0, which sets no time, a count alone again.
    void latency_says_what_ends_it_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("extent");
        QTest::newRow("--count") << QStringList{"--count", "20"} << "for 20 round trips;";
        QTest::newRow("--count and --time 0")
            << QStringList{"--count", "20", "--time", "0"} << "for 20 round trips;";
        QTest::newRow("--count and --time 30")
            << QStringList{"--count", "20", "--time", "30"}
            << "for 20 round trips or 30 s, whichever ends first;";
    }

    void latency_says_what_ends_it() {
        QFETCH(QStringList, extra);
        QFETCH(QString, extent);
        Emulator emulator;
        const DeviceId id = emulator.add_device(loop_device());
        const Run run = run_gauge(gauge_args(0x01, "latency", extra));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        QVERIFY2(run.out.contains("one round trip of 512 bytes at a time, " + extent.toUtf8()),
                 qPrintable(run.diagnostics()));
        QCOMPARE(emulator.transfer_count(id, 0x01), uint64_t(20));
        QVERIFY2(run.out.endsWith("  ended:     all 20 round trips done\n"),
                 qPrintable(run.diagnostics()));
    }

    // A stop that comes while an echo is late is obeyed as a loop obeys it:
    // the echo gets the stop's grace, then what has not come back is cut
    // off, neither lost nor checked, and the stopped run keeps status 0 (the
    // 2 s wait for the echo would end it "never came back", status 6). The
    // third write's data never reaches the IN side, so from the start the
    // echo awaited is late.
    void latency_stop_with_an_echo_late_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("time");
        QTest::addColumn<int>("wait_ms"); // after the start line
        QTest::addColumn<QString>("outcome");
        QTest::newRow("SIGINT") << int(SIGINT) << "60" << 300 << "interrupted";
        QTest::newRow("SIGTERM") << int(SIGTERM) << "60" << 300 << "interrupted";
        QTest::newRow("SIGINT once the run time is over")
            << int(SIGINT) << "0.5" << 1000 << "completed";
    }

    void latency_stop_with_an_echo_late() {
        QFETCH(int, signal);
        QFETCH(QString, time);
        QFETCH(int, wait_ms);
        QFETCH(QString, outcome);
        Emulator emulator;
        const DeviceId id = emulator.add_device(loop_device());
        emulator.add_fault(id, Fault{0x01, 3, FaultKind::Drop, 0});
        QProcess process;
        prepare(process);
        process.start(QStringLiteral(PIPEGAUGE_PATH),
                      gauge_args(0x01, "latency", {"--time", time, "--json"}));
        QVERIFY(process.waitForStarted());
        QVERIFY(wait_for_line(process, 10000).contains("\"event\":\"start\""));
        QTest::qWait(wait_ms);
        ::kill(static_cast<pid_t>(process.processId()), signal);
        QVERIFY(process.waitForFinished(10000));
        Run run;
        run.exit_code = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        QVERIFY2(run.err.isEmpty(), qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), outcome);
        QCOMPARE(summary.value("round_trips").toInt(), 2);
        QCOMPARE(summary.value("outstanding_bytes").toInt(), 512);
        QCOMPARE(summary.value("lost_bytes").toInt(), 0);
        QCOMPARE(summary.value("verify").toObject().value("passed").toBool(), false);
        QVERIFY(emulator.claimed_interfaces(id).empty());
    }

    // --report draws the run into one SVG file that a real renderer shows:
    // not blank, the rate drawn (its line's colour), for loop and latency the
    // latency bars, and its text carrying the run's own figures.
    void report_draws_the_run_data() {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<bool>("latency_bars");
        QTest::addColumn<QString>("figure_key");
        QTest::addColumn<QString>("figure_text"); // %1: the JSON summary's figure
        QTest::newRow("read") << "read" << 0x81 << false << "bytes"
                              << "  total:     %1 bytes";
        QTest::newRow("loop") << "loop" << 0x01 << true << "looped_bytes"
                              << "  looped:    %1 bytes verified";
        QTest::newRow("latency") << "latency" << 0x01 << true << "round_trips"
                                 << "  trips:     %1 round trips";
    }
    void report_draws_the_run() {
        QFETCH(QString, direction);
        QFETCH(int, endpoint);
        QFETCH(bool, latency_bars);
        QFETCH(QString, figure_key);
        QFETCH(QString, figure_text);
        Emulator emulator;
        DeviceSpec device = direction == "read" ? gauge_device() : loop_device();
        device.latency_microseconds = 300;
        emulator.add_device(device);
        QTemporaryDir directory;
        const QString svg = directory.filePath("run & <its> picture.svg");
        const Run run = run_gauge(
            gauge_args(uint8_t(endpoint), direction, {"--time", "2.5", "--json", "--report", svg}));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        QString problem;
        const QImage image = rendered(svg, problem);
        QVERIFY2(!image.isNull(), qPrintable(problem));
        const int white = pixels_of(image, qRgb(255, 255, 255));
        QVERIFY2(white < image.width() * image.height() * 97 / 100, "the picture is blank");
        QVERIFY2(pixels_of(image, qRgb(0x08, 0x51, 0x9c)) > 100, "no rate line");
        QCOMPARE(pixels_of(image, qRgb(0x31, 0xa3, 0x54)) > 100, latency_bars);
        const QString text = svg_text(svg);
        QVERIFY2(!text.startsWith("XML error"), qPrintable(text));
        // The command line, with the file's own name escaped and back; a long
        // one wraps at the spaces between its words.
        const QString flat = QString(text).replace('\n', ' ');
        QVERIFY2(flat.contains(" " + direction + " --time 2.5 --json --report '"),
                 qPrintable(text));
        QVERIFY2(text.contains("run & <its> picture.svg"), qPrintable(text));
        QVERIFY2(text.contains(QString::asprintf("device %04x:%04x", kVendor, kProduct)),
                 qPrintable(text));
        const QJsonObject summary = run.summary();
        QVERIFY2(text.contains(figure_text.arg(json_count(summary, qPrintable(figure_key)))),
                 qPrintable(text));
        if (direction == "latency")
            QVERIFY2(text.contains(QString::asprintf(
                         "median %.3f ms",
                         summary.value("latency_ms").toObject().value("median").toDouble())),
                     qPrintable(text));
        else {
            // The picture prints two decimals and the JSON three, both rounded
            // from the same figure: they agree to within the rounding.
            const QRegularExpressionMatch average =
                QRegularExpression("  average:   ([0-9.]+) MB/s").match(text);
            QVERIFY2(average.hasMatch(), qPrintable(text));
            QVERIFY2(std::abs(average.captured(1).toDouble() -
                              summary.value("average_mb_per_s").toDouble()) < 0.006,
                     qPrintable(text));
        }
    }

    // Every kind of picture as a viewer shows it: its top line says how the
    // run ended in the run's own words, no text leaves the picture and no two
    // labels overlap.
    void pictures_say_how_the_run_ended_data() {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<std::vector<usbemu::Fault>>("faults");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("marks"); // the label of the failed transfers, if any
        // Whether a failure cut the run short, with its moment marked, and
        // whether bytes that never came back are marked at its end.
        QTest::addColumn<bool>("cut_short");
        QTest::addColumn<bool>("lost");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("write") << "write" << 0x01 << std::vector<Fault>{} << 0
                               << "passed: run time over" << QString() << false << false
                               << QStringList();
        QTest::newRow("read") << "read" << 0x81 << std::vector<Fault>{} << 0
                              << "passed: run time over" << QString() << false << false
                              << QStringList();
        QTest::newRow("loop") << "loop" << 0x02 << std::vector<Fault>{} << 0
                              << "passed: run time over" << QString() << false << false
                              << QStringList();
        QTest::newRow("latency") << "latency" << 0x02 << std::vector<Fault>{} << 0
                                 << "passed: run time over" << QString() << false << false
                                 << QStringList();
        QTest::newRow("read with failed transfers")
            << "read" << 0x81
            << std::vector<Fault>{{0x81, 3, FaultKind::Protocol, 0},
                                  {0x81, 5, FaultKind::Protocol, 0}}
            << 7 << "FAILED: run time over, but 2 transfers failed"
            << "2 failed" << false << false << QStringList();
        QTest::newRow("loop that stalls")
            << "loop" << 0x02 << std::vector<Fault>{{0x82, 3, FaultKind::Stall, 0}} << 1
            << "FAILED: endpoint 0x82 stalled" << QString() << true << true << QStringList();
        QTest::newRow("write that stalls")
            << "write" << 0x01 << std::vector<Fault>{{0x01, 20, FaultKind::Stall, 0}} << 1
            << "FAILED: endpoint 0x01 stalled" << QString() << true << false << QStringList();
        QTest::newRow("read that stalls")
            << "read" << 0x81 << std::vector<Fault>{{0x81, 20, FaultKind::Stall, 0}} << 1
            << "FAILED: endpoint 0x81 stalled" << QString() << true << false << QStringList();
        QTest::newRow("read ended by an error")
            << "read" << 0x81 << std::vector<Fault>{{0x81, 20, FaultKind::Overlong, 100}} << 1
            << "FAILED: endpoint 0x81"
            << "1 failed" << true << false << QStringList();
        QTest::newRow("loop that fails its check")
            << "loop" << 0x02 << std::vector<Fault>{{0x82, 30, FaultKind::Corrupt, 5}} << 6
            << "FAILED: loop mismatch at stream offset" << QString() << true << false
            << QStringList();
        QTest::newRow("loop that loses a transfer")
            << "loop" << 0x02 << std::vector<Fault>{{0x02, 30, FaultKind::Drop, 0}} << 6
            << "FAILED: run time over, but 65536 bytes written never came back" << QString()
            << false << true << QStringList{"--no-verify"};
        QTest::newRow("latency whose echo comes back wrong")
            << "latency" << 0x02 << std::vector<Fault>{{0x82, 30, FaultKind::Corrupt, 5}} << 6
            << "FAILED: echo mismatch in round trip" << QString() << true << false << QStringList();
        QTest::newRow("latency whose echo never comes back")
            << "latency" << 0x02 << std::vector<Fault>{{0x02, 30, FaultKind::Drop, 0}} << 6
            << "FAILED: run time over, but the echo of round trip" << QString() << false << true
            << QStringList();
        // Its verdict has an apostrophe ("the run's"), which quotes nothing.
        QTest::newRow("loop that gets nothing back")
            << "loop" << 0x02 << std::vector<Fault>{{0x02, 0, FaultKind::Drop, 0}} << 5
            << "FAILED: no data came back" << QString() << true << true << QStringList();
    }
    void pictures_say_how_the_run_ended() {
        QFETCH(QString, direction);
        QFETCH(int, endpoint);
        QFETCH(std::vector<usbemu::Fault>, faults);
        QFETCH(QString, verdict);
        QFETCH(bool, cut_short);
        QFETCH(bool, lost);
        Emulator emulator;
        DeviceSpec device = gauge_device();
        device.latency_microseconds = 300;
        const DeviceId id = emulator.add_device(device);
        for (const Fault& fault : faults)
            emulator.add_fault(id, fault);
        QTemporaryDir directory;
        const QString svg = directory.filePath("run.svg");
        QFETCH(QStringList, options);
        const Run run = run_gauge(gauge_args(
            uint8_t(endpoint), direction, QStringList{"--time", "1.5", "--report", svg} + options));
        QFETCH(int, exit_code);
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        QSizeF size;
        QString problem;
        const QVector<TextBox> boxes = text_boxes(svg, size, problem);
        QVERIFY2(!boxes.isEmpty(), qPrintable(problem));
        // The top line, drawn first and highest, says a mismatch's place once.
        QVERIFY2(boxes.front().text.startsWith(verdict), qPrintable(boxes.front().text));
        QVERIFY2(!svg_text(svg).contains("verify FAILED: at stream offset"),
                 qPrintable(svg_text(svg)));
        for (const TextBox& box : boxes)
            QVERIFY2(box.ink.top() >= boxes.front().ink.top(), qPrintable(box.text));
        const QStringList faults_seen = text_faults(boxes, size);
        QVERIFY2(faults_seen.isEmpty(), qPrintable(faults_seen.join('\n')));
        // "incidents: none" is said only of a run that passed.
        const bool none = std::any_of(boxes.begin(), boxes.end(), [](const TextBox& box) {
            return box.text == "incidents: none";
        });
        QCOMPARE(none, run.exit_code == 0);
        // Failed transfers are marked on the time axis, and counted beside
        // the incidents.
        QFETCH(QString, marks);
        const QString text = svg_text(svg);
        const bool marked = std::any_of(boxes.begin(), boxes.end(),
                                        [&](const TextBox& box) { return box.text == marks; });
        QVERIFY2(marks.isEmpty() || marked, qPrintable(text));
        const bool counted = text.contains("failed transfers: ");
        QCOMPARE(counted, !marks.isEmpty());
        // The moment a failure stopped the run: a line across the chart at
        // the end of its time axis, labelled with that time, and named beside
        // the incidents.
        QFile file(svg);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray drawn = file.readAll();
        QCOMPARE(drawn.count("<line class=\"failure\""), cut_short ? 1 : 0);
        const QRegularExpressionMatch axis =
            QRegularExpression("over the run's (.+)\n").match(text);
        QVERIFY2(axis.hasMatch(), qPrintable(text));
        QCOMPARE(text.contains("\nFAILED at " + axis.captured(1) + "\n"), cut_short);
        QCOMPARE(text.contains("the run FAILED at " + axis.captured(1) + " (black line)"),
                 cut_short);
        // Bytes that never came back: a mark at the run's end with their
        // count, and the count beside the incidents.
        QCOMPARE(drawn.count("<polygon class=\"lost\""), lost ? 1 : 0);
        QCOMPARE(text.contains("bytes never came back (gold mark at the end)"), lost);
        if (lost) {
            // The count the summary gives, in its own words too.
            const QRegularExpressionMatch count =
                QRegularExpression("; (\\d+) bytes never came back \\(gold").match(text);
            QVERIFY2(count.hasMatch(), qPrintable(text));
            QVERIFY2(text.count(count.captured(1) + " bytes") >= 2, qPrintable(text));
        }
    }

    // The picture of an isochronous run marks where packets were lost on its
    // time axis, with their count; a run that lost none says so.
    void report_marks_lost_packets_data() {
        QTest::addColumn<int>("burst"); // 0: none
        QTest::addColumn<QString>("legend");
        QTest::newRow("a burst of 16") << 16 << "packets lost: 16, in 1 point (magenta marks)";
        QTest::newRow("none lost") << 0 << "packets lost: none";
    }
    void report_marks_lost_packets() {
        QFETCH(int, burst);
        QFETCH(QString, legend);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        if (burst > 0)
            emulator.add_fault(device, Fault{0x84, 3, FaultKind::LosesBurst, uint64_t(burst)});
        QTemporaryDir directory;
        const QString svg = directory.filePath("iso.svg");
        const Run run = run_gauge(gauge_args(0x84, "read", {"--time", "1.5", "--report", svg}));
        QVERIFY2(run.exit_code == (burst > 0 ? 10 : 0), qPrintable(run.diagnostics()));
        const QString text = svg_text(svg);
        QVERIFY2(text.contains(legend + "\n"), qPrintable(text));
        QString problem;
        const QImage image = rendered(svg, problem);
        QVERIFY2(!image.isNull(), qPrintable(problem));
        const int marks = pixels_of(image, qRgb(0xcc, 0x00, 0xcc));
        QVERIFY2(burst > 0 ? marks > 10 : marks == 0, qPrintable(QString::number(marks)));
        QFile file(svg);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().count("<polygon class=\"loss\""), burst > 0 ? 1 : 0);
    }

    // A picture that cannot be written is refused before the run; one of a
    // run that never started is not left behind.
    void report_to_an_unwritable_place_is_refused() {
        Emulator emulator;
        const DeviceId id = emulator.add_device(loop_device());
        const Run run =
            run_gauge(gauge_args(0x01, "latency", {"--report", "/nonexistent-directory/run.svg"}));
        QVERIFY2(run.exit_code == 2, qPrintable(run.diagnostics()));
        QVERIFY2(run.err.contains("cannot write the picture to /nonexistent-directory/run.svg"),
                 qPrintable(run.diagnostics()));
        QCOMPARE(emulator.byte_count(id, 0x01), uint64_t(0));

        QTemporaryDir directory;
        const QString svg = directory.filePath("never.svg");
        const Run missing =
            run_gauge(gauge_args(0x01, "latency", {"--report", svg}, uint16_t(kVendor + 1)));
        QVERIFY2(missing.exit_code == 3, qPrintable(missing.diagnostics()));
        QVERIFY(!QFile::exists(svg));
    }

    // A picture that can be opened but not written (a full disk) is known
    // only once the run is over: the run's summary says so, and agrees with
    // the status, which is 1 however well the run itself went.
    void report_that_cannot_be_written_fails_the_run_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("mode");
        QTest::newRow("read") << 0x81 << "read";
        QTest::newRow("write") << 0x01 << "write";
        QTest::newRow("loop") << 0x02 << "loop";
        QTest::newRow("latency") << 0x02 << "latency";
    }

    void report_that_cannot_be_written_fails_the_run() {
        QFETCH(int, endpoint);
        QFETCH(QString, mode);
        if (!QFile::exists("/dev/full"))
            QSKIP("no /dev/full here");
        Emulator emulator;
        emulator.add_device(gauge_device());
        const Run run = run_gauge(gauge_args(uint8_t(endpoint), mode,
                                             {"--time", "0.5", "--json", "--report", "/dev/full"}));
        QVERIFY2(run.exit_code == 1, qPrintable(run.diagnostics()));
        const QByteArray line = "cannot write the picture to /dev/full: No space left on device";
        QVERIFY2(run.err == "pipegauge: " + line + "\n", qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("report not written"));
        QCOMPARE(summary.value("message").toString(), QString::fromUtf8(line));
    }

    // --reconnect: the board resets part-way (gone 0.4 s from 1 s into the
    // run), and each mode waits for it, claims it again and goes on. The run
    // says so in one incident, ends with status 9, and the data moved after
    // the reset reached the board that came back (whose counts start at the
    // re-plug) and, where it is checked, passed.
    void reconnect_outlives_a_reset_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("unbound"); // it fails transfers with I/O errors before it goes
        QTest::newRow("write") << 0x01 << "write" << QStringList{} << false << false;
        QTest::newRow("read, verified")
            << 0x81 << "read" << QStringList{"--verify"} << true << false;
        QTest::newRow("loop") << 0x02 << "loop" << QStringList{"--seed", "42"} << true << false;
        QTest::newRow("loop, unbound first")
            << 0x02 << "loop" << QStringList{"--seed", "42"} << true << true;
    }

    void reconnect_outlives_a_reset() {
        QFETCH(int, endpoint);
        QFETCH(QString, mode);
        QFETCH(QStringList, extra);
        QFETCH(bool, checked);
        QFETCH(bool, unbound);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        // As a Linux gadget unbound from its controller: 0.3 s of I/O errors
        // from the 20th write on, then gone; these are not errors of the stream.
        if (unbound)
            emulator.add_fault(device, {0x02, 20, FaultKind::Unbind, 300});
        emulator.replug(device, 400, unbound ? 1500 : 1000);
        QTemporaryDir directory;
        const QString svg = directory.filePath("run.svg");
        const Run run = run_gauge(gauge_args(
            uint8_t(endpoint), mode,
            extra + QStringList{"--reconnect", "--time", "3", "--json", "--report", svg}));
        QVERIFY2(run.exit_code == 9, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("reconnected"));
        QVERIFY2(run.err.contains("pipegauge: run time over, but the device went away once and "
                                  "came back\n"),
                 qPrintable(run.diagnostics()));
        QCOMPARE(json_count(summary, "incidents"), uint64_t(1));
        const QJsonObject incident = summary.value("incident_list").toArray().first().toObject();
        QCOMPARE(incident.value("open").toBool(true), false);
        // The emulator's clock starts before the child's run does.
        QVERIFY2(incident.value("at").toDouble() >= (unbound ? 0.0 : 0.5) &&
                     incident.value("gone_seconds").toDouble() >= 0.2,
                 qPrintable(run.diagnostics()));
        QCOMPARE(incident.value("port_path").toString(), QStringLiteral("1-1"));
        QVERIFY(incident.value("address").toInt() != run.start().value("address").toInt());
        // The incident's own line came while the run went on.
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        int incident_line = -1;
        for (int i = 0; i < lines.size(); ++i) {
            if (QJsonDocument::fromJson(lines[i]).object().value("event") == "incident")
                incident_line = i;
        }
        QVERIFY2(incident_line > 0 && incident_line < lines.size() - 2,
                 qPrintable(run.diagnostics()));
        QVERIFY2(summary.value("seconds").toDouble() >= 2.9, qPrintable(run.diagnostics()));
        QVERIFY2(emulator.byte_count(device, uint8_t(endpoint)) > 0, qPrintable(run.diagnostics()));
        if (checked) {
            const QJsonObject verify = summary.value("verify").toObject();
            QVERIFY2(verify.value("passed").toBool(), qPrintable(run.diagnostics()));
            QCOMPARE(incident.value("stream_restarted").toBool(), true);
        }
        QCOMPARE(json_count(summary, "errors"), uint64_t(0));
        // The picture marks the incident on its time axis.
        QFile picture(svg);
        QVERIFY(picture.open(QIODevice::ReadOnly));
        const QByteArray drawn = picture.readAll();
        QVERIFY2(drawn.contains(">incident 1</text>") && drawn.contains("incidents: 1 (red spans)"),
                 drawn.constData());
        // As a viewer shows it: the run passed, and its incident's lines,
        // however long, stay in the picture and clear of each other.
        QSizeF size;
        QString problem;
        const QVector<TextBox> boxes = text_boxes(svg, size, problem);
        QVERIFY2(!boxes.isEmpty(), qPrintable(problem));
        QVERIFY2(boxes.front().text.startsWith("passed: "), qPrintable(boxes.front().text));
        const QStringList faults = text_faults(boxes, size);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // A board that never comes back: the run waits for it until its time is
    // over (or a signal), leaves the incident open, and ends as the
    // disconnect it was, status 1.
    void reconnect_waits_until_the_run_time_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("signal"); // SIGINT ends the wait rather than the time
        QTest::newRow("read, to its time") << 0x81 << "read" << false;
        QTest::newRow("loop, to its time") << 0x02 << "loop" << false;
        QTest::newRow("loop, to a signal") << 0x02 << "loop" << true;
    }

    void reconnect_waits_until_the_run_time() {
        QFETCH(int, endpoint);
        QFETCH(QString, mode);
        QFETCH(bool, signal);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.disconnect_after(device, 700);
        QProcess process;
        prepare(process);
        process.start(QStringLiteral(PIPEGAUGE_PATH),
                      gauge_args(uint8_t(endpoint), mode,
                                 QStringList{"--reconnect", "--time", signal ? "0" : "2.5",
                                             "--json", mode == "read" ? "--verify" : "--seed=1"}));
        QVERIFY(process.waitForStarted());
        if (signal) {
            // The incident begins at 0.7 s; the wait goes on past the watch's 2 s.
            QTest::qWait(3000);
            ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        }
        QVERIFY(process.waitForFinished(15000));
        Run run;
        run.exit_code = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        QVERIFY2(run.exit_code == 1, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("disconnected"));
        const QString ended = signal ? "stopped by signal" : "run time over";
        QVERIFY2(
            QRegularExpression("^the device went away at \\d+\\.\\d\\d s and had not come back "
                               "when the wait ended \\(" +
                               QRegularExpression::escape(ended) + "\\)$")
                .match(summary.value("message").toString())
                .hasMatch(),
            qPrintable(run.diagnostics()));
        QCOMPARE(json_count(summary, "incidents"), uint64_t(1));
        const QJsonObject incident = summary.value("incident_list").toArray().first().toObject();
        QCOMPARE(incident.value("open").toBool(), true);
        QCOMPARE(incident.value("wait_ended").toString(), ended);
        // The run ends on the engine the board left: what it checked counts once.
        QCOMPARE(json_count(summary.value("verify").toObject(), "bytes_checked"),
                 json_count(summary, "bytes"));
        QVERIFY(json_count(summary, "bytes") > 0);
        QVERIFY2(summary.value("seconds").toDouble() >= (signal ? 2.9 : 2.4),
                 qPrintable(run.diagnostics()));
        QVERIFY2(incident.value("at").toDouble() + incident.value("gone_seconds").toDouble() >=
                     (signal ? 2.9 : 2.4),
                 qPrintable(run.diagnostics()));
    }

    // --time 0 runs until a signal; with --summary-every 1 it sums up each
    // second's period as it goes, a reset in it counted in the period it
    // began in. The periods add up to the run: their bytes to the summary's
    // total, their incidents to its count.
    void time_zero_runs_until_a_signal_with_period_summaries() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.replug(device, 300, 1400);
        QProcess process;
        prepare(process);
        process.start(QStringLiteral(PIPEGAUGE_PATH),
                      gauge_args(0x81, "read",
                                 {"--time", "0", "--summary-every", "1", "--reconnect", "--json"}));
        QVERIFY(process.waitForStarted());
        const QJsonObject start = QJsonDocument::fromJson(wait_for_line(process, 10000)).object();
        QCOMPARE(start.value("seconds").toDouble(-1), 0.0);
        QTest::qWait(3500);
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(15000));
        Run run;
        run.exit_code = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        QVERIFY2(run.exit_code == 9, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("reconnected"));
        QVERIFY2(summary.value("message").toString().startsWith("stopped by signal, but"),
                 qPrintable(run.diagnostics()));
        uint64_t period_bytes = 0;
        uint64_t period_incidents = 0;
        uint64_t interval_bytes = 0;
        int periods = 0;
        double previous_end = 0;
        for (const QByteArray& line : run.out.trimmed().split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value("event") == "interval")
                interval_bytes += json_count(event, "bytes");
            if (event.value("event") != "period")
                continue;
            ++periods;
            QCOMPARE(event.value("from").toDouble(), previous_end);
            previous_end = event.value("to").toDouble();
            period_bytes += json_count(event, "bytes");
            period_incidents += json_count(event, "incidents");
            // What the period says it moved is what its seconds said.
            QCOMPARE(period_bytes, interval_bytes);
        }
        QVERIFY2(periods >= 3, qPrintable(run.diagnostics()));
        QCOMPARE(period_bytes, json_count(summary, "bytes"));
        QCOMPARE(period_incidents, uint64_t(1));
        QCOMPARE(json_count(summary, "incidents"), uint64_t(1));
    }

    // Transfers that end "No such device" on a board that never leaves the
    // bus (same address, always listed, answering its status request) are
    // failed transfers: the run ends once, status 1, saying where the board
    // still is; with --reconnect no incident is opened and the board is
    // never claimed again (which made a storm of incidents, each writing the
    // queue into the board again).
    void no_device_from_a_board_that_never_left_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("write, completions -ESHUTDOWN")
            << 0x01 << "write" << Fault{0x01, 0, FaultKind::NoDevice, 0} << true;
        QTest::newRow("write, completions -ENODEV")
            << 0x01 << "write" << Fault{0x01, 0, FaultKind::NoDevice, 1} << true;
        QTest::newRow("write, ENODEV at submission")
            << 0x01 << "write" << Fault{0x01, 0, FaultKind::NoDevice, 2} << true;
        QTest::newRow("read from the 30th transfer")
            << 0x81 << "read" << Fault{0x81, 30, FaultKind::NoDevice, 0} << true;
        QTest::newRow("loop, its reads")
            << 0x02 << "loop" << Fault{0x82, 0, FaultKind::NoDevice, 0} << true;
        QTest::newRow("write, without --reconnect")
            << 0x01 << "write" << Fault{0x01, 0, FaultKind::NoDevice, 0} << false;
    }

    void no_device_from_a_board_that_never_left() {
        QFETCH(int, endpoint);
        QFETCH(QString, mode);
        QFETCH(Fault, fault);
        QFETCH(bool, reconnect);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, fault);
        QStringList extra{"--time", "3", "--json"};
        if (reconnect)
            extra << "--reconnect";
        const Run run = run_gauge(gauge_args(uint8_t(endpoint), mode, extra));
        QVERIFY2(run.exit_code == 1, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(), QStringLiteral("transfer error"));
        QVERIFY2(summary.value("message").toString().contains(
                     "\", but the device never left: it is still at bus 1, address " +
                     QString::number(run.start().value("address").toInt())),
                 qPrintable(run.diagnostics()));
        QVERIFY2(!run.out.contains("\"event\":\"incident\""), qPrintable(run.diagnostics()));
        // The transfer that ended so failed: it is counted.
        QCOMPARE(json_count(summary, "errors"), uint64_t(1));
        if (reconnect)
            QCOMPARE(json_count(summary, "incidents"), uint64_t(0));
        QCOMPARE(emulator.claim_count(device), uint64_t(1));
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }

    // A board that really resets over and over (here every 150 ms for 3 s,
    // gone 50 ms each time) is claimed again at most once a second
    // (kReclaimInterval): incidents come back at least a second apart, each
    // one closed, however often the board went in between.
    void board_that_resets_again_and_again_is_claimed_at_most_once_a_second() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        // 20 resets: the emulator gives a board that comes back one of 26 addresses.
        for (unsigned k = 1; k <= 20; ++k)
            emulator.replug(device, 50, 150 * k);
        const Run run =
            run_gauge(gauge_args(0x01, "write", {"--reconnect", "--time", "4", "--json"}));
        QVERIFY2(run.exit_code == 9 || run.exit_code == 1, qPrintable(run.diagnostics()));
        const QJsonArray incidents = run.summary().value("incident_list").toArray();
        QVERIFY2(incidents.size() >= 2, qPrintable(run.diagnostics()));
        double previous_back = -1;
        double shortest = 1e9;
        for (const QJsonValue& value : incidents) {
            const QJsonObject incident = value.toObject();
            if (incident.value("open").toBool())
                continue;
            const double back =
                incident.value("at").toDouble() + incident.value("gone_seconds").toDouble();
            if (previous_back >= 0)
                shortest = std::min(shortest, back - previous_back);
            previous_back = back;
        }
        qInfo("%d incidents in the 4 s run while the board reset 20 times in 3 s; the shortest "
              "time between two claims %.3f s",
              int(incidents.size()), shortest);
        // The run's clock writes three decimals.
        QVERIFY2(shortest >= 0.999, qPrintable(run.diagnostics()));
    }

    // Where the board had a serial number, only a board with the same one is
    // the board that came back: one without it (or whose serial number
    // cannot be read) or with another leaves the incident open.
    void reconnect_requires_the_serial_number_data() {
        QTest::addColumn<QString>("serial_back");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("the same") << "LOOP-1" << 9;
        QTest::newRow("none") << "" << 1;
        QTest::newRow("another") << "LOOP-2" << 1;
    }

    void reconnect_requires_the_serial_number() {
        QFETCH(QString, serial_back);
        QFETCH(int, exit_code);
        Emulator emulator;
        DeviceSpec board = gauge_device();
        board.serial = "LOOP-1";
        const DeviceId device = emulator.add_device(board);
        board.serial = serial_back.toStdString();
        emulator.set_replug_description(device, board);
        emulator.replug(device, 300, 800);
        const Run run =
            run_gauge(gauge_args(0x81, "read", {"--reconnect", "--time", "3", "--json"}));
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(json_count(summary, "incidents"), uint64_t(1));
        const QJsonObject incident = summary.value("incident_list").toArray().first().toObject();
        QCOMPARE(incident.value("open").toBool(), exit_code != 9);
        // Nothing came back that it could have taken for the board.
        QVERIFY2(!run.err.contains("could not be claimed again"), qPrintable(run.diagnostics()));
    }

    // The board leaves with I/O errors first (a gadget unbound from its
    // controller), which are its going away, not failed transfers: none is
    // counted, in the summary or in any period, whether it comes back or not,
    // and the periods add up to the summary. (A period once counted them and
    // the next took them back, which wrapped: 18446744073709551615 errors.)
    void errors_of_a_departure_are_never_counted_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("comes_back");
        QTest::addColumn<std::vector<Fault>>("faults");
        const auto unbind = [](uint8_t endpoint) {
            return std::vector<Fault>{{endpoint, 20, FaultKind::Unbind, 300}};
        };
        QTest::newRow("loop, back") << 0x02 << "loop" << true << unbind(0x02);
        QTest::newRow("write, back") << 0x01 << "write" << true << unbind(0x01);
        QTest::newRow("loop, gone for good") << 0x02 << "loop" << false << unbind(0x02);
        QTest::newRow("write, gone for good") << 0x01 << "write" << false << unbind(0x01);
        // One I/O error, then the two writes already in flight behind it
        // move their data, then the board goes: those two prove nothing.
        const std::vector<Fault> error_then_gone{{0x01, 20, FaultKind::Protocol, 0},
                                                 {0x01, 23, FaultKind::Disconnect, 0}};
        QTest::newRow("write, one error just before it goes, back")
            << 0x01 << "write" << true << error_then_gone;
        QTest::newRow("write, one error just before it goes, gone for good")
            << 0x01 << "write" << false << error_then_gone;
    }

    void errors_of_a_departure_are_never_counted() {
        QFETCH(int, endpoint);
        QFETCH(QString, mode);
        QFETCH(bool, comes_back);
        QFETCH(std::vector<Fault>, faults);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        for (const Fault& fault : faults)
            emulator.add_fault(device, fault);
        // Gone for more than a second: a period closes while the run waits.
        if (comes_back)
            emulator.replug(device, 1200, 1000);
        const Run run =
            run_gauge(gauge_args(uint8_t(endpoint), mode,
                                 {"--reconnect", "--summary-every", "1", "--time", "4", "--json"}));
        QVERIFY2(run.exit_code == (comes_back ? 9 : 1), qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("errors").toDouble(-1), 0.0);
        int periods = 0;
        uint64_t period_bytes = 0;
        for (const QByteArray& line : run.out.trimmed().split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value("event") != "period")
                continue;
            ++periods;
            period_bytes += json_count(event, "bytes");
            QVERIFY2(event.value("errors").toDouble(-1) == 0.0, line.constData());
        }
        QVERIFY2(periods >= 4, qPrintable(run.diagnostics()));
        QCOMPARE(period_bytes, json_count(summary, "bytes"));
        QCOMPARE(json_count(summary, "incidents"), uint64_t(1));
    }

    // A board that leaves as libusb's Windows backend reports it (I/O
    // errors, or a stall whose halt cannot be cleared, for every request to
    // the gone board) has left: the run says it was disconnected, and with
    // --reconnect it waits for the board and goes on when it is back.
    void departure_reported_as_windows_reports_it_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("answer"); // Departs: 0 I/O errors, 1 a stall
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("write, a stall") << 0x01 << "write" << 1 << false;
        QTest::newRow("read, I/O errors") << 0x81 << "read" << 0 << false;
        QTest::newRow("loop, a stall") << 0x02 << "loop" << 1 << false;
        QTest::newRow("write, a stall, --reconnect") << 0x01 << "write" << 1 << true;
        QTest::newRow("read, I/O errors, --reconnect") << 0x81 << "read" << 0 << true;
    }

    void departure_reported_as_windows_reports_it() {
        QFETCH(int, endpoint);
        QFETCH(QString, mode);
        QFETCH(int, answer);
        QFETCH(bool, reconnect);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, {uint8_t(endpoint), 20, FaultKind::Departs, uint64_t(answer)});
        QStringList extra{"--time", "3", "--json"};
        if (reconnect) {
            // Back at the same port, with the fault gone with the old board.
            emulator.replug(device, 400, 300);
            extra << "--reconnect";
        }
        const Run run = run_gauge(gauge_args(uint8_t(endpoint), mode, extra));
        QVERIFY2(run.exit_code == (reconnect ? 9 : 1), qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(),
                 reconnect ? QStringLiteral("reconnected") : QStringLiteral("disconnected"));
        if (!reconnect)
            QVERIFY2(run.err.startsWith("pipegauge: the device was disconnected during the run"),
                     qPrintable(run.diagnostics()));
        QVERIFY2(!run.err.contains("stalled"), qPrintable(run.diagnostics()));
        QCOMPARE(summary.value("errors").toDouble(-1), 0.0);
    }

    // An isochronous read whose board leaves as WinUSB lets it leave: its
    // transfers never come back, so the stream goes quiet and nothing fails.
    // Run in this process as on WinUSB, the run asks the device list and ends
    // as the disconnect it is (with --reconnect, outlives it); on Linux,
    // whose unplug fails the transfers, the same silence stays "no data".
    void quiet_iso_departure_is_a_disconnect_on_winusb_data() {
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::addColumn<bool>("reconnect");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("WinUSB") << usb::UsbStack::WinUsb << false
                                << int(pipegauge::ExitTransferFailed);
        QTest::newRow("WinUSB, --reconnect")
            << usb::UsbStack::WinUsb << true << int(pipegauge::ExitReconnected);
        QTest::newRow("Linux") << usb::UsbStack::Linux << false << int(pipegauge::ExitNoData);
    }

    void quiet_iso_departure_is_a_disconnect_on_winusb() {
        QFETCH(usb::UsbStack, stack);
        QFETCH(bool, reconnect);
        QFETCH(int, exit_code);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, {0x84, 20, FaultKind::LeavesQuietly, 0});
        // Back at the same port well after the run has found it gone.
        if (reconnect)
            emulator.replug(device, 2000, 300);
        libusb_context* context = nullptr;
        QCOMPARE(libusb_init(&context), 0);
        const auto exit_context = qScopeGuard([&] { libusb_exit(context); });
        pipegauge::RunSettings options;
        options.vendor_id = kVendor;
        options.product_id = kProduct;
        options.endpoint = 0x84;
        options.direction = pipegauge::Direction::Read;
        options.seconds = 4;
        options.reconnect = reconnect;
        pipegauge::Console console;
        std::vector<usb::DeviceRef> boards = usb::find_devices(context, kVendor, kProduct);
        QCOMPARE(boards.size(), size_t(1));
        const pipegauge::RunEndpoints endpoints =
            pipegauge::find_run_endpoints(boards.front().get(), options);
        auto claimed = std::make_unique<pipegauge::ClaimedEndpoints>(boards.front(), endpoints,
                                                                     "the board", stack);
        libusb_device_handle* const handle = claimed->handle();
        std::unique_ptr<pipegauge::Reconnector> reconnector;
        if (reconnect)
            reconnector = std::make_unique<pipegauge::Reconnector>(
                context, options, boards.front(), endpoints, std::move(claimed), console);
        pipegauge::EngineSettings settings;
        settings.queue =
            pipegauge::queue_for(options, boards.front(), endpoints.first, handle, console);
        settings.queue.stack = stack;
        settings.direction = pipegauge::Direction::Read;
        const pipegauge::StreamPattern pattern(pipegauge::PatternKind::Counter,
                                               settings.queue.transfer_size);
        settings.pattern = &pattern;
        pipegauge::RunDescription description;
        description.direction = pipegauge::Direction::Read;
        description.endpoint = 0x84;
        description.transfer_type = "isochronous";
        description.seconds = options.seconds;
        description.depth = settings.queue.depth;
        description.transfer_size = settings.queue.transfer_size;
        description.reconnect = reconnect;
        std::optional<pipegauge::OneWayEngine> engine;
        engine.emplace(context, settings);
        const pipegauge::Report report(false);
        pipegauge::OneWayRun run(*engine, console, report, description);
        if (reconnector) {
            reconnector->rebuild_with([&](libusb_context* now_in, libusb_device_handle* now) {
                engine.reset();
                settings.queue.handle = now;
                engine.emplace(now_in, settings);
                return uint64_t(0);
            });
            run.reconnect_with(reconnector.get());
        }
        QCOMPARE(int(run.run()), exit_code);
        if (reconnector) {
            QCOMPARE(reconnector->incidents().size(), size_t(1));
            QVERIFY(!reconnector->incidents().back().open());
        }
        engine.reset();
        QVERIFY(emulator.byte_count(device, 0x84) > 0);
    }

    // A write the board took but never looped back, and the board resets
    // right after it (within the 1.5 s the run watches for that): the gap
    // in the stream is the reset's, counted among the incident's bytes not
    // back, and the stream verifies on the board that came back, status 9.
    // The same gap with no reset after it is the mismatch it is, status 6.
    void gap_before_a_reset_belongs_to_the_incident_data() {
        QTest::addColumn<bool>("resets");
        QTest::newRow("the board resets") << true;
        QTest::newRow("the board stays") << false;
    }

    void gap_before_a_reset_belongs_to_the_incident() {
        QFETCH(bool, resets);
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        emulator.add_fault(device, {0x02, 20, FaultKind::Drop, 0});
        // The board resets 0.8 s after it lost the write: pipegauge has that
        // long to see the mismatch, and the reset still falls within the 1.5 s
        // that it then watches, however long pipegauge took to start.
        if (resets)
            emulator.replug_after_transfer(device, 0x02, 20, 400, 800);
        const Run run = run_gauge(
            gauge_args(0x02, "loop", {"--reconnect", "--time", "3", "--json", "--seed", "5"}));
        QVERIFY2(run.exit_code == (resets ? 9 : 6), qPrintable(run.diagnostics()));
        const QJsonObject summary = run.summary();
        QCOMPARE(summary.value("outcome").toString(),
                 resets ? QStringLiteral("reconnected") : QStringLiteral("verify failed"));
        if (!resets)
            return;
        QCOMPARE(json_count(summary, "incidents"), uint64_t(1));
        const QJsonObject incident = summary.value("incident_list").toArray().first().toObject();
        QCOMPARE(incident.value("open").toBool(true), false);
        // The dropped write's 65536 bytes at least.
        QVERIFY2(json_count(incident, "bytes_not_back") >= 65536, qPrintable(run.diagnostics()));
        QVERIFY2(summary.value("verify").toObject().value("passed").toBool(),
                 qPrintable(run.diagnostics()));
        QVERIFY2(!run.err.contains("mismatch"), qPrintable(run.diagnostics()));
    }

    // A closed output pipe ends the run, with no one left to tell.
    void ends_when_output_closes() {
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        {
            // A reader that goes away after the first line, as `head -n 1` does.
            QProcess shell;
            prepare(shell);
            const QString command =
                QStringLiteral("'%1' %2 | head -n 1; echo \"status ${PIPESTATUS[0]}\"")
                    .arg(QStringLiteral(PIPEGAUGE_PATH),
                         gauge_args(0x81, "read", {"--time", "60"}).join(' '));
            shell.start("bash", {"-c", command});
            QVERIFY2(shell.waitForFinished(15000), "pipegauge ran on after its output closed");
            const QByteArray out = shell.readAllStandardOutput();
            QVERIFY2(out.startsWith("pipegauge: reading from endpoint 0x81"), out.constData());
            QVERIFY2(out.endsWith("\nstatus 1\n"), out.constData());
        }
        QVERIFY(emulator.claimed_interfaces(device).empty());
    }
};

QTEST_GUILESS_MAIN(EmulatedGaugeTest)
#include "tst_emulated.moc"
