// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge against emulated devices: write and read: every transfer type, its errors and its end.
#include "tests/pipegauge/emulatedgauge.h"

using namespace emulatedgauge;
using namespace svgcheck;

class EmulatedStreamsTest : public QObject {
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

QTEST_GUILESS_MAIN(EmulatedStreamsTest)
#include "tst_emulated_streams.moc"
