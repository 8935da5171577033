// SPDX-License-Identifier: GPL-3.0-or-later
// The device list follows plugging while the window is open: emulated devices
// come and go through umockdev's udev events, and the real libusb reports them.
// Every test runs twice: with libusb's hotplug events, and as on a system whose
// libusb has none (Windows), where the window polls the device list.
#include "app/usbtestapp.h"
#include "loopback/usbtestthread.h"
#include "tests/emulated/emulatedusb.h"
#include "tests/support/windowlog.h"
#include "usb/devicelist.h"
#include "usb/hotplugmonitor.h"
#include "usb/usbcontext.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QtTest>

#include <algorithm>

namespace {

const QString kBoardLines[] = {
    QStringLiteral("Selected device: VID=04b4, PID=00f0"),
    QStringLiteral("Selected wr endpoint: EP 01 OUT"),
    QStringLiteral("Selected rd endpoint: EP 81 IN"),
};

QStringList board_selected() {
    return QStringList{kBoardLines[0], kBoardLines[1], kBoardLines[2]};
}

usbemu::DeviceSpec unrelated() {
    return EmulatedUsb::loopback(0x1234, 0x5678);
}

std::shared_ptr<usb::UsbEndpoint> endpoint_shown(const QComboBox* selector) {
    return selector->currentData().value<std::shared_ptr<usb::UsbEndpoint>>();
}

} // namespace

class TestHotplug : public QObject {
    Q_OBJECT

    static bool polling() {
        QFETCH_GLOBAL(bool, polling);
        return polling;
    }

private slots:
    void initTestCase_data() {
        QTest::addColumn<bool>("polling");
        QTest::newRow("hotplug events") << false;
        QTest::newRow("polling the list") << true;
    }
    void init() {
        if (polling())
            qputenv("TALLYLOOP_NO_HOTPLUG", "1");
        else
            qunsetenv("TALLYLOOP_NO_HOTPLUG");
        // libusb queues a hotplug message for every arrival and departure
        // until someone handles its events, which a polling window never
        // does: what a test before plugged and unplugged must not reach the
        // next window that registers for them.
        EmulatedUsb::emulator(); // its testbed comes before libusb's context
        timeval now{0, 0};
        libusb_handle_events_timeout_completed(usb::UsbContext::instance().get(), &now, nullptr);
    }

    // The window follows plugging the way the row says, whatever libusb can.
    void window_follows_plugging_as_asked() {
        EmulatedUsb::replace_devices({});
        USBTestApp window;
        QVERIFY(window._hotplug_monitor);
        QCOMPARE(window._hotplug_monitor->source() == usb::HotplugMonitor::Source::ListPolling,
                 polling());
    }

    // A look at the list reports a board that came back as a departure and an
    // arrival together, departures first (one burst: one update), and a look
    // that finds the list as it was reports nothing.
    void poll_reports_a_replug_as_one_change() {
        if (!polling())
            QSKIP("a look at the list is the polling's own");
        const usbemu::DeviceId board =
            EmulatedUsb::replace_devices({EmulatedUsb::loopback(), unrelated()}).front();
        libusb_context* context = usb::UsbContext::instance().get();
        const std::vector<usb::DeviceRef> before = usb::list_devices(context);
        QVERIFY(usb::HotplugMonitor::list_changes(before, before).empty());
        EmulatedUsb::unplug(board);
        EmulatedUsb::plug(EmulatedUsb::loopback());
        std::vector<usb::HotplugMonitor::Event> changes;
        QTRY_VERIFY_WITH_TIMEOUT(
            (changes = usb::HotplugMonitor::list_changes(before, usb::list_devices(context)))
                    .size() == 2,
            5000);
        QVERIFY(!changes[0].arrived && changes[1].arrived);
        for (const auto& change : changes) {
            QCOMPARE(change.vendor_id, uint16_t(0x04b4));
            QCOMPARE(change.product_id, uint16_t(0x00f0));
        }
        QVERIFY(changes[0].device.get() != changes[1].device.get());
        const auto first_look = usb::HotplugMonitor::list_changes({}, before);
        QCOMPARE(first_look.size(), before.size());
        QVERIFY(std::all_of(first_look.begin(), first_look.end(),
                            [](const auto& change) { return change.arrived; }));
    }

    // With nothing chosen, an arriving board is listed and chosen as "Refresh
    // Devices" would choose it. Prints how long the list took to follow.
    void arrival_is_listed_and_chosen() {
        EmulatedUsb::replace_devices({});
        USBTestApp window;
        QCOMPARE(windowlog::lines(window), QStringList{"No USB devices found"});
        window.log_output->clear();

        QElapsedTimer clock;
        clock.start();
        EmulatedUsb::plug(EmulatedUsb::loopback());
        QTRY_VERIFY_WITH_TIMEOUT(window.device, 5000);
        qInfo("list updated %lld ms after the device was added", clock.elapsed());
        QTest::qWait(300); // a line logged twice would be there by now
        QCOMPARE(window.device_selector->count(), 2);
        QCOMPARE(window.device_selector->currentIndex(), 1);
        QCOMPARE(windowlog::lines(window),
                 QStringList{"Device attached: VID: 04b4, PID: 00f0"} + board_selected());
    }

    // Another device coming and going beside the chosen board changes neither
    // the choice nor its endpoints; the log gains only what came and went.
    void unrelated_device_leaves_the_choice_alone() {
        EmulatedUsb::replace_devices({EmulatedUsb::loopback()});
        USBTestApp window;
        const auto chosen = window.device;
        QVERIFY(chosen);
        const auto out = endpoint_shown(window.wr_endpoint_selector);
        const auto in = endpoint_shown(window.rd_endpoint_selector);
        window.log_output->clear();

        const usbemu::DeviceId other = EmulatedUsb::plug(unrelated());
        QTRY_COMPARE_WITH_TIMEOUT(window.device_selector->count(), 3, 5000);
        QCOMPARE(window.device, chosen);
        QCOMPARE(window.device_selector->currentData().value<std::shared_ptr<usb::UsbDevice>>(),
                 chosen);
        QCOMPARE(endpoint_shown(window.wr_endpoint_selector), out);
        QCOMPARE(endpoint_shown(window.rd_endpoint_selector), in);
        QCOMPARE(windowlog::lines(window), QStringList{"Device attached: VID: 1234, PID: 5678"});

        EmulatedUsb::unplug(other);
        QTRY_COMPARE_WITH_TIMEOUT(window.device_selector->count(), 2, 5000);
        QCOMPARE(window.device, chosen);
        QCOMPARE(endpoint_shown(window.rd_endpoint_selector), in);
        QCOMPARE(windowlog::lines(window), (QStringList{"Device attached: VID: 1234, PID: 5678",
                                                        "Device detached: VID: 1234, PID: 5678"}));
    }

    // "Select a USB device" chosen on purpose, so that nothing is held: devices
    // coming and going are listed around that choice and never override it.
    void chosen_placeholder_stays_chosen() {
        EmulatedUsb::replace_devices({EmulatedUsb::loopback()});
        USBTestApp window;
        window.device_selector->setCurrentIndex(0); // as the user chooses it
        QVERIFY(!window.device);
        window.log_output->clear();

        const usbemu::DeviceId other = EmulatedUsb::plug(unrelated());
        QTRY_COMPARE_WITH_TIMEOUT(window.device_selector->count(), 3, 5000);
        EmulatedUsb::unplug(other);
        QTRY_COMPARE_WITH_TIMEOUT(window.device_selector->count(), 2, 5000);
        QTest::qWait(300); // a further update would come by now
        QCOMPARE(window.device_selector->currentIndex(), 0);
        QVERIFY(!window.device);
        QCOMPARE(windowlog::lines(window), (QStringList{"Device attached: VID: 1234, PID: 5678",
                                                        "Device detached: VID: 1234, PID: 5678"}));

        // "Refresh Devices" chooses as it always does.
        window.refresh_button->click();
        QVERIFY(window.device);
    }

    // A re-enumeration (gone and back within milliseconds) is one update that
    // ends with the board chosen again, its lines logged once.
    void reenumerated_board_is_chosen_again() {
        const usbemu::DeviceId board =
            EmulatedUsb::replace_devices({EmulatedUsb::loopback()}).front();
        USBTestApp window;
        const auto before = window.device;
        window.log_output->clear();

        EmulatedUsb::unplug(board);
        EmulatedUsb::plug(EmulatedUsb::loopback());
        QTRY_VERIFY_WITH_TIMEOUT(window.device && window.device != before, 5000);
        QTest::qWait(500); // a second update would come by now
        QCOMPARE(windowlog::lines(window), (QStringList{"Device detached: VID: 04b4, PID: 00f0",
                                                        "Device attached: VID: 04b4, PID: 00f0"} +
                                            board_selected()));
        QCOMPARE(window.device_selector->count(), 2);
    }

    // The board pulled during a consistency run: the run ends with its USB error
    // and summary, the list follows, and the window goes on working.
    void removal_during_a_run_ends_it() {
        const usbemu::DeviceId board =
            EmulatedUsb::replace_devices({EmulatedUsb::loopback()}).front();
        USBTestApp window;
        window.max_tests_spinbox->setValue(100);
        window.log_output->clear();
        window.test_random_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(EmulatedUsb::emulator().transfer_count(board, 0x01) >= 3, 10000);
        EmulatedUsb::unplug(board);
        QTRY_VERIFY_WITH_TIMEOUT(window.test_thread->isFinished(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(windowlog::lines(window).contains("No USB devices found"), 5000);
        const QStringList lines = windowlog::lines(window);
        const QRegularExpression error(
            "^Test \\d+: USB Error - No such device \\(it may have been disconnected\\)$");
        const QRegularExpression summary("^Test completed: \\d+/100 successful\\.$");
        QVERIFY2(lines.indexOf(error) >= 0, qPrintable(lines.join('|')));
        QVERIFY2(lines.indexOf(summary) >= 0, qPrintable(lines.join('|')));
        QVERIFY(lines.contains("Device detached: VID: 04b4, PID: 00f0"));
        QVERIFY(!window.device);

        EmulatedUsb::plug(EmulatedUsb::loopback());
        QTRY_VERIFY_WITH_TIMEOUT(window.device, 5000);
        window.log_output->clear();
        window.max_tests_spinbox->setValue(3);
        window.test_random_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(windowlog::last_line(window),
                                  QStringLiteral("Test completed: 3/3 successful."), 10000);
    }

    // After the board has gone, every test button refuses it in its own words
    // and starts nothing, although the endpoint selectors still list its
    // endpoints: whether or not the list has caught up with the departure.
    void vanished_board_is_refused_alike_data() {
        QTest::addColumn<bool>("list_followed");
        QTest::newRow("after the list followed") << true;
        QTest::newRow("before the list followed") << false;
    }
    void vanished_board_is_refused_alike() {
        QFETCH(bool, list_followed);
        const usbemu::DeviceId board =
            EmulatedUsb::replace_devices({EmulatedUsb::loopback()}).front();
        USBTestApp window;
        window.select_endpoints(); // held, as by an earlier run
        QVERIFY(window.endpoint_out && window.endpoint_in);
        if (list_followed) {
            EmulatedUsb::unplug(board);
            QTRY_VERIFY_WITH_TIMEOUT(window.device_selector->count() == 1, 5000);
        } else {
            EmulatedUsb::emulator().disconnect(board); // and no event is handled
            QVERIFY(window.device);
        }
        QCOMPARE(window.wr_endpoint_selector->currentText(), QStringLiteral("EP 01 (OUT)"));
        QCOMPARE(window.rd_endpoint_selector->currentText(), QStringLiteral("EP 81 (IN)"));

        window.log_output->clear();
        window.test_random_button->click();
        QCOMPARE(windowlog::lines(window),
                 QStringList{"Error: Please select valid IN and OUT endpoints."});
        QVERIFY(!window.test_thread);
        window.test_write_bandwidth_button->click();
        window.test_read_bandwidth_button->click();
        QCOMPARE(windowlog::lines(window),
                 (QStringList{"Error: Please select valid IN and OUT "
                              "endpoints.",
                              "Please select a device first.", "Please select a device first."}));
        QVERIFY(!window._bw_thread);
        QVERIFY(window._bw_log_buf.isEmpty()); // no tester was looked for either
    }

    // Closing the window while devices come and go, in a process of its own:
    // the event thread stops and the program exits with status 0.
    void close_during_a_burst_exits_cleanly() {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        // The probe emulates its own devices: not those of this process's testbed.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("UMOCKDEV_DIR"));
        probe.setProcessEnvironment(environment);
        probe.start(QStringLiteral(HOTPLUGPROBE_PATH), QStringList{});
        QVERIFY(probe.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(probe.readAll());
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QVERIFY2(probe.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains("events seen before close: "), qPrintable(output));
        QVERIFY2(!output.contains("Destroyed while thread"), qPrintable(output));
    }
};

QTEST_MAIN(TestHotplug)
#include "tst_hotplug.moc"
