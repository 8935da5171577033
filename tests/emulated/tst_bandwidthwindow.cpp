// SPDX-License-Identifier: GPL-3.0-or-later
// The bandwidth buttons of the real window launching the real pipegauge
// against an emulated device: its report streams into the log view while it
// runs, and a consistency test before it does not keep the interface from it.
#include "app/usbtestapp.h"
#include "bandwidth/bandwidthprocthread.h"
#include "loopback/usbtestthread.h"
#include "tests/emulated/emulatedusb.h"
#include "tests/support/windowlog.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QtTest>

namespace {

// The default loopback pair plus an IN endpoint 0x82 that produces data forever,
// all on interface 0.
usbemu::DeviceSpec loopback_with_source() {
    usbemu::DeviceSpec described = EmulatedUsb::loopback();
    usbemu::EndpointSpec source;
    source.address = 0x82;
    source.behaviour = usbemu::Behaviour::Source;
    described.configs[0].interfaces[0].alt_settings[0].endpoints.push_back(source);
    return described;
}

} // namespace

class TestBandwidthWindow : public QObject {
    Q_OBJECT

private slots:
    void read_report_streams_while_the_tester_runs() {
        const usbemu::DeviceId device =
            EmulatedUsb::replace_devices({loopback_with_source()}).front();
        USBTestApp window;
        QVERIFY2(window._find_cpp_tester_exe().has_value(), "pipegauge not found beside the build");

        // A consistency test first: it must not leave the interface claimed.
        window.max_tests_spinbox->setValue(2);
        window.test_random_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.test_thread->isFinished(), 10000);
        QTRY_VERIFY(window.log_output->toPlainText().endsWith("Test completed: 2/2 successful."));

        window.rd_endpoint_selector->setCurrentIndex(2);
        QCOMPARE(window.rd_endpoint_selector->currentText(), QStringLiteral("EP 82 (IN)"));
        window.log_output->clear();
        window.test_read_bandwidth_button->click();
        QPointer<BandwidthProcThread> runner = window._bw_thread;
        QVERIFY(runner);

        // A per-second line must show while pipegauge still runs, not only at its end.
        bool line_while_running = false;
        QElapsedTimer clock;
        clock.start();
        while (runner && clock.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (runner && window.log_output->toPlainText().contains(" MB/s") &&
                !window.log_output->toPlainText().contains("summary"))
                line_while_running = true;
        }
        QVERIFY(!runner);  // ended by itself and deleted itself
        QTest::qWait(200); // the last lines reach the view at a later feed tick
        const QString log = window.log_output->toPlainText();
        QVERIFY2(line_while_running, qPrintable(log));
        QVERIFY2(!log.contains("busy"), qPrintable(log));
        QVERIFY2(log.contains("direction: read"), qPrintable(log));
        QVERIFY2(log.contains("0x82"), qPrintable(log));
        QVERIFY(EmulatedUsb::emulator().byte_count(device, 0x82) > 0);
    }

    // A bandwidth write fills a loopback board's buffer and nobody reads it back:
    // the consistency run after it discards that data first, and passes.
    void consistency_after_a_bandwidth_write_passes() {
        const usbemu::DeviceId device =
            EmulatedUsb::replace_devices({EmulatedUsb::loopback()}).front();
        USBTestApp window;
        window.test_write_bandwidth_button->click();
        QVERIFY(windowlog::wait_runner_gone(window));
        const uint64_t left = EmulatedUsb::emulator().byte_count(device, 0x01);
        QVERIFY(left > 0);

        window.log_output->clear();
        window.max_tests_spinbox->setValue(5);
        window.test_random_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.test_thread->isFinished(), 20000);
        QTRY_COMPARE(windowlog::last_line(window),
                     QStringLiteral("Test completed: 5/5 successful."));
        QCOMPARE(windowlog::lines(window).first(),
                 QStringLiteral("Discarded %1 stale bytes from EP 81 IN before the first test.")
                     .arg(left));
    }

    // Two identical boards: the IDs on the tester's command line cannot tell
    // them apart, so the bytes must land on the one chosen in the window.
    void tester_runs_on_the_chosen_of_two_identical_boards() {
        const auto boards =
            EmulatedUsb::replace_devices({EmulatedUsb::loopback(), EmulatedUsb::loopback()});
        USBTestApp window;
        QCOMPARE(window.device_selector->count(), 3);
        window.device_selector->setCurrentIndex(window.device_selector->currentIndex() == 1 ? 2
                                                                                            : 1);
        const std::pair<uint8_t, uint8_t> chosen_place{window.device->bus_number(),
                                                       window.device->address()};
        const usbemu::DeviceId chosen =
            EmulatedUsb::bus_and_address(boards[0]) == chosen_place ? boards[0] : boards[1];
        const usbemu::DeviceId other = chosen == boards[0] ? boards[1] : boards[0];
        QCOMPARE(EmulatedUsb::bus_and_address(chosen), chosen_place);

        window.log_output->clear();
        window.test_write_bandwidth_button->click();
        QVERIFY(windowlog::wait_runner_gone(window));
        const QString log = window.log_output->toPlainText();
        usbemu::Emulator& emu = EmulatedUsb::emulator();
        QVERIFY2(emu.byte_count(chosen, 0x01) > 0, qPrintable(log));
        QCOMPARE(emu.byte_count(other, 0x01), uint64_t(0));
        QVERIFY2(log.contains(QStringLiteral("bus %1, address %2")
                                  .arg(chosen_place.first)
                                  .arg(chosen_place.second)),
                 qPrintable(log));
    }
};

QTEST_MAIN(TestBandwidthWindow)
#include "tst_bandwidthwindow.moc"
