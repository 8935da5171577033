// SPDX-License-Identifier: GPL-3.0-or-later
// Closing the window while a consistency test runs, in a process of its own
// under the emulator program: the run stops after its current test, its summary
// is shown, and the process exits with status 0 and no thread warning.
#include <QProcess>
#include <QtTest>

class TestCloseWhileTesting : public QObject {
    Q_OBJECT

private slots:
    void exits_cleanly_with_the_summary() {
        QProcess program;
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(
            QStringLiteral(USBEMU_PATH),
            {QStringLiteral("--loopback"), QStringLiteral("--"), QStringLiteral(CLOSEPROBE_PATH)});
        QVERIFY(program.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(program.readAll());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, qPrintable(output));
        QVERIFY2(!output.contains(QLatin1String("Destroyed while thread")), qPrintable(output));
        // Closed at the third success: the test in progress may still finish.
        QVERIFY2(output.contains(QRegularExpression(
                     QStringLiteral("last: Test completed: [34]/100 successful\\."))),
                 qPrintable(output));
    }
};

QTEST_MAIN(TestCloseWhileTesting)
#include "tst_closewhiletesting.moc"
