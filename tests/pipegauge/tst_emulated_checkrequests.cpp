// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge against emulated devices: check's descriptor and standard-request cases against boards
// that get a rule wrong.
#include "tests/pipegauge/emulatedgauge.h"

using namespace emulatedgauge;
using namespace svgcheck;

class EmulatedCheckrequestsTest : public QObject {
    Q_OBJECT

private slots:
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
               "a fresh loop: stream offset \\d+: received 0x[0-9a-f]{2}, expected 0x[0-9a-f]{2})$"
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
            // The FAIL lines alone: QtTest cuts a long message short.
            QVERIFY2(!failed.isEmpty() && expected.match(failed.first()).hasMatch(),
                     qPrintable(failed.join('\n')));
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
};

QTEST_GUILESS_MAIN(EmulatedCheckrequestsTest)
#include "tst_emulated_checkrequests.moc"
