// SPDX-License-Identifier: GPL-3.0-or-later
// The window against the Linux kernel's own USB stack: a configfs gadget with
// the kernel's Loopback function (04b4:00f0), enumerated by the guest's USB
// core under dummy_hcd. Runs inside the kernel bench's virtual machine, with
// systemd-udevd started so that libusb sees hotplug events:
//   tests/kernelusb/vm --udev -- build/bin/kernel_window
#include "app/usbtestapp.h"
#include "loopback/usbtestthread.h"
#include "tests/support/windowlog.h"
#include "usb/hotplugmonitor.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QtTest>

#include <libusb.h>

namespace {

constexpr uint16_t kVendor = 0x04b4;
constexpr uint16_t kProduct = 0x00f0;

bool finished_run(const USBTestApp& window) {
    return window.test_thread && window.test_thread->isFinished() &&
           windowlog::last_line(window).startsWith(QLatin1String("Test completed: "));
}

// Runs the consistency test from an emptied log; returns its log lines.
QStringList run_consistency(USBTestApp& window, int tests, const QString& mode) {
    window.log_output->clear();
    window.max_tests_spinbox->setValue(tests);
    window.test_mode_combo->setCurrentText(mode);
    window.test_random_button->click();
    if (!QTest::qWaitFor([&] { return finished_run(window); }, 120000))
        return {"(no end within 120 s)"};
    return windowlog::lines(window);
}

// What the gadget script in the guest says; empty when it failed.
bool gadget(const QString& command) {
    QProcess process;
    process.start(qEnvironmentVariable("TALLYLOOP_GADGET"), {command});
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Binds the gadget again on the way out, failed or not, so that the tests
// after an unbind find the board.
struct BoundAgainAtExit {
    BoundAgainAtExit() = default;
    BoundAgainAtExit(const BoundAgainAtExit&) = delete;
    BoundAgainAtExit& operator=(const BoundAgainAtExit&) = delete;
    ~BoundAgainAtExit() {
        if (!gadget("bind") || !gadget("wait-back"))
            qWarning("the gadget did not come back");
    }
};

// SET_FEATURE(ENDPOINT_HALT): the host halts the endpoint, as a device would
// by stalling it. Returns libusb's result.
int set_halt(uint8_t endpoint) {
    libusb_context* context = nullptr;
    if (const int rc = libusb_init(&context); rc != 0)
        return rc;
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, kVendor, kProduct);
    int rc = LIBUSB_ERROR_NOT_FOUND;
    if (handle) {
        rc = libusb_claim_interface(handle, 0);
        if (rc == 0) {
            rc = libusb_control_transfer(handle, LIBUSB_RECIPIENT_ENDPOINT,
                                         LIBUSB_REQUEST_SET_FEATURE, 0 /* ENDPOINT_HALT */,
                                         endpoint, nullptr, 0, 1000);
            libusb_release_interface(handle, 0);
        }
        libusb_close(handle);
    }
    libusb_exit(context);
    return rc;
}

} // namespace

class TestKernelWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TALLYLOOP_GADGET"),
                 "runs inside the kernel bench: tests/kernelusb/vm --udev -- kernel_window");
    }

    // The kernel chose the endpoint numbers: Loopback's OUT 0x02 and IN 0x81
    // on interface 0, SourceSink's IN 0x86 and OUT 0x07 on interface 1.
    void lists_and_preselects_the_kernel_device() {
        USBTestApp window;
        // Run with TALLYLOOP_NO_HOTPLUG=1, the window polls the device list.
        QVERIFY(window._hotplug_monitor);
        QCOMPARE(window._hotplug_monitor->source() == usb::HotplugMonitor::Source::ListPolling,
                 qgetenv("TALLYLOOP_NO_HOTPLUG") == "1");
        QCOMPARE(window.device_selector->currentText(), QStringLiteral("VID: 04b4, PID: 00f0"));
        QStringList out;
        QStringList in;
        for (int i = 0; i < window.wr_endpoint_selector->count(); ++i)
            out << window.wr_endpoint_selector->itemText(i);
        for (int i = 0; i < window.rd_endpoint_selector->count(); ++i)
            in << window.rd_endpoint_selector->itemText(i);
        QCOMPARE(out, (QStringList{"Select a writing endpoint", "EP 02 (OUT)", "EP 07 (OUT)"}));
        QCOMPARE(in, (QStringList{"Select a reading endpoint", "EP 81 (IN)", "EP 86 (IN)"}));
        QCOMPARE(window.wr_endpoint_selector->currentText(), QStringLiteral("EP 02 (OUT)"));
        QCOMPARE(window.rd_endpoint_selector->currentText(), QStringLiteral("EP 81 (IN)"));
    }

    void consistency_passes_in_both_modes_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("random") << "Random Test";
        QTest::newRow("fixed value") << "Fixed Value Test";
    }

    void consistency_passes_in_both_modes() {
        QFETCH(QString, mode);
        USBTestApp window;
        const QStringList lines = run_consistency(window, 20, mode);
        QCOMPARE(lines.last(), QStringLiteral("Test completed: 20/20 successful."));
    }

    // An IN endpoint that is already halted when a run starts is a device
    // fault the user must see: it is reported, cleared, and the run goes on.
    void halt_before_a_run_is_reported_and_cleared() {
        USBTestApp window;
        QCOMPARE(set_halt(0x81), 0);
        const QStringList lines = run_consistency(window, 5, "Random Test");
        QVERIFY2(lines.filter(QStringLiteral("halt")) ==
                     QStringList{"EP 81 IN was halted by the device; the halt was cleared before "
                                 "the first test."},
                 qPrintable(lines.join('\n')));
        QCOMPARE(lines.last(), QStringLiteral("Test completed: 5/5 successful."));
        const QStringList next = run_consistency(window, 5, "Random Test");
        QVERIFY2(next.filter(QStringLiteral("halt")).isEmpty(), qPrintable(next.join('\n')));
        QCOMPARE(next.last(), QStringLiteral("Test completed: 5/5 successful."));
    }

    // What a bandwidth write left in the Loopback function comes back first;
    // the run counts it, throws it away and passes.
    void data_left_by_a_write_is_discarded() {
        QProcess write;
        write.start(QStringLiteral(PIPEGAUGE_PATH),
                    {"0x04b4", "0x00f0", "0x02", "write", "--time", "1", "--json"});
        QVERIFY(write.waitForFinished(30000));
        const QByteArray out = write.readAllStandardOutput();
        qlonglong bytes = 0;
        for (const QByteArray& line : out.split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value("event").toString() == QLatin1String("summary"))
                bytes = static_cast<qlonglong>(event.value("bytes").toDouble());
        }
        QVERIFY2(bytes > 0, out.constData());

        USBTestApp window;
        const QStringList lines = run_consistency(window, 20, "Random Test");
        QVERIFY2(lines.contains(
                     QStringLiteral("Discarded %1 stale bytes from EP 81 IN before the first test.")
                         .arg(bytes)),
                 qPrintable(QString("pipegauge wrote %1 bytes\n").arg(bytes) + lines.join('\n')));
        QCOMPARE(lines.last(), QStringLiteral("Test completed: 20/20 successful."));
    }

    // The gadget unbound during a run: its transfers end with I/O errors
    // before the system notices that it has gone, and the run still ends on
    // the disconnect, in libusb's words. Once the list has followed, every
    // test button refuses the board that is gone.
    void unbind_during_a_run_reads_as_a_disconnect() {
        USBTestApp window;
        window.log_output->clear();
        window.max_tests_spinbox->setValue(1000);
        window.test_random_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.progress_bar->value() >= 5, 60000);
        QVERIFY(gadget("unbind"));
        const BoundAgainAtExit rebind;
        QTRY_VERIFY_WITH_TIMEOUT(window.test_thread->isFinished(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(windowlog::lines(window).contains(
                                     QStringLiteral("Device detached: VID: 04b4, PID: 00f0")),
                                 10000);
        const QStringList lines = windowlog::lines(window);
        const QRegularExpression disconnect(
            "^Test \\d+: USB Error - No such device \\(it may have been disconnected\\)$");
        QVERIFY2(lines.filter(QStringLiteral("Error")).size() == 1 &&
                     lines.indexOf(disconnect) >= 0,
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.indexOf(QRegularExpression("^Test completed: \\d+/1000 successful\\.$")) >=
                     0,
                 qPrintable(lines.join('\n')));

        window.log_output->clear();
        window.test_random_button->click();
        window.test_write_bandwidth_button->click();
        QCOMPARE(windowlog::lines(window), (QStringList{"Error: Please select valid IN and OUT "
                                                        "endpoints.",
                                                        "Please select a device first."}));
    }

    // The board goes (its gadget unbound) and comes back at a new address:
    // the window logs both and follows it.
    void follows_the_board_through_unplug_and_replug() {
        USBTestApp window;
        window.log_output->clear();
        QVERIFY(gadget("unbind"));
        QTRY_VERIFY_WITH_TIMEOUT(windowlog::lines(window).contains(
                                     QStringLiteral("Device detached: VID: 04b4, PID: 00f0")),
                                 10000);
        QVERIFY(gadget("bind"));
        QTRY_VERIFY_WITH_TIMEOUT(windowlog::lines(window).contains(
                                     QStringLiteral("Device attached: VID: 04b4, PID: 00f0")),
                                 10000);
        QTRY_COMPARE_WITH_TIMEOUT(window.device_selector->currentText(),
                                  QStringLiteral("VID: 04b4, PID: 00f0"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(window.rd_endpoint_selector->currentText(),
                                  QStringLiteral("EP 81 (IN)"), 5000);
        const QStringList lines = run_consistency(window, 5, "Random Test");
        QCOMPARE(lines.last(), QStringLiteral("Test completed: 5/5 successful."));
    }

    // A board that arrives in a window that held none is listed and chosen,
    // each choice logged once, however many events its enumeration gives.
    void arrival_in_an_empty_window_is_chosen_once() {
        QVERIFY(gadget("unbind"));
        QVERIFY(gadget("wait-gone"));
        USBTestApp window;
        QCOMPARE(window.device_selector->currentText(), QStringLiteral("Select a USB device"));
        window.log_output->clear();
        QVERIFY(gadget("bind"));
        QTRY_COMPARE_WITH_TIMEOUT(window.rd_endpoint_selector->currentText(),
                                  QStringLiteral("EP 81 (IN)"), 10000);
        QTest::qWait(1000); // a second update would come within this
        QCOMPARE(windowlog::lines(window), (QStringList{"Device attached: VID: 04b4, PID: 00f0",
                                                        "Selected device: VID=04b4, PID=00f0",
                                                        "Selected wr endpoint: EP 02 OUT",
                                                        "Selected rd endpoint: EP 81 IN"}));
    }
};

QTEST_MAIN(TestKernelWindow)
#include "tst_kernelwindow.moc"
