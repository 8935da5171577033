// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge against emulated devices: the loop: every byte checked on its way back.
#include "tests/pipegauge/emulatedgauge.h"

using namespace emulatedgauge;
using namespace svgcheck;

class EmulatedLoopTest : public QObject {
    Q_OBJECT

private slots:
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
};

QTEST_GUILESS_MAIN(EmulatedLoopTest)
#include "tst_emulated_loop.moc"
