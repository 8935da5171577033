// SPDX-License-Identifier: GPL-3.0-or-later
// The write/read consistency test from the window, through the real libusb,
// checked on what the emulated loopback device actually received.
#include "app/hexspinbox.h"
#include "app/usbtestapp.h"
#include "loopback/usbtestthread.h"
#include "tests/emulated/emulatedusb.h"
#include "tests/support/scheduletable.h"
#include "tests/support/windowlog.h"

#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

using usbemu::Fault;
using usbemu::FaultKind;

Q_DECLARE_METATYPE(usb::UsbStack)

namespace {

// The worker has ended and every message it sent is in the log, its
// completion line among them. That line is the last of the run's own, but not
// always the last in the log: when the board leaves during a run, the list's
// lines may come before or after it.
bool finished_run(USBTestApp& window) {
    if (!window.test_thread || !window.test_thread->isFinished())
        return false;
    QCoreApplication::sendPostedEvents(&window, QEvent::MetaCall);
    const QStringList lines = windowlog::lines(window);
    return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith(QLatin1String("Test completed: "));
    });
}

// What the list logs by itself when the board leaves: its departure and,
// with no board left, the refresh's line.
const QStringList kBoardLeft{"Device detached: VID: 04b4, PID: 00f0", "No USB devices found"};

// A window on a fresh default loopback device, log emptied, ready to start.
struct Bench {
    usbemu::DeviceId device;
    std::unique_ptr<USBTestApp> window;

    explicit Bench(int tests, const QString& mode = QStringLiteral("Random Test"),
                   int fixed = 0xFF) {
        device = EmulatedUsb::replace_devices({EmulatedUsb::loopback()}).front();
        window = std::make_unique<USBTestApp>();
        window->log_output->clear();
        window->max_tests_spinbox->setValue(tests);
        window->test_mode_combo->setCurrentText(mode);
        window->fixed_value_spin->setValue(fixed);
    }
    std::vector<std::vector<uint8_t>> written() const {
        return EmulatedUsb::emulator().written_blocks(device, 0x01);
    }
    void run_to_end(int timeout_ms = 30000) {
        window->test_random_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(finished_run(*window), timeout_ms);
        QCoreApplication::processEvents(); // the last queued progress value
    }
};

// Each run first empties the IN endpoint, which on a clean device takes one read
// that finds nothing: the read of test n is then transfer n + 1 of 0x81.
uint64_t transfer_of_test(int endpoint, int test) {
    return endpoint == 0x81 ? uint64_t(test) + 1 : uint64_t(test);
}

// The dump of a mismatch at test 1 of a block filled with `value`, of which
// `received` bytes came back.
QStringList first_test_dump(int value, int written, int received) {
    QStringList lines{"Test 1: Mismatch in read/write data.", "write data:"};
    for (int i = 0; i < written; ++i)
        lines << QString::number(value);
    lines << ""
          << " read data:";
    for (int i = 0; i < received; ++i)
        lines << QString::number(value);
    return lines;
}

bool all_bytes_are(const std::vector<uint8_t>& block, int value) {
    return block.size() == 512 &&
           std::all_of(block.begin(), block.end(), [value](uint8_t b) { return b == value; });
}

} // namespace

class TestConsistency : public QObject {
    Q_OBJECT

private slots:
    // Fill byte of every block the device received; -1: a random-tail block.
    void pattern_schedule_data() { scheduletable::add_short_runs(); }
    void pattern_schedule() {
        QFETCH(int, total);
        QFETCH(std::vector<int>, fills);
        const int tests = total;
        Bench bench(tests);
        bench.run_to_end();
        QCOMPARE(windowlog::last_line(*bench.window),
                 QStringLiteral("Test completed: %1/%1 successful.").arg(tests));
        const auto blocks = bench.written();
        QCOMPARE(blocks.size(), fills.size());
        std::vector<std::vector<uint8_t>> tail;
        for (size_t i = 0; i < blocks.size(); ++i) {
            QCOMPARE(blocks[i].size(), size_t(512));
            if (fills[i] >= 0)
                QVERIFY2(all_bytes_are(blocks[i], fills[i]), qPrintable(QString::number(i + 1)));
            else
                tail.push_back(blocks[i]);
        }
        for (size_t i = 1; i < tail.size(); ++i)
            QVERIFY(tail[i] != tail[i - 1]); // drawn anew for every test
        QCOMPARE(bench.window->progress_bar->value(), tests);
    }

    void fixed_value_data() {
        QTest::addColumn<int>("value");
        QTest::newRow("0x00") << 0x00;
        QTest::newRow("0xFF") << 0xFF;
    }
    void fixed_value() {
        QFETCH(int, value);
        Bench bench(4, QStringLiteral("Fixed Value Test"), value);
        bench.run_to_end();
        const auto blocks = bench.written();
        QCOMPARE(blocks.size(), size_t(4));
        for (const auto& block : blocks)
            QVERIFY(all_bytes_are(block, value));
    }

    // The interface is claimed for the run only, so that a bandwidth tester
    // started afterwards can claim it.
    void interface_held_only_while_testing() {
        Bench bench(3);
        bench.run_to_end();
        usbemu::Emulator& emu = EmulatedUsb::emulator();
        QVERIFY(emu.claim_count(bench.device) >= 1);
        QCOMPARE(emu.claimed_interfaces(bench.device), std::vector<uint8_t>{});
        bench.run_to_end(); // and claimed again for the next run
        QCOMPARE(windowlog::last_line(*bench.window),
                 QStringLiteral("Test completed: 3/3 successful."));
        QVERIFY(emu.claim_count(bench.device) >= 2);
    }

    void short_echo_gives_the_full_dump() {
        Bench bench(3);
        EmulatedUsb::emulator().add_fault(
            bench.device, Fault{0x81, transfer_of_test(0x81, 1), FaultKind::Short, 100});
        bench.run_to_end();
        QCOMPARE(windowlog::lines(*bench.window), first_test_dump(0, 512, 100)
                                                      << "Test completed: 0/3 successful.");
        QCOMPARE(bench.window->progress_bar->text(), QStringLiteral("0/3 (0%)"));
    }

    // A full-speed board (64-byte packets) that sends three packets of the
    // echo and then nothing: the read times out with 192 bytes in, and the dump
    // shows exactly those.
    void partial_echo_shows_the_bytes_that_came() {
        usbemu::DeviceSpec board = EmulatedUsb::loopback();
        board.speed = usbemu::Speed::Full;
        for (auto& endpoint : board.configs[0].interfaces[0].alt_settings[0].endpoints)
            endpoint.max_packet_size = 64;
        const usbemu::DeviceId device = EmulatedUsb::replace_devices({board}).front();
        EmulatedUsb::emulator().add_fault(
            device, Fault{0x81, transfer_of_test(0x81, 1), FaultKind::StopAfter, 192});
        USBTestApp window;
        window.log_output->clear();
        window.max_tests_spinbox->setValue(3);
        window.test_mode_combo->setCurrentText(QStringLiteral("Fixed Value Test"));
        window.fixed_value_spin->setValue(0x5A);
        window.test_random_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(finished_run(window), 20000);

        QCOMPARE(windowlog::lines(window), first_test_dump(0x5A, 512, 192)
                                               << "Test completed: 0/3 successful.");
    }

    // A fault at test 7 of 10: the right line, progress stays at 6, and the
    // window stays usable.
    void fault_at_test_seven_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qulonglong>("value");
        QTest::addColumn<QString>("line");
        const QString gone = "Test 7: USB Error - No such device (it may have been disconnected)";
        QTest::newRow("corrupted byte")
            << 0x81 << int(FaultKind::Corrupt) << 3ull << "Test 7: Mismatch in read/write data.";
        QTest::newRow("stall") << 0x81 << int(FaultKind::Stall) << 0ull
                               << "Test 7: USB Error - Pipe error";
        QTest::newRow("time-out") << 0x81 << int(FaultKind::NoCompletion) << 0ull
                                  << "Test 7: USB Error - Operation timed out";
        QTest::newRow("write stall")
            << 0x01 << int(FaultKind::Stall) << 0ull << "Test 7: USB Error - Pipe error";
        QTest::newRow("overlong echo") << 0x81 << int(FaultKind::Overlong) << 100ull
                                       << "Test 7: USB Error - Overflow: the device reported 612 "
                                          "bytes for a read of at most 512";
        // A protocol error from a board that is still there is the board's.
        QTest::newRow("protocol error")
            << 0x81 << int(FaultKind::Protocol) << 0ull << "Test 7: USB Error - Input/Output Error";
        QTest::newRow("disconnect") << 0x01 << int(FaultKind::Disconnect) << 3ull << gone;
        // Unbound as a Linux gadget: I/O errors for a while before the board
        // is gone, met by the write or by the read.
        QTest::newRow("unbind at the write") << 0x01 << int(FaultKind::Unbind) << 300ull << gone;
        QTest::newRow("unbind at the read") << 0x81 << int(FaultKind::Unbind) << 300ull << gone;
        // Gone, and answered as libusb's Windows backend answers for a gone
        // board: I/O errors, or a stall whose halt cannot be cleared, and
        // never "No such device" for the transfer or its status request.
        QTest::newRow("departure as I/O errors") << 0x81 << int(FaultKind::Departs) << 0ull << gone;
        QTest::newRow("departure as a stall") << 0x81 << int(FaultKind::Departs) << 1ull << gone;
        QTest::newRow("departure as a stalled write")
            << 0x01 << int(FaultKind::Departs) << 1ull << gone;
    }
    void fault_at_test_seven() {
        QFETCH(int, endpoint);
        QFETCH(int, kind);
        QFETCH(qulonglong, value);
        QFETCH(QString, line);
        Bench bench(10);
        EmulatedUsb::emulator().add_fault(
            bench.device,
            Fault{uint8_t(endpoint), transfer_of_test(endpoint, 7), FaultKind(kind), value});
        bench.run_to_end();
        QStringList lines = windowlog::lines(*bench.window);
        QVERIFY2(lines.contains(line), qPrintable(lines.join('|')));
        const bool gone = kind == int(FaultKind::Disconnect) || kind == int(FaultKind::Unbind) ||
                          kind == int(FaultKind::Departs);
        if (gone) {
            // Both the run's lines and the list's, in either order.
            QTRY_VERIFY_WITH_TIMEOUT(windowlog::lines(*bench.window).contains(kBoardLeft.last()),
                                     5000);
            lines = windowlog::lines(*bench.window);
            for (const QString& list_line : kBoardLeft)
                QCOMPARE(lines.removeAll(list_line), 1);
        }
        QCOMPARE(lines.last(), QStringLiteral("Test completed: 6/10 successful."));
        QCOMPARE(bench.window->progress_bar->text(), QStringLiteral("6/10 (60%)"));

        if (gone)
            QVERIFY(EmulatedUsb::wait_for_device_count(0));
        bench.window->log_output->clear();
        bench.window->refresh_button->click();
        QCOMPARE(windowlog::lines(*bench.window).first(),
                 gone ? QStringLiteral("No USB devices found")
                      : QStringLiteral("Selected device: VID=04b4, PID=00f0"));
    }

    // A stalled endpoint stays halted until the host clears it. The run that met
    // the stall clears it, so the next run passes without a re-plug; the healthy
    // endpoint is never cleared.
    void stall_is_cleared_for_the_next_run() {
        Bench bench(20);
        usbemu::Emulator& emu = EmulatedUsb::emulator();
        emu.add_fault(bench.device, Fault{0x01, 7, FaultKind::Stall, 0});
        bench.run_to_end();
        QStringList lines = windowlog::lines(*bench.window);
        QVERIFY2(lines.contains("Test 7: USB Error - Pipe error"), qPrintable(lines.join('|')));
        QCOMPARE(lines.last(), QStringLiteral("Test completed: 6/20 successful."));
        QVERIFY(!emu.is_halted(bench.device, 0x01));
        QCOMPARE(emu.clear_halt_count(bench.device, 0x01), uint64_t(1));

        bench.window->log_output->clear();
        bench.run_to_end(60000);
        lines = windowlog::lines(*bench.window);
        QCOMPARE(lines, QStringList{"Test completed: 20/20 successful."});
        QCOMPARE(emu.clear_halt_count(bench.device, 0x01), uint64_t(1));
        QCOMPARE(emu.clear_halt_count(bench.device, 0x81), uint64_t(0));
    }

    // An echo that comes after its read timed out stays in the device. The next
    // run discards it, says how much, and then passes in full instead of
    // comparing its first block with the old one.
    void late_echo_is_discarded_before_the_next_run() {
        Bench bench(10);
        EmulatedUsb::emulator().add_fault(
            bench.device, Fault{0x81, transfer_of_test(0x81, 7), FaultKind::NoCompletion, 0});
        bench.run_to_end();
        QVERIFY(
            windowlog::lines(*bench.window).contains("Test 7: USB Error - Operation timed out"));

        bench.window->log_output->clear();
        bench.run_to_end();
        QCOMPARE(windowlog::lines(*bench.window),
                 (QStringList{"Discarded 512 stale bytes from EP 81 IN before the first test.",
                              "Test completed: 10/10 successful."}));
        QCOMPARE(bench.window->progress_bar->value(), 10);
    }

    // The IN endpoint is already halted when the run begins (the device stalled
    // it, or another program left it so): the drain meets the stall first. The
    // user learns of it in one line, the halt is cleared once, and the run
    // passes in full.
    void halt_at_the_start_is_reported_and_cleared() {
        Bench bench(5);
        usbemu::Emulator& emu = EmulatedUsb::emulator();
        emu.add_fault(bench.device, Fault{0x81, 1, FaultKind::Stall, 0});
        bench.run_to_end();
        QCOMPARE(windowlog::lines(*bench.window),
                 (QStringList{"EP 81 IN was halted by the device; the halt was cleared before "
                              "the first test.",
                              "Test completed: 5/5 successful."}));
        QCOMPARE(bench.window->progress_bar->value(), 5);
        QVERIFY(!emu.is_halted(bench.device, 0x81));
        QCOMPARE(emu.clear_halt_count(bench.device, 0x81), uint64_t(1));
        QCOMPARE(emu.clear_halt_count(bench.device, 0x01), uint64_t(0));
    }

    void stop_during_test_five_lets_it_finish() {
        Bench bench(20);
        bench.window->test_random_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(bench.written().size(), size_t(5), 10000);
        bench.window->test_thread->stop();
        QTRY_VERIFY(finished_run(*bench.window));
        QCoreApplication::processEvents();
        QCOMPARE(windowlog::last_line(*bench.window),
                 QStringLiteral("Test completed: 5/20 successful."));
        QCOMPARE(bench.written().size(), size_t(5));
        QCOMPARE(bench.window->progress_bar->value(), 5);
    }

    void stop_before_the_first_test() {
        Bench bench(20);
        bench.window->select_endpoints();
        USBTestThread worker(bench.window->endpoint_out, bench.window->endpoint_in, 20);
        // Collected on this thread, as the window receives them.
        QList<int> progress;
        QStringList messages;
        QObject receiver;
        connect(
            &worker, &USBTestThread::progress_signal, &receiver,
            [&](int value) { progress << value; }, Qt::QueuedConnection);
        connect(
            &worker, &USBTestThread::log_signal, &receiver,
            [&](const QString& message) { messages << message; }, Qt::QueuedConnection);
        worker.stop();
        worker.start();
        QVERIFY(worker.wait(5000));
        QCoreApplication::processEvents();
        QCOMPARE(progress, QList<int>{});
        QCOMPARE(messages, QStringList{"Test completed: 0/20 successful."});
        QVERIFY(bench.written().empty());
    }

    // On WinUSB a read leaves what it had no room for to the next read, so the
    // dump says that its read may start with an earlier block's end; on Linux
    // the dump is as it always was.
    void dump_explains_the_reads_of_its_stack_data() {
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::addColumn<bool>("explained");
        QTest::newRow("Linux") << usb::UsbStack::Linux << false;
        QTest::newRow("WinUSB") << usb::UsbStack::WinUsb << true;
        QTest::newRow("UsbDk") << usb::UsbStack::UsbDk << false;
    }
    void dump_explains_the_reads_of_its_stack() {
        QFETCH(usb::UsbStack, stack);
        QFETCH(bool, explained);
        Bench bench(3, QStringLiteral("Fixed Value Test"), 0x00);
        EmulatedUsb::emulator().add_fault(
            bench.device, Fault{0x81, transfer_of_test(0x81, 1), FaultKind::Short, 100});
        bench.window->select_endpoints();
        USBTestThread worker(bench.window->endpoint_out, bench.window->endpoint_in, 3,
                             QStringLiteral("fixed"), 0x00);
        worker.explain_reads_of(stack);
        QStringList messages;
        QObject receiver;
        connect(
            &worker, &USBTestThread::log_signal, &receiver,
            [&](const QString& message) { messages << message; }, Qt::QueuedConnection);
        worker.start();
        QVERIFY(worker.wait(10000));
        QCoreApplication::processEvents();
        QStringList expected = first_test_dump(0, 512, 100);
        expected.replace(expected.indexOf(""), QStringLiteral("\n read data:"));
        expected.removeOne(QStringLiteral(" read data:"));
        if (explained)
            expected << "Note: WinUSB keeps bytes that a read had no room for and gives them to "
                        "the next read, so this read may begin with the end of an earlier block.";
        expected << "Test completed: 0/3 successful.";
        QCOMPARE(messages, expected);
    }

    // A device that streams keeps the drain busy until its bounds (up to 2 s);
    // a stop (the window closing) ends it after the read in progress, and no
    // test begins.
    void stop_during_the_drain_ends_it() {
        std::vector<usbemu::EndpointSpec> endpoints(2);
        endpoints[0].address = 0x01;
        endpoints[1].address = 0x81;
        endpoints[1].behaviour = usbemu::Behaviour::Source;
        usbemu::DeviceSpec streaming = EmulatedUsb::with_endpoints(0x04b4, 0x0012, endpoints);
        streaming.rate_bytes_per_second = 400 * 1000; // a 16 KiB read takes about 40 ms
        streaming.record_writes = true;
        const usbemu::DeviceId device = EmulatedUsb::replace_devices({streaming}).front();
        usbemu::Emulator& emu = EmulatedUsb::emulator();
        USBTestApp window;
        window.select_endpoints();
        USBTestThread worker(window.endpoint_out, window.endpoint_in, 20);
        QStringList messages;
        QObject receiver;
        connect(
            &worker, &USBTestThread::log_signal, &receiver,
            [&](const QString& message) { messages << message; }, Qt::QueuedConnection);
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(emu.transfer_count(device, 0x81) >= 2, 10000);
        worker.stop();
        const uint64_t reads_at_stop = emu.transfer_count(device, 0x81);
        QVERIFY(worker.wait(10000));
        QCoreApplication::processEvents();
        QVERIFY2(emu.transfer_count(device, 0x81) <= reads_at_stop + 1,
                 qPrintable(QStringLiteral("%1 reads after the stop")
                                .arg(emu.transfer_count(device, 0x81) - reads_at_stop)));
        QCOMPARE(messages.value(messages.size() - 1),
                 QStringLiteral("Test completed: 0/20 successful."));
        QVERIFY(emu.written_blocks(device, 0x01).empty());
    }

    void start_checks() {
        // A device with an OUT endpoint only: nothing to read back from.
        EmulatedUsb::replace_devices({EmulatedUsb::with_endpoints(0x04b4, 0x0010, [] {
            usbemu::EndpointSpec out;
            out.address = 0x01;
            return std::vector<usbemu::EndpointSpec>{out};
        }())});
        USBTestApp window;
        window.test_random_button->click();
        QCOMPARE(windowlog::last_line(window),
                 QStringLiteral("Error: Please select valid IN and OUT endpoints."));
        QVERIFY(!window.test_thread);
        QVERIFY(window.endpoint_out && !window.endpoint_in);

        // Held endpoints from an earlier start still count when their selector
        // is back at its placeholder item.
        Bench bench(1);
        bench.window->select_endpoints();
        bench.window->wr_endpoint_selector->setCurrentIndex(0);
        bench.window->rd_endpoint_selector->setCurrentIndex(0);
        bench.run_to_end();
        QCOMPARE(windowlog::last_line(*bench.window),
                 QStringLiteral("Test completed: 1/1 successful."));
    }

    // Block transfers cannot run on an isochronous endpoint; the message names
    // the endpoint the way its selector shows it.
    void isochronous_endpoint_refused_data() {
        QTest::addColumn<uint8_t>("iso_address");
        QTest::addColumn<QString>("error");
        QTest::newRow("write endpoint")
            << uint8_t(0x01)
            << "Test 1: USB Error - Endpoint 01 is an isochronous endpoint; block transfers "
               "need a bulk or interrupt endpoint";
        QTest::newRow("read endpoint")
            << uint8_t(0x81)
            << "Test 1: USB Error - Endpoint 81 is an isochronous endpoint; block transfers "
               "need a bulk or interrupt endpoint";
    }
    void isochronous_endpoint_refused() {
        QFETCH(uint8_t, iso_address);
        QFETCH(QString, error);
        std::vector<usbemu::EndpointSpec> endpoints(2);
        endpoints[0].address = 0x01;
        endpoints[1].address = 0x81;
        endpoints[1].behaviour = usbemu::Behaviour::Source;
        for (usbemu::EndpointSpec& endpoint : endpoints) {
            if (endpoint.address == iso_address) {
                endpoint.type = usbemu::TransferType::Isochronous;
                endpoint.max_packet_size = 1024;
                endpoint.interval = 1;
            }
        }
        EmulatedUsb::replace_devices({EmulatedUsb::with_endpoints(0x04b4, 0x0011, endpoints)});
        USBTestApp window;
        window.max_tests_spinbox->setValue(3);
        window.log_output->clear();
        window.test_random_button->click();
        QTRY_VERIFY(finished_run(window));
        QCoreApplication::processEvents();
        const QStringList lines = windowlog::lines(window);
        QVERIFY2(lines.size() >= 2, qPrintable(lines.join('\n')));
        QCOMPARE(lines.at(lines.size() - 2), error);
        QCOMPARE(lines.last(), QStringLiteral("Test completed: 0/3 successful."));
    }

    void progress_bar_follows_the_run() {
        Bench bench(1);
        bench.window->test_random_button->click();
        QCOMPARE(bench.window->progress_bar->text(), QStringLiteral("0/1 (0%)"));
        QCOMPARE(bench.window->progress_bar->format(), QStringLiteral("%v/1 (%p%)"));
        QTRY_VERIFY(finished_run(*bench.window));
        QCoreApplication::processEvents();
        QCOMPARE(bench.window->progress_bar->text(), QStringLiteral("1/1 (100%)"));
        QTest::qWait(200);
        QCOMPARE(bench.window->progress_bar->text(), QStringLiteral("1/1 (100%)"));
    }

    // A second press while a run goes on stops it, as a close does: the test
    // in progress ends, the summary line follows, no worker is started
    // beside it, and what the user does meanwhile with the lists and the log
    // leaves the run alone. The press after that starts a run again.
    void second_press_stops_the_run() {
        Bench bench(100);
        bench.window->test_random_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(bench.written().size() >= 2, 10000);
        USBTestThread* running = bench.window->test_thread.get();
        bench.window->test_random_button->click();
        QCOMPARE(bench.window->test_thread.get(), running);
        bench.window->refresh_button->click();
        bench.window->device_selector->setCurrentIndex(0);
        bench.window->clear_log();
        QTRY_VERIFY_WITH_TIMEOUT(running->isFinished(), 20000);
        QCoreApplication::processEvents();
        const size_t written = bench.written().size();
        QVERIFY2(written < 100, qPrintable(QString::number(written)));
        // Every block written before the stop came back: the run stopped
        // between tests, not in one.
        QCOMPARE(windowlog::lines(*bench.window),
                 QStringList{QStringLiteral("Test completed: %1/100 successful.").arg(written)});
        QCOMPARE(bench.window->progress_bar->value(), int(written));

        bench.window->refresh_button->click(); // the board, chosen again
        bench.window->max_tests_spinbox->setValue(2);
        bench.window->log_output->clear();
        bench.run_to_end();
        QVERIFY(bench.window->test_thread.get() != running);
        QCOMPARE(windowlog::last_line(*bench.window),
                 QStringLiteral("Test completed: 2/2 successful."));
        QCOMPARE(bench.written().size(), written + 2);
    }

    void close_while_running_stops_and_waits() {
        Bench bench(100);
        bench.window->show();
        bench.window->test_random_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(bench.written().size() >= 3, 10000);
        QVERIFY(bench.window->close());
        QVERIFY(bench.window->test_thread->isFinished());
        const QString last = windowlog::last_line(*bench.window);
        QVERIFY2(last.startsWith("Test completed: ") && last.endsWith("/100 successful."),
                 qPrintable(last));
        QVERIFY(bench.written().size() < 100);
    }
};

QTEST_MAIN(TestConsistency)
#include "tst_consistency.moc"
