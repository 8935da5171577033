// SPDX-License-Identifier: GPL-3.0-or-later
// The process runner against real child programs: line ends, decoding, merged
// standard error, long lines and control characters, exit statuses, start
// failures and streaming while the child still runs.
#include "bandwidth/bandwidthprocthread.h"
#include "bandwidth/linesplitter.h"
#include "tests/bandwidth/runcollector.h"

#include <QTemporaryDir>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif
#include <QtTest>

#include <csignal>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

class TestRunner : public QObject {
    Q_OBJECT

    const QString childprinter_ = QStringLiteral(CHILDPRINTER_PATH);

private slots:
    void initTestCase() {
        // The runner decodes with the locale's codec; pin it so the multi-byte
        // rows mean the same on every machine. (Qt 6 always takes the locale
        // as UTF-8.)
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
#endif
    }

    void child_output_becomes_lines_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("signal_number"); // 0: not ended by a signal
        QTest::newRow("crlf") << "crlf" << QStringList{"one", "two"} << 0 << 0;
        QTest::newRow("lone cr") << "cr" << QStringList{"one", "two"} << 0 << 0;
        QTest::newRow("lf") << "lf" << QStringList{"one", "two"} << 0 << 0;
        QTest::newRow("mixed") << "mixed" << QStringList{"a", "b", "c", "d"} << 0 << 0;
        QTest::newRow("empty lines") << "empty" << QStringList{"", "", "", "x", ""} << 0 << 0;
        QTest::newRow("last line without end") << "noend" << QStringList{"first", "last"} << 0 << 0;
        QTest::newRow("line split across writes")
            << "splitline" << QStringList{"hello", "world"} << 0 << 0;
        QTest::newRow("characters split across writes")
            << "splitchar" << QStringList{QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac")} << 0 << 0;
        QTest::newRow("cr lf split across writes")
            << "splitcrlf" << QStringList{"a", "b", "c"} << 0 << 0;
        QTest::newRow("cr ends the output") << "crlast" << QStringList{"a"} << 0 << 0;
        QTest::newRow("invalid bytes")
            << "invalid" << QStringList{QStringLiteral("ok\uFFFD\uFFFDok"), "after"} << 0 << 0;
        QTest::newRow("output ends inside a character")
            << "truncated" << QStringList{QStringLiteral("x\uFFFD")} << 0 << 0;
        QTest::newRow("standard error only") << "stderr" << QStringList{"err1", "err2"} << 0 << 0;
        QTest::newRow("interleaved streams keep their order")
            << "interleaved" << QStringList{"out1", "err1", "out2", "err2"} << 0 << 0;
        QTest::newRow("non-zero exit status") << "exit3" << QStringList{"bye"} << 3 << 0;
        QTest::newRow("prints nothing") << "silent" << QStringList{} << 0 << 0;
#ifndef Q_OS_WIN
        // A signal number must not pass for an exit status, and SIGHUP (-1) not
        // for a child that could not be run: ended_by_signal tells them apart.
        // (Windows has no signals that end a process; its status is the code.)
        QTest::newRow("killed by a signal")
            << "killed" << QStringList{"dying"} << -SIGTERM << SIGTERM;
        QTest::newRow("killed by SIGHUP")
            << "signal:1" << QStringList{"dying"} << -SIGHUP << SIGHUP;
#else
        // A process killed with TerminateProcess ends with the code its killer
        // chose: Task Manager's End task and taskkill /F choose 1, QProcess's
        // kill() 0xF291, and an unhandled exception leaves its NTSTATUS. The
        // code is the status, as it is.
        QTest::newRow("killed as Task Manager kills")
            << "terminate:1" << QStringList{"dying"} << 1 << 0;
        QTest::newRow("killed as QProcess::kill kills")
            << "terminate:0xF291" << QStringList{"dying"} << 0xF291 << 0;
        QTest::newRow("ended by an access violation")
            << "terminate:0xC0000005" << QStringList{"dying"} << int(0xC0000005u) << 0;
#endif
        QTest::newRow("control characters are shown")
            << "controls"
            << QStringList{QStringLiteral("nul\\x00esc\\x1b[31mbel\\x07bs\\x08del\\x7f "
                                          "tab\tend")}
            << 0 << 0;
        const int bound = int(bandwidth::LineSplitter::default_max_line_bytes);
        QTest::newRow("line as long as the bound")
            << QStringLiteral("longline:%1").arg(bound)
            << QStringList{QString(bound, QLatin1Char('x')), "after"} << 0 << 0;
        QTest::newRow("line one byte past the bound")
            << QStringLiteral("longline:%1").arg(bound + 1)
            << QStringList{QString(bound, QLatin1Char('x')) +
                               QStringLiteral(" [line cut at %1 bytes: 1 more byte not shown]")
                                   .arg(bound),
                           "after"}
            << 0 << 0;
        QTest::newRow("line of 64 MiB")
            << QStringLiteral("longline:%1").arg(64 << 20)
            << QStringList{QString(bound, QLatin1Char('x')) +
                               QStringLiteral(" [line cut at %1 bytes: %2 more bytes not shown]")
                                   .arg(bound)
                                   .arg((64 << 20) - bound),
                           "after"}
            << 0 << 0;
    }

    void child_output_becomes_lines() {
        QFETCH(QString, mode);
        QFETCH(QStringList, lines);
        QFETCH(int, status);
        QFETCH(int, signal_number);

        BandwidthProcThread runner({childprinter_, mode});
        RunCollector collector;
        collector.start(runner);
        QVERIFY(collector.wait_done(runner));
        QCOMPARE(collector.lines, lines);
        QCOMPARE(*collector.status, status);
        QCOMPARE(collector.signal_number, signal_number);
        QCOMPARE(collector.finished_count, 1);
        QVERIFY(!collector.line_after_finished);
    }

#ifdef Q_OS_WIN
    // A console tester started from the window flashes no console window: it
    // is started hidden (the start-up record asks for SW_HIDE) and with no
    // console of its own.
    void tester_starts_hidden_without_a_console() {
        BandwidthProcThread runner({childprinter_, QStringLiteral("startupinfo")});
        RunCollector collector;
        collector.start(runner);
        QVERIFY(collector.wait_done(runner));
        QCOMPARE(collector.lines, (QStringList{QStringLiteral("show set %1").arg(SW_HIDE),
                                               QStringLiteral("console none")}));
        QCOMPARE(*collector.status, 0);
    }
#endif

    void missing_program_is_a_runner_error() {
        QTemporaryDir dir;
        BandwidthProcThread runner({dir.filePath(QStringLiteral("no-such-tester")), "read"});
        RunCollector collector;
        collector.start(runner);
        QVERIFY(collector.wait_done(runner));
        QCOMPARE(collector.lines.size(), 1);
        QVERIFY2(collector.lines[0].startsWith(QLatin1String("[runner error] ")),
                 qPrintable(collector.lines[0]));
        QVERIFY(collector.lines[0].size() > int(qstrlen("[runner error] ")));
        QCOMPARE(*collector.status, -1);
        QCOMPARE(collector.signal_number, 0);
    }

    void file_that_may_not_be_executed_is_a_runner_error() {
#ifdef Q_OS_WIN
        QSKIP("Windows runs a file whatever its permission bits");
#endif
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tester"));
        QVERIFY(QFile::copy(childprinter_, path));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        BandwidthProcThread runner({path});
        RunCollector collector;
        collector.start(runner);
        QVERIFY(collector.wait_done(runner));
        QCOMPARE(collector.lines.size(), 1);
        QVERIFY(collector.lines[0].startsWith(QLatin1String("[runner error] ")));
        QCOMPARE(*collector.status, -1);
        QCOMPARE(collector.signal_number, 0);
    }

    // Every element is one argument and no shell sees any of them: a shell
    // would split the path, run the commands in it and expand the variable.
    void path_with_spaces_and_shell_characters_runs_that_file() {
#ifdef Q_OS_WIN
        QSKIP("Windows allows none of |, \", * in a file name");
#endif
        QTemporaryDir dir;
        const QString sub = dir.filePath(QStringLiteral("a dir; touch injected"));
        QVERIFY(QDir().mkpath(sub));
        const QString path =
            sub + QStringLiteral("/tester $(touch injected) `touch injected` & | 'q' \"dq\" *");
        QVERIFY(QFile::copy(childprinter_, path));
        const QStringList args{path, QStringLiteral("$HOME"), QStringLiteral("two words"),
                               QStringLiteral(";touch injected"), QString()};
        BandwidthProcThread runner(args, dir.path());
        RunCollector collector;
        collector.start(runner);
        QVERIFY(collector.wait_done(runner));
        QCOMPARE(collector.lines, args);
        QCOMPARE(*collector.status, 0);
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("injected")}), QStringList{});
    }

    void working_directory_and_environment_when_given() {
        QTemporaryDir dir;
        QProcessEnvironment env;
        env.insert(QStringLiteral("CHILDPRINTER_VALUE"), QStringLiteral("given"));
        BandwidthProcThread runner({childprinter_, "where"}, dir.path(), env);
        RunCollector collector;
        collector.start(runner);
        QVERIFY(collector.wait_done(runner));
        // A Windows program names its folder with backslashes.
        collector.lines[0] = QDir::fromNativeSeparators(collector.lines.value(0));
        QCOMPARE(collector.lines,
                 (QStringList{QFileInfo(dir.path()).canonicalFilePath(), "given"}));
    }

    void inherits_working_directory_and_environment_by_default() {
        qputenv("CHILDPRINTER_VALUE", "inherited");
        BandwidthProcThread runner({childprinter_, "where"});
        RunCollector collector;
        collector.start(runner);
        QVERIFY(collector.wait_done(runner));
        qunsetenv("CHILDPRINTER_VALUE");
        collector.lines[0] = QDir::fromNativeSeparators(collector.lines.value(0));
        QCOMPARE(collector.lines, (QStringList{QDir::currentPath(), "inherited"}));
    }

    // The child holds its second line back until the first has arrived here: a
    // runner that waited for the child's exit (or a full buffer) never gets it.
    void lines_arrive_while_the_child_runs() {
        QTemporaryDir dir;
        const QString go = dir.filePath(QStringLiteral("go"));
        BandwidthProcThread runner({childprinter_, "handshake", go});
        RunCollector collector;
        collector.start(runner);
        QTRY_COMPARE_WITH_TIMEOUT(collector.lines, QStringList{"first"}, 10000);
        QVERIFY(!collector.status);
        QFile(go).open(QIODevice::WriteOnly);
        QVERIFY(collector.wait_done(runner));
        QCOMPARE(collector.lines, (QStringList{"first", "second"}));
        QCOMPARE(*collector.status, 0);
    }
};

QTEST_GUILESS_MAIN(TestRunner)
#include "tst_runner.moc"
