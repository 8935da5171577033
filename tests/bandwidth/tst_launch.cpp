// SPDX-License-Identifier: GPL-3.0-or-later
// Launching the tester from the window: the command line, the checks before a
// launch and where their messages go, the refusal of a second tester, and the
// runner's lifetime, and the line for how the tester ended. The stand-in tester
// is the childprinter program, found as "pipegauge" beside this test program
// (the build puts a copy there).
#include "app/usbtestapp.h"
#include "bandwidth/bandwidthprocthread.h"
#include "pipegauge/base/exitcode.h"
#include "tests/support/windowlog.h"

#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <clocale>

using Ids = std::optional<uint16_t>;
using Endpoint = std::optional<uint8_t>;
Q_DECLARE_METATYPE(Ids)
Q_DECLARE_METATYPE(Endpoint)

class TestLaunch : public QObject {
    Q_OBJECT

    QString tester_;

    // The statuses a document's section lists, in its order: the lines from
    // `heading` to the next `next` that match `entry`, whose first group is
    // the status.
    static QList<int> statuses_in(const QString& path, const QString& heading, const QString& next,
                                  const QString& entry) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            qFatal("cannot read %s", qPrintable(path));
        const QRegularExpression pattern(entry);
        QList<int> statuses;
        bool inside = false;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
            if (line.startsWith(heading))
                inside = true;
            else if (inside && line.startsWith(next))
                break;
            else if (const QRegularExpressionMatch match = pattern.match(line);
                     inside && match.hasMatch())
                statuses << match.captured(1).toInt();
        }
        return statuses;
    }

    static USBTestApp* empty_window() {
        auto* window = new USBTestApp;
        window->log_output->clear();
        return window;
    }

private slots:
    void initTestCase() {
#ifdef Q_OS_WIN
        const QString name = QStringLiteral("pipegauge.exe");
#else
        const QString name = QStringLiteral("pipegauge");
        // Signal names come from the C library in the message language.
        std::setlocale(LC_MESSAGES, "C");
#endif
        tester_ = QDir(QCoreApplication::applicationDirPath()).filePath(name);
        QVERIFY2(QFileInfo(tester_).isExecutable(), qPrintable(tester_));
    }
    void cleanup() {
        qunsetenv("CHILDPRINTER_MODE");
        qunsetenv("CHILDPRINTER_FILE");
    }

    // The stand-in prints the arguments it was given, one per line.
    void command_line_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<int>("vid");
        QTest::addColumn<int>("pid");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("product 12, endpoint 1")
            << "read" << 0x01 << 0x04b4 << 12 << QStringList{"0x04b4", "0x000c", "0x01", "read"};
        QTest::newRow("lower-case hex digits") << "write" << 0xaf << 0xABCD << 0xFFFF
                                               << QStringList{"0xabcd", "0xffff", "0xaf", "write"};
        QTest::newRow("zero counts as a value")
            << "write" << 0 << 0 << 0 << QStringList{"0x0000", "0x0000", "0x00", "write"};
    }

    void command_line() {
        QFETCH(QString, mode);
        QFETCH(int, endpoint);
        QFETCH(int, vid);
        QFETCH(int, pid);
        QFETCH(QStringList, arguments);

        std::unique_ptr<USBTestApp> window(empty_window());
        window->_run_cpp_tester(mode, static_cast<uint8_t>(endpoint), static_cast<uint16_t>(vid),
                                static_cast<uint16_t>(pid));
        QVERIFY(windowlog::wait_runner_gone(*window));
        // A Windows program is given its path with backslashes.
        QCOMPARE(windowlog::lines(*window),
                 QStringList{QDir::toNativeSeparators(tester_)} + arguments);
    }

    void missing_value_is_reported_through_the_feed_data() {
        QTest::addColumn<Endpoint>("endpoint");
        QTest::addColumn<Ids>("vid");
        QTest::addColumn<Ids>("pid");
        QTest::newRow("no vendor") << Endpoint(1) << Ids() << Ids(2);
        QTest::newRow("no product") << Endpoint(1) << Ids(1) << Ids();
        QTest::newRow("no endpoint") << Endpoint() << Ids(1) << Ids(2);
    }

    void missing_value_is_reported_through_the_feed() {
        QFETCH(Endpoint, endpoint);
        QFETCH(Ids, vid);
        QFETCH(Ids, pid);

        std::unique_ptr<USBTestApp> window(empty_window());
        window->_run_cpp_tester(QStringLiteral("write"), endpoint, vid, pid);
        QVERIFY(!window->_bw_thread);
        QCOMPARE(windowlog::lines(*window), QStringList{});
        QVERIFY(windowlog::wait_feed_ticks(*window, 1));
        QCOMPARE(windowlog::lines(*window),
                 QStringList{"Error: VID, PID, or Endpoint not selected for the test."});
    }

    void no_device_held_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("write") << "Bandwidth Write Test";
        QTest::newRow("read") << "Bandwidth Read Test";
    }

    void no_device_held() {
        QFETCH(QString, button);
        std::unique_ptr<USBTestApp> window(empty_window());
        QVERIFY(!window->device);
        QPushButton* pressed = button == window->test_write_bandwidth_button->text()
                                   ? window->test_write_bandwidth_button
                                   : window->test_read_bandwidth_button;
        QCOMPARE(pressed->text(), button);
        QTest::mouseClick(pressed, Qt::LeftButton);
        QCOMPARE(windowlog::lines(*window), QStringList{"Please select a device first."});
        QVERIFY(!window->_bw_thread);
        QVERIFY(windowlog::wait_feed_ticks(*window, 2));
        QCOMPARE(windowlog::lines(*window), QStringList{"Please select a device first."});
    }

    // The window adds nothing of its own before, around or after the output of
    // a tester that succeeds.
    void only_the_tester_output_is_shown_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("prints nothing") << "silent" << QStringList{};
        QTest::newRow("exit status 0") << "exit:0" << QStringList{"last words"};
        QTest::newRow("empty lines") << "empty" << QStringList{"", "", "", "x", ""};
        QTest::newRow("standard error") << "stderr" << QStringList{"err1", "err2"};
    }

    void only_the_tester_output_is_shown() {
        QFETCH(QString, mode);
        QFETCH(QStringList, lines);
        qputenv("CHILDPRINTER_MODE", mode.toLocal8Bit());
        std::unique_ptr<USBTestApp> window(empty_window());
        window->log(QStringLiteral("before"));
        window->_run_cpp_tester(QStringLiteral("write"), 1, 0x04b4, 0x00f0);
        QVERIFY(windowlog::wait_runner_gone(*window));
        QCOMPARE(windowlog::lines(*window), QStringList{"before"} + lines);
    }

    // A tester that fails or crashes gets one line after its own last line,
    // through the feed like its output. The feed's timer is held until the
    // runner is gone, so the line cannot reach the view by another way.
    void how_the_tester_ended_is_logged_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("lines");
        const QString said = QStringLiteral("last words");
        QTest::newRow("status 1") << "exit:1"
                                  << QStringList{said, "pipegauge ended with status 1: the run "
                                                       "failed (stall, disconnect, transfer error "
                                                       "or output closed)"};
        QTest::newRow("status 2") << "exit:2"
                                  << QStringList{said,
                                                 "pipegauge ended with status 2: bad arguments"};
        QTest::newRow("status 3, other last line")
            << "exit3"
            << QStringList{"bye", "pipegauge ended with status 3: device or endpoint not found, "
                                  "or the endpoint has the other direction"};
        QTest::newRow("status 4")
            << "exit:4"
            << QStringList{said, "pipegauge ended with status 4: the device could not be opened, "
                                 "configured or claimed"};
        QTest::newRow("status 5")
            << "exit:5"
            << QStringList{said, "pipegauge ended with status 5: no data moved for 2 s, or none "
                                 "at all in a shorter run"};
        QTest::newRow("status 6")
            << "exit:6"
            << QStringList{said, "pipegauge ended with status 6: verify failed: the data read "
                                 "does not follow the pattern, or in a loop bytes written never "
                                 "came back"};
        QTest::newRow("status 7")
            << "exit:7"
            << QStringList{said, "pipegauge ended with status 7: the run ended, but some transfers "
                                 "failed"};
        QTest::newRow("status 8") << "exit:8"
                                  << QStringList{
                                         said,
                                         "pipegauge ended with status 8: check: at least one check "
                                         "failed"};
        QTest::newRow("status 9")
            << "exit:9"
            << QStringList{said, "pipegauge ended with status 9: the run ended, but the device "
                                 "went away and came back on the way"};
        QTest::newRow("status 10")
            << "exit:10"
            << QStringList{said, "pipegauge ended with status 10: the run ended, but some "
                                 "packets were lost"};
        QTest::newRow("status of no documented meaning")
            << "exit:42" << QStringList{said, "pipegauge ended with status 42"};
#ifndef Q_OS_WIN
        // Windows ends no process by a signal: its status is all there is.
        QTest::newRow("segmentation fault")
            << "signal:11"
            << QStringList{"dying", "pipegauge was ended by signal 11 (Segmentation fault)"};
        QTest::newRow("killed") << "signal:9"
                                << QStringList{"dying", "pipegauge was ended by signal 9 (Killed)"};
        // Signal 1 must not pass for a tester that could not be started.
        QTest::newRow("hangup") << "signal:1"
                                << QStringList{"dying", "pipegauge was ended by signal 1 (Hangup)"};
#else
        // Killed with TerminateProcess, a process ends with its killer's code:
        // Task Manager's 1 cannot be told from a failed run.
        QTest::newRow("killed as Task Manager kills")
            << "terminate:1"
            << QStringList{"dying", "pipegauge ended with status 1: the run failed (stall, "
                                    "disconnect, transfer error or output closed)"};
        QTest::newRow("access violation")
            << "terminate:0xC0000005"
            << QStringList{"dying", "pipegauge ended with status 0xC0000005"};
#endif
    }

    void how_the_tester_ended_is_logged() {
        QFETCH(QString, mode);
        QFETCH(QStringList, lines);
        qputenv("CHILDPRINTER_MODE", mode.toLocal8Bit());
        std::unique_ptr<USBTestApp> window(empty_window());
        window->_bw_log_timer->stop();
        window->_run_cpp_tester(QStringLiteral("write"), 1, 0x04b4, 0x00f0);
        const QPointer<BandwidthProcThread> runner = window->_bw_thread;
        QVERIFY(runner);
        QTRY_VERIFY_WITH_TIMEOUT(runner.isNull(), 20000);
        QCOMPARE(windowlog::lines(*window), QStringList{});
        window->_bw_log_timer->start();
        QVERIFY(windowlog::wait_feed_ticks(*window, 1));
        QCOMPARE(windowlog::lines(*window), lines);
    }

    // pipegauge's statuses are listed three times: its own list, the man
    // page's EXIT STATUS (which the README leaves them to) and the window's
    // line for each. All three name the same statuses, and the window says
    // each in the list's words.
    void exit_statuses_agree_everywhere() {
        QList<int> listed;
        for (const pipegauge::ExitStatusWords& words : pipegauge::kExitStatusWords)
            listed << words.code;
        QList<int> expected;
        for (int status = 0; status < listed.size(); ++status)
            expected << status;
        QCOMPARE(listed, expected);
#ifdef SOURCE_TREE
        const QString tree = QStringLiteral(SOURCE_TREE);
        QCOMPARE(statuses_in(tree + "/dist/man/pipegauge.1", ".SH EXIT STATUS", ".SH ",
                             QStringLiteral("^\\.B (\\d+)$")),
                 listed);
#endif
        for (const pipegauge::ExitStatusWords& words : pipegauge::kExitStatusWords) {
            if (words.code == pipegauge::ExitOk)
                continue;
            qputenv("CHILDPRINTER_MODE", QByteArray("exit:") + QByteArray::number(words.code));
            std::unique_ptr<USBTestApp> window(empty_window());
            window->_run_cpp_tester(QStringLiteral("write"), 1, 0x04b4, 0x00f0);
            QVERIFY(windowlog::wait_runner_gone(*window));
            QVERIFY(windowlog::wait_feed_ticks(*window, 1));
            const QStringList lines = windowlog::lines(*window);
            QVERIFY(!lines.isEmpty());
            QCOMPARE(lines.last(), QStringLiteral("pipegauge ended with status %1: %2")
                                       .arg(words.code)
                                       .arg(QString::fromUtf8(words.meaning)));
        }
    }

    // One tester at a time; once it has ended (and its runner is gone), the
    // next press starts a new one.
    void second_launch_while_running_is_refused() {
        QTemporaryDir flags;
        const QString go = flags.filePath(QStringLiteral("go"));
        qputenv("CHILDPRINTER_MODE", "handshake");
        qputenv("CHILDPRINTER_FILE", QFile::encodeName(go));
        std::unique_ptr<USBTestApp> window(empty_window());

        window->_run_cpp_tester(QStringLiteral("write"), 1, 0x04b4, 0x00f0);
        const QPointer<BandwidthProcThread> first = window->_bw_thread;
        QVERIFY(first);
        QTRY_COMPARE_WITH_TIMEOUT(windowlog::lines(*window), QStringList{"first"}, 10000);

        window->_run_cpp_tester(QStringLiteral("read"), 0x81, 0x04b4, 0x00f0);
        QCOMPARE(windowlog::lines(*window),
                 (QStringList{"first", "Error: A bandwidth test is already running."}));
        QCOMPARE(window->_bw_thread, first);

        QFile(go).open(QIODevice::WriteOnly);
        QVERIFY(windowlog::wait_runner_gone(*window));
        QCOMPARE(windowlog::lines(*window),
                 (QStringList{"first", "Error: A bandwidth test is already running.", "second"}));

        window->log_output->clear();
        qputenv("CHILDPRINTER_MODE", "lf");
        window->_run_cpp_tester(QStringLiteral("read"), 0x81, 0x04b4, 0x00f0);
        QVERIFY(window->_bw_thread);
        QVERIFY(windowlog::wait_runner_gone(*window));
        QCOMPARE(windowlog::lines(*window), (QStringList{"one", "two"}));
    }

    // A window destroyed while its tester runs leaves the runner running; the
    // runner ends with its child and then deletes itself.
    void runner_outlives_its_window() {
        QTemporaryDir flags;
        const QString go = flags.filePath(QStringLiteral("go"));
        qputenv("CHILDPRINTER_MODE", "handshake");
        qputenv("CHILDPRINTER_FILE", QFile::encodeName(go));
        std::unique_ptr<USBTestApp> window(empty_window());
        window->_run_cpp_tester(QStringLiteral("write"), 1, 0x04b4, 0x00f0);
        const QPointer<BandwidthProcThread> runner = window->_bw_thread;
        QTRY_COMPARE_WITH_TIMEOUT(windowlog::lines(*window), QStringList{"first"}, 10000);
        window.reset();

        QVERIFY(runner && runner->isRunning());
        QFile(go).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(runner.isNull(), 20000);
    }
};

QTEST_MAIN(TestLaunch)
#include "tst_launch.moc"
