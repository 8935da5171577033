// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge against emulated devices: describe, list and the choice of a board.
#include "tests/pipegauge/emulatedgauge.h"

using namespace emulatedgauge;
using namespace svgcheck;

// Runs the pipegauge program as a child process against emulated USB boards and checks its exit
// code, its text or JSON output and the bytes that reached each endpoint. Each test builds its own
// Emulator and plugs in the boards before it starts the program, so no state passes from one test
// to the next. Where a slot has a partner ending in _data, Qt Test calls the partner first to fill
// a table, then runs the slot once per row.
class EmulatedBoardsTest : public QObject {
    Q_OBJECT

private slots:
    // Two testers on one interface: the second is refused, the first runs on.
    void second_tester_finds_interface_busy() {
        // The emulator is declared before the process because locals are destroyed in reverse
        // order. If a check fails and returns early, the QProcess destructor kills the child while
        // its board still exists.
        Emulator emulator;
        const DeviceId device = emulator.add_device(gauge_device());
        QProcess first;
        prepare(first);
        // Sixty seconds is far longer than the second run needs, so the first tester still holds
        // the interface when the second tries to claim it.
        first.start(QStringLiteral(PIPEGAUGE_PATH), gauge_args(0x81, "read", {"--time", "60"}));
        // start() only launches the program. Waiting for this line, for up to 10 seconds, proves
        // that the first tester has got as far as reading; without it the second might claim the
        // interface first.
        QVERIFY(wait_for_line(first, 10000).startsWith("pipegauge: reading from endpoint 0x81"));
        // The second run uses another endpoint, 0x01 instead of 0x81, on the same interface 0. A
        // refusal therefore shows that the interface is held, not just the endpoint.
        const Run second = run_gauge(gauge_args(0x01, "write", {"--time", "1"}));
        // Exit code 4 stands for a busy interface, apart from the 3 for a board not found and the
        // 2 for malformed choices checked further down.
        QVERIFY2(second.exit_code == 4, qPrintable(second.diagnostics()));
        QVERIFY(second.err.contains("is busy: another program or driver holds it"));
        // The refusal must come before any data is sent. QCOMPARE wants both sides of one type,
        // hence the uint64_t.
        QCOMPARE(emulator.byte_count(device, 0x01), uint64_t(0));
        // This has to be asked before terminate(), which ends the first process.
        QCOMPARE(first.state(), QProcess::Running);
        // A terminated tester must still end normally with code 0. exitCode() only means something
        // once waitForFinished() has succeeded.
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(first.exitCode(), 0);
    }

    // describe prints what lsusb -v would, in this program's words: every
    // configuration, setting and endpoint with its packet figures and service
    // interval, and the loops that loop would run, or why it would refuse.
    void describe_prints_every_setting_data() {
        // Column names and types must match the QFETCH calls in the test. A row holds just the
        // lines it cares about: they may be printed in any order and among others.
        QTest::addColumn<DeviceSpec>("device");
        QTest::addColumn<QStringList>("lines");
        // Endpoints are paired by number, OUT 0x01 with IN 0x81. Number 4 is isochronous, so its
        // line gives the reason for refusal in place of a pair.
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
        // At high speed a microframe lasts 125 us, so 8 microframes make the 1 ms shown. The
        // figure before the multiplication sign is the number of packets in one microframe.
        QTest::newRow("high bandwidth")
            << high_bandwidth_device()
            << QStringList{
                   "    0x86 IN isochronous, max packet 3 \u00d7 1024, interval 1 microframe (125 "
                   "us)",
                   "    0x87 IN interrupt, max packet 2 \u00d7 1024, interval 8 microframes (1 ms)",
                   "  0x01 -> 0x81: configuration 1, interface 0, setting 0"};
        // The bytes per interval are the product of the three figures before them: 1024 x 4 x 3 =
        // 12288. The interval is 2 x 125 us = 250 us.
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
        // Full speed counts in frames of 1 ms, not microframes, so 10 frames are 10 ms.
        QTest::newRow("full-speed frames")
            << full_speed_interrupt_device()
            << QStringList{"    0x03 OUT interrupt, max packet 64, interval 10 frames (10 ms)",
                           "  0x03 -> 0x83: configuration 1, interface 0, setting 0"};
        // The doubled backslashes make the expected text four visible characters, such as \x1b,
        // where the device string holds a single control character. In the serial, \x07 is the
        // escape and the 1 after it is ordinary text.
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
        // With a single board attached there is nothing to warn about, so even a successful run
        // fails here if it writes to the error stream.
        QVERIFY2(run.err.isEmpty(), qPrintable(run.diagnostics()));
        // contains() on a list compares whole entries, so indentation counts and a line with extra
        // text at its end does not match.
        const QStringList printed = QString::fromUtf8(run.out).split('\n');
        for (const QString& line : lines)
            QVERIFY2(printed.contains(line), qPrintable(line + "\n" + run.diagnostics()));
        // Nothing that reaches a terminal is a control character.
        for (const QString& line : printed) {
            // The split has already taken out the newlines, which are control characters
            // themselves and would fail this check. The category covers U+0080 to U+009F as well
            // as the range below space, so a bare 0x9b is caught too.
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
        // front() below is undefined on an empty list, so this check must come first.
        QVERIFY2(!lines.isEmpty(), qPrintable(run.diagnostics()));
        const QJsonObject device = lines.front();
        QCOMPARE(device.value("event").toString(), QString("device"));
        // Unlike the text output, the parsed JSON value must hold the real escape character, not
        // its printed form.
        QCOMPARE(device.value("manufacturer").toString(), QString("Acme\x1b[2J"));
        QCOMPARE(device.value("product").toString(), QString::fromUtf8("Loop\u009b31m"));
        // The literal is split because \x takes every hex digit that follows: "\x071" would be the
        // one character 0x71, the letter q.
        QCOMPARE(device.value("serial").toString(), QString("SN\x07"
                                                            "1"));
        // The key must be present and null. A missing key gives an undefined value, for which
        // isNull() is false.
        QVERIFY(device.value("string_errors").isNull());
        // Keyed by address, so an endpoint listed twice would count once and keep its last line.
        std::map<QString, QJsonObject> endpoints;
        QStringList loops;
        for (const QJsonObject& line : lines) {
            if (line.value("event").toString() == "endpoint")
                endpoints[line.value("endpoint").toString()] = line;
            // Loop lines without an IN address as a string are left out, which keeps just the
            // usable pairs.
            if (line.value("event").toString() == "loop" && line.value("in").isString())
                loops << line.value("out").toString() + ">" + line.value("in").toString();
        }
        // Checked before the lookups, since operator[] adds an empty object for an address that is
        // missing and would change the size.
        QCOMPARE(endpoints.size(), size_t(4));
        const QJsonObject iso = endpoints["0x86"];
        QCOMPARE(iso.value("type").toString(), QString("isochronous"));
        QCOMPARE(json_count(iso, "max_packet_size"), uint64_t(1024));
        QCOMPARE(json_count(iso, "packets_per_microframe"), uint64_t(3));
        QCOMPARE(json_count(iso, "alt_setting"), uint64_t(1));
        QCOMPARE(json_count(iso, "interval_us"), uint64_t(125));
        const QJsonObject interrupt = endpoints["0x87"];
        QCOMPARE(json_count(interrupt, "packets_per_microframe"), uint64_t(2));
        // bInterval is the raw descriptor value, an exponent at high speed: 4 means 2^(4-1) = 8
        // microframes, the interval expected next.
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
        // A different vendor ID shows that list does not filter by ID. This board stands between
        // two that share theirs, so the order of the output is tested too.
        DeviceSpec second = loop_device();
        second.vendor_id = 0x04b4;
        second.serial = "TWO\x1b";
        DeviceSpec third = gauge_device();
        third.serial = "THREE";
        // A braced list is evaluated from left to right, so the boards are plugged in as first,
        // second, third. The ports expected below, 1-1 and 1-3, rest on that order.
        const DeviceId ids[] = {emulator.add_device(first), emulator.add_device(second),
                                emulator.add_device(third)};
        const Run text = run_gauge({"list"});
        QVERIFY2(text.exit_code == 0, qPrintable(text.diagnostics()));
        // trimmed() drops the final newline; otherwise split() would add an empty fourth entry.
        const QStringList lines = QString::fromUtf8(text.out).trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        const QString places[] = {place_of(emulator, ids[0]), place_of(emulator, ids[1]),
                                  place_of(emulator, ids[2])};
        // Turns a place such as 001:004 into "bus 001, address 004". The parts stay strings so
        // that the leading zeros survive, as the text output prints them.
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
        // JSON gives the address as a number, so the padded text is converted first: "004" becomes
        // 4.
        QCOMPARE(devices[2].value("address").toInt(), places[2].split(':')[1].toInt());

        const QStringList third_place = places[2].split(':');
        // The first and third boards share the IDs asked for, so only the place tells them apart.
        // The serial then proves which one was opened, and no note about several matches may
        // appear.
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
        // The product ID is one off from the attached board's 7a11, so a match on the vendor alone
        // would be caught.
        const Run run = run_gauge({"0x1209", "0x7a12", "describe"});
        QCOMPARE(run.exit_code, 3);
        QCOMPARE(run.err,
                 QByteArray("pipegauge: device 1209:7a12 not found (is it plugged in?)\n"));
        QVERIFY(run.out.isEmpty());
    }

    // Several matches are no error: the run goes on with one board, exits with 0 and says which it
    // took.
    void several_matching_devices_use_the_first() {
        Emulator emulator;
        const DeviceId first = emulator.add_device(gauge_device());
        const DeviceId second = emulator.add_device(gauge_device());
        const Run run = run_gauge(gauge_args(0x81, "read", {"--time", "1"}));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        // The multiline option lets ^ and $ match at the ends of each line, as the note is one
        // line among others. Bus and address are left open as digits.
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
        // The board added second is the target, so a program that ignored the choice and took the
        // first would fail the byte counts below.
        const QString place = place_of(emulator, second);
        const QStringList parts = place.split(':');
        // In the options row the variable deliberately names the other board. The test passes only
        // if the options win over the variable.
        const Run run =
            by_variable
                ? run_gauge(gauge_args(0x81, "read", {"--time", "1"}),
                            variable("TALLYLOOP_USB_DEVICE", place))
                : run_gauge(gauge_args(0x81, "read",
                                       {"--time", "1", "--bus", parts[0], "--address", parts[1]}),
                            variable("TALLYLOOP_USB_DEVICE", place_of(emulator, first)));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        // A place settles the choice, so the note about several matches must not appear although
        // two boards share the IDs.
        QVERIFY2(!run.err.contains("devices match"), qPrintable(run.diagnostics()));
        QCOMPARE(emulator.byte_count(first, 0x81), uint64_t(0));
        QVERIFY(emulator.byte_count(second, 0x81) > 0);
    }

    // Exit code 3 means a well-formed choice with no board there, 2 a choice that cannot be
    // understood. A null QString() in the value column means that the row sets no variable.
    void named_board_missing_or_malformed_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("line");
        // The message shows the numbers as parsed, without padding: 003:099 becomes bus 3, address
        // 99. It also names where the choice came from.
        QTest::newRow("variable names no such board")
            << QStringList{} << "003:099" << 3
            << "pipegauge: device 1209:7a11 not found at bus 3, address 99 (chosen by "
               "TALLYLOOP_USB_DEVICE)\n";
        QTest::newRow("options name no such board")
            << QStringList{"--bus", "1", "--address", "99"} << QString() << 3
            << "pipegauge: device 1209:7a11 not found at bus 1, address 99 (asked with --bus and "
               "--address)\n";
        // The value 1-2 has the form of a port path, which the variable does not accept.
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
        // isNull() tells the null QString() of the options rows from a string that was given, so
        // those rows run without the variable being set here.
        const Run run = run_gauge(gauge_args(0x81, "read", QStringList{"--time", "1"} + extra),
                                  value.isNull() ? QProcessEnvironment()
                                                 : variable("TALLYLOOP_USB_DEVICE", value));
        QVERIFY2(run.exit_code == exit_code, qPrintable(run.diagnostics()));
        // Just the start is compared, so further text may follow the message.
        QVERIFY2(run.err.startsWith(line.toUtf8()), qPrintable(run.diagnostics()));
        // A board with the right IDs is attached in every row. A bad choice must not fall back to
        // it, so not one byte may move.
        QCOMPARE(emulator.byte_count(device, 0x81), uint64_t(0));
    }
};

// The guiless main sets up a QCoreApplication, so the tests need no display. The .moc file is
// included after it because a class with Q_OBJECT defined in a .cpp file needs its generated code
// in the same translation unit.
QTEST_GUILESS_MAIN(EmulatedBoardsTest)
#include "tst_emulated_boards.moc"
