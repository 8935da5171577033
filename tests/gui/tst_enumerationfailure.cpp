// SPDX-License-Identifier: GPL-3.0-or-later
// The window when libusb cannot be initialised (udev refused by a preloaded
// shim): one error line per attempt, the window usable, and every refresh
// trying again.
#include "app/usbtestapp.h"
#include "tests/support/windowlog.h"

#include <QComboBox>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

class TestEnumerationFailure : public QObject {
    Q_OBJECT

private slots:
    void each_refresh_reports_and_tries_again() {
        USBTestApp window;
        const QStringList first = windowlog::lines(window);
        QCOMPARE(first.size(), 1);
        QVERIFY2(first[0].startsWith("Error refreshing devices: "), qPrintable(first[0]));
        QVERIFY(first[0].size() > QStringLiteral("Error refreshing devices: ").size());
        QCOMPARE(window.device_selector->count(), 1);
        QCOMPARE(window.device_selector->currentText(), QStringLiteral("Select a USB device"));
        QVERIFY(!window.device);

        window.refresh_button->click();
        QCOMPARE(windowlog::lines(window), (QStringList{first[0], first[0]}));
        window.log_clear_button->click();
        QCOMPARE(window.log_output->toPlainText(), QString());
    }
};

QTEST_MAIN(TestEnumerationFailure)
#include "tst_enumerationfailure.moc"
