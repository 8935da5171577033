// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge against emulated devices: latency: round trips timed one at a time.
#include "tests/pipegauge/emulatedgauge.h"

using namespace emulatedgauge;
using namespace svgcheck;

class EmulatedLatencyTest : public QObject {
    Q_OBJECT

private slots:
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
};

QTEST_GUILESS_MAIN(EmulatedLatencyTest)
#include "tst_emulated_latency.moc"
