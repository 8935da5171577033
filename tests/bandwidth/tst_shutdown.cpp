// SPDX-License-Identifier: GPL-3.0-or-later
// Closing the window while a tester runs: the process must end at once and
// cleanly (status 0, no "QThread: Destroyed while thread is still running"
// abort), without waiting for the tester. The window runs in a probe process
// (see probeprocess.h) whose tester is the childprinter program.
#include "tests/bandwidth/probeprocess.h"

#include <QtTest>

class TestShutdown : public QObject {
    Q_OBJECT

private slots:
    void close_while_the_tester_runs_data() {
        QTest::addColumn<QString>("mode");
        // A tester that writes now and then (the runner mostly blocked waiting),
        // and one that writes without pause (the runner busy as the program ends).
        QTest::newRow("tester writing slowly") << "slow";
        QTest::newRow("tester flooding its output") << "flood";
    }

    void close_while_the_tester_runs() {
        QFETCH(QString, mode);
        // Several rounds: what can go wrong at exit depends on what the runner
        // happens to be doing at that moment.
        for (int round = 0; round < 5; ++round) {
            ProbeProcess probe;
            QVERIFY(probe.lay_out());
            QVERIFY(QFile::copy(QStringLiteral(CHILDPRINTER_PATH),
                                probe.file(program_file(QStringLiteral("app/pipegauge")))));
            const QString tester_end = probe.file(QStringLiteral("tester-ended"));
            QProcessEnvironment extra;
            extra.insert(QStringLiteral("CHILDPRINTER_MODE"), mode);
            extra.insert(QStringLiteral("CHILDPRINTER_END_FILE"), tester_end);
            QVERIFY(probe.start(false, {QStringLiteral("close-while-running")}, extra));
            QVERIFY(probe.process.waitForFinished(30000));

            const QString output = QString::fromLocal8Bit(probe.process.readAllStandardOutput());
            const QString errors = QString::fromLocal8Bit(probe.process.readAllStandardError());
            QVERIFY2(output.startsWith(QLatin1String("running: ")), qPrintable(output + errors));
            QVERIFY2(!errors.contains(QLatin1String("QThread")), qPrintable(errors));
            QVERIFY2(probe.process.exitStatus() == QProcess::NormalExit, qPrintable(errors));
            QVERIFY2(probe.process.exitCode() == 0, qPrintable(errors));
            // The slow tester runs for half a minute, the flooding one for a
            // whole one: the window ended before its tester did.
            QVERIFY2(!QFile::exists(tester_end), "the window waited for its tester to end");
        }
    }
};

QTEST_GUILESS_MAIN(TestShutdown)
#include "tst_shutdown.moc"
