// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge against emulated devices: the --report pictures and what a report that cannot be
// written does.
#include "tests/pipegauge/emulatedgauge.h"

using namespace emulatedgauge;
using namespace svgcheck;

class EmulatedReportTest : public QObject {
    Q_OBJECT

private slots:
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
};

QTEST_GUILESS_MAIN(EmulatedReportTest)
#include "tst_emulated_report.moc"
