// SPDX-License-Identifier: GPL-3.0-or-later
// What the window shows of a tester's run, in a probe process (see
// probeprocess.h) so that its memory and its event loop can be watched: lines of
// any length, up to one far larger than the window could ever hold, and a
// tester that cannot be started.
#include "bandwidth/linesplitter.h"
#include "tests/bandwidth/probeprocess.h"

#include <QtTest>

class TestOutput : public QObject {
    Q_OBJECT

    // Runs the probe's "run" command with `tester` as its pipegauge and
    // CHILDPRINTER_MODE set to `mode`; returns the probe's answers by name.
    static QMap<QString, QString> run(ProbeProcess& probe, const QString& mode) {
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("CHILDPRINTER_MODE"), mode);
        // AddressSanitizer keeps freed blocks in quarantine (256 MB of them by
        // default), which would count as memory the window holds.
        const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
        extra.insert(QStringLiteral("ASAN_OPTIONS"),
                     asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("quarantine_size_mb=1"));
        if (!probe.start(false, {}, extra))
            return {};
        probe.process.write("run\n");
        QMap<QString, QString> answers;
        // The first answer comes once the whole run is over: a 300 MiB line
        // takes a while through a sanitizer build.
        int timeout_ms = 180000;
        for (const QString& name : {QStringLiteral("longest stall ms"),
                                    QStringLiteral("memory growth kB"), QStringLiteral("shown")}) {
            answers[name] = probe.answer(name + QStringLiteral(": "), timeout_ms);
            timeout_ms = 20000;
        }
        return answers;
    }

    static bool place_tester(ProbeProcess& probe, const QString& from) {
        const QString path = probe.file(program_file(QStringLiteral("app/pipegauge")));
        return QFile::copy(from, path) &&
               QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

private slots:
    // However long a line, the window shows its first bytes and how many were
    // cut, stays responsive and holds no copy of the line. Without the cut, a
    // 1 MiB line froze the window for most of a minute, and 300 MiB crashed it
    // with 700 MB in use.
    void line_of_any_length_data() {
        QTest::addColumn<qint64>("length");
        const qint64 bound = bandwidth::LineSplitter::default_max_line_bytes;
        QTest::newRow("as long as the bound") << bound;
        QTest::newRow("one byte past the bound") << bound + 1;
        QTest::newRow("1 MiB") << (qint64(1) << 20);
        QTest::newRow("300 MiB") << (qint64(300) << 20);
    }

    void line_of_any_length() {
        QFETCH(qint64, length);
        const qint64 bound = bandwidth::LineSplitter::default_max_line_bytes;

        ProbeProcess probe;
        QVERIFY(probe.lay_out());
        QVERIFY(place_tester(probe, QStringLiteral(CHILDPRINTER_PATH)));
        const QMap<QString, QString> answers =
            run(probe, QStringLiteral("longline:%1").arg(length));
        qInfo("longest stall %s ms, memory growth %s kB",
              qPrintable(answers.value(QStringLiteral("longest stall ms"))),
              qPrintable(answers.value(QStringLiteral("memory growth kB"))));

        QString expected(int(std::min(length, bound)), QLatin1Char('x'));
        if (length > bound)
            expected += QStringLiteral(" [line cut at %1 bytes: %2 more %3 not shown]")
                            .arg(bound)
                            .arg(length - bound)
                            .arg(length - bound == 1 ? "byte" : "bytes");
        QCOMPARE(answers.value(QStringLiteral("shown")).split(QLatin1Char('|')),
                 (QStringList{expected, "after"}));
        // The cut line above is what keeps the window answering; how long its
        // event loop stalls is a figure (printed above, and bench_logflood's),
        // not a pass mark. Far above what a correct window needs (a few MB):
        bool known = false;
        QVERIFY2(answers.value(QStringLiteral("memory growth kB")).toLongLong(&known) < 100000 &&
                     known,
                 qPrintable(answers.value(QStringLiteral("memory growth kB"))));
    }

    // The runner's own line says why; no status line follows it.
    void tester_that_cannot_be_started() {
        QTemporaryDir dir;
        const QString not_a_program = dir.filePath(QStringLiteral("not-a-program"));
        QFile file(not_a_program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("neither a program nor a script\n");
        file.close();

        ProbeProcess probe;
        QVERIFY(probe.lay_out());
        QVERIFY(place_tester(probe, not_a_program));
        const QStringList shown =
            run(probe, QStringLiteral("lf")).value(QStringLiteral("shown")).split(QLatin1Char('|'));
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith(QLatin1String("[runner error] ")), qPrintable(shown[0]));
    }
};

QTEST_GUILESS_MAIN(TestOutput)
#include "tst_output.moc"
