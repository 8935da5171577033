// SPDX-License-Identifier: GPL-3.0-or-later
// The window against our USB/IP device (tests/kernelusb/usbipdevice) on the
// guest kernel's vhci_hcd: its isochronous endpoints in the endpoint lists, and
// a Bandwidth Read Test on the isochronous IN endpoint, whose tester's lines
// and status reach the log. Runs inside the kernel bench's virtual machine:
//   tests/kernelusb/vm --gadget none --usbip --udev -- build/bin/kernel_window_usbip
#include "app/usbtestapp.h"
#include "tests/support/windowlog.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

namespace {

// Whether the device is in the guest's USB core.
bool device_present() {
    const QDir devices(QStringLiteral("/sys/bus/usb/devices"));
    for (const QString& entry : devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile product(devices.filePath(entry + "/idProduct"));
        if (product.open(QIODevice::ReadOnly) && product.readAll().trimmed() == "00f2")
            return true;
    }
    return false;
}

// The device, attached while this lives.
class UsbipDevice {
public:
    explicit UsbipDevice(const QStringList& faults) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(USBIP_DEVICE_PATH), faults);
        // Enumerated, then configured by usbcore a moment later.
        attached_ =
            process_.waitForStarted() && QTest::qWaitFor([] { return device_present(); }, 20000);
        QTest::qWait(300);
    }
    ~UsbipDevice() {
        process_.terminate();
        process_.waitForFinished(30000);
        // The next test's device must not meet this one.
        if (!QTest::qWaitFor([] { return !device_present(); }, 20000))
            qWarning("the USB/IP device did not go");
    }
    UsbipDevice(const UsbipDevice&) = delete;
    UsbipDevice& operator=(const UsbipDevice&) = delete;
    bool attached() const { return attached_; }

private:
    QProcess process_;
    bool attached_ = false;
};

QStringList items(const QComboBox& selector) {
    QStringList texts;
    for (int i = 0; i < selector.count(); ++i)
        texts << selector.itemText(i);
    return texts;
}

} // namespace

class TestKernelWindowUsbip : public QObject {
    Q_OBJECT

private slots:
    // Every endpoint of every setting is listed, the isochronous ones of
    // interface 1's setting 1 too.
    void lists_the_isochronous_endpoints() {
        const UsbipDevice device({});
        QVERIFY(device.attached());
        USBTestApp window;
        QCOMPARE(window.device_selector->currentText(), QStringLiteral("VID: 04b4, PID: 00f2"));
        QCOMPARE(items(*window.wr_endpoint_selector),
                 (QStringList{"Select a writing endpoint", "EP 01 (OUT)", "EP 02 (OUT)",
                              "EP 03 (OUT)"}));
        QCOMPARE(
            items(*window.rd_endpoint_selector),
            (QStringList{"Select a reading endpoint", "EP 81 (IN)", "EP 82 (IN)", "EP 83 (IN)"}));
    }

    // A Bandwidth Read Test on IN 0x83: the tester reads the isochronous
    // stream for its 5 s, and its lines reach the log; a stream that loses
    // packets ends with status 10, which the window words.
    void bandwidth_read_on_the_isochronous_endpoint_data() {
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("packets");
        QTest::addColumn<QString>("ended");
        QTest::addColumn<QString>("status");
        QTest::newRow("clean")
            << QStringList{} << "^  packets:   \\d+, 0 packets lost \\(0 %\\), 0 bytes not carried$"
            << "^  ended:     run time over$" << QString();
        QTest::newRow("every 100th packet lost")
            << QStringList{"--lose-every", "100"}
            << "^  packets:   \\d+, \\d+ packets lost \\(1 %\\), longest gap 1 packet \\(125 "
               "µs\\), "
               "\\d+ bytes not carried$"
            << "^  ended:     run time over, but \\d+ packets lost \\(1 %\\), longest gap 1 packet "
               "\\(125 µs\\)$"
            << "pipegauge ended with status 10: the run ended, but some packets were lost";
    }

    void bandwidth_read_on_the_isochronous_endpoint() {
        QFETCH(QStringList, faults);
        QFETCH(QString, packets);
        QFETCH(QString, ended);
        QFETCH(QString, status);
        const UsbipDevice device(faults);
        QVERIFY(device.attached());
        USBTestApp window;
        window.rd_endpoint_selector->setCurrentText(QStringLiteral("EP 83 (IN)"));
        window.log_output->clear();
        window.test_read_bandwidth_button->click();
        QVERIFY(windowlog::wait_runner_gone(window, 60000));
        const QStringList lines = windowlog::lines(window);
        const QString all = lines.join('\n');
        QVERIFY2(lines.indexOf(QRegularExpression(
                     "^pipegauge: reading from endpoint 0x83 of 04b4:00f2 \\(bus \\d+, address "
                     "\\d+\\): isochronous, max packet 1024 bytes, high speed .*")) >= 0,
                 qPrintable(all));
        QVERIFY2(lines.indexOf(QRegularExpression(packets)) >= 0, qPrintable(all));
        QVERIFY2(lines.indexOf(QRegularExpression(ended)) >= 0, qPrintable(all));
        if (status.isEmpty())
            QVERIFY2(lines.filter(QStringLiteral("pipegauge ended with status")).isEmpty(),
                     qPrintable(all));
        else
            QCOMPARE(lines.last(), status);
    }
};

QTEST_MAIN(TestKernelWindowUsbip)
#include "tst_kernelwindow_usbip.moc"
