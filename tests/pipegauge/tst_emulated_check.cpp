// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge against emulated devices: check's streaming, halt, reset and Windows cases against
// boards that get a rule wrong.
#include "tests/pipegauge/emulatedgauge.h"

using namespace emulatedgauge;
using namespace svgcheck;

class EmulatedCheckTest : public QObject {
    Q_OBJECT

private slots:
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
        const auto heading = out.indexOf("Windows readiness:");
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
};

QTEST_GUILESS_MAIN(EmulatedCheckTest)
#include "tst_emulated_check.moc"
