// SPDX-License-Identifier: GPL-3.0-or-later
// The bandwidth buttons in the real window with an emulated device attached:
// the checks of the held device and the chosen endpoint, and a pressed button
// starting the stand-in tester (childprinter, which prints its arguments) found
// as "pipegauge" beside this test program, its output reaching the log view.
#include "app/usbtestapp.h"
#include "bandwidth/bandwidthprocthread.h"
#include "tests/support/windowlog.h"
#include "tests/usbemu/usbemu.h"

#include <QComboBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <libusb.h>

class TestEndToEnd : public QObject {
    Q_OBJECT

    std::unique_ptr<usbemu::Emulator> emulator_;
    QString tester_;

    // A window that has chosen the emulated device and its two endpoints.
    static std::unique_ptr<USBTestApp> window_with_device() {
        auto window = std::make_unique<USBTestApp>();
        if (!window->device || window->wr_endpoint_selector->currentIndex() != 1 ||
            window->rd_endpoint_selector->currentIndex() != 1)
            return nullptr;
        window->log_output->clear();
        return window;
    }

private slots:
    void initTestCase() {
        emulator_ = std::make_unique<usbemu::Emulator>();
        usbemu::DeviceSpec described = usbemu::DeviceSpec::default_loopback();
        described.product_id = 0x000c;
        emulator_->add_device(described);

        tester_ =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pipegauge"));
        QVERIFY2(QFileInfo(tester_).isExecutable(), qPrintable(tester_));
    }
    void cleanupTestCase() { emulator_.reset(); }

    void pressed_button_starts_the_tester_data() {
        QTest::addColumn<bool>("write");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("Bandwidth Write Test")
            << true << QStringList{"0x04b4", "0x000c", "0x01", "write"};
        QTest::newRow("Bandwidth Read Test")
            << false << QStringList{"0x04b4", "0x000c", "0x81", "read"};
    }

    void pressed_button_starts_the_tester() {
        QFETCH(bool, write);
        QFETCH(QStringList, arguments);
        const auto window = window_with_device();
        QVERIFY(window);
        QTest::mouseClick(write ? window->test_write_bandwidth_button
                                : window->test_read_bandwidth_button,
                          Qt::LeftButton);
        QVERIFY(window->_bw_thread);
        QVERIFY(windowlog::wait_runner_gone(*window));
        QCOMPARE(windowlog::lines(*window), QStringList{tester_} + arguments);
    }

    // The selector decides, not an endpoint held from an earlier start.
    void placeholder_endpoint_is_refused_data() {
        QTest::addColumn<bool>("write");
        QTest::addColumn<QString>("message");
        QTest::newRow("write") << true << "Please select a valid write endpoint.";
        QTest::newRow("read") << false << "Please select a valid read endpoint.";
    }

    void placeholder_endpoint_is_refused() {
        QFETCH(bool, write);
        QFETCH(QString, message);
        const auto window = window_with_device();
        QVERIFY(window);
        window->select_endpoints();
        QVERIFY(window->endpoint_out && window->endpoint_in);

        QComboBox* selector = write ? window->wr_endpoint_selector : window->rd_endpoint_selector;
        selector->setCurrentIndex(0);
        window->log_output->clear();
        QTest::mouseClick(write ? window->test_write_bandwidth_button
                                : window->test_read_bandwidth_button,
                          Qt::LeftButton);
        QCOMPARE(windowlog::lines(*window), QStringList{message});
        QVERIFY(!window->_bw_thread);
        QVERIFY(windowlog::wait_feed_ticks(*window, 2));
        QCOMPARE(windowlog::lines(*window), QStringList{message});
    }

    // A held device whose IDs cannot be read: libusb's reason, then the
    // launch's refusal, and no tester.
    void unreadable_ids_are_reported() {
        const auto window = window_with_device();
        QVERIFY(window);
        qputenv("DESCRIPTORREFUSAL", "1");
        QTest::mouseClick(window->test_write_bandwidth_button, Qt::LeftButton);
        qunsetenv("DESCRIPTORREFUSAL");
        QVERIFY(!window->_bw_thread);
        QVERIFY(windowlog::wait_feed_ticks(*window, 1));
        QCOMPARE(windowlog::lines(*window),
                 (QStringList{QStringLiteral("Error reading the device's IDs: %1")
                                  .arg(QString::fromLocal8Bit(libusb_strerror(LIBUSB_ERROR_IO))),
                              "Error: VID, PID, or Endpoint not selected for the test."}));
    }

    // Choosing the device placeholder lets the device go while the endpoint
    // selectors still list its endpoints.
    void no_device_with_endpoints_still_listed() {
        const auto window = window_with_device();
        QVERIFY(window);
        window->device_selector->setCurrentIndex(0);
        QVERIFY(!window->device);
        QCOMPARE(window->wr_endpoint_selector->currentIndex(), 1);
        window->log_output->clear();
        QTest::mouseClick(window->test_write_bandwidth_button, Qt::LeftButton);
        QTest::mouseClick(window->test_read_bandwidth_button, Qt::LeftButton);
        QCOMPARE(windowlog::lines(*window),
                 (QStringList{"Please select a device first.", "Please select a device first."}));
        QVERIFY(!window->_bw_thread);
    }

    // "Clear Log" writes the held device and endpoints again; lines queued
    // before it come after those.
    void lines_queued_before_clear_come_after_it() {
        const auto window = window_with_device();
        QVERIFY(window);
        window->log(QStringLiteral("old"));
        window->_bw_enqueue(QStringLiteral("queued"));
        window->clear_log();
        const QStringList written_by_clear = windowlog::lines(*window);
        QVERIFY(!written_by_clear.isEmpty());
        QVERIFY(!written_by_clear.contains(QStringLiteral("old")));
        QVERIFY(windowlog::wait_feed_ticks(*window, 2));
        QCOMPARE(windowlog::lines(*window), written_by_clear + QStringList{"queued"});
    }
};

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
