// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge against emulated devices: runs that outlive a reset or end at a departure.
#include "tests/pipegauge/emulatedgauge.h"

using namespace emulatedgauge;
using namespace svgcheck;

class EmulatedReconnectTest : public QObject {
    Q_OBJECT

private slots:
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
};

QTEST_GUILESS_MAIN(EmulatedReconnectTest)
#include "tst_emulated_reconnect.moc"
