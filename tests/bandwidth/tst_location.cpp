// SPDX-License-Identifier: GPL-3.0-or-later
// Where the window looks for the tester, in a probe process laid out in a
// folder tree of the test's own (see probeprocess.h): the program directory
// (the bundle's folder when packaged), its cpp/ and cpp/build/, then PATH; never
// the working directory, where anyone could have left a file of that name.
#include "tests/bandwidth/probeprocess.h"

#include <QtTest>

#include <algorithm>

namespace {

// Lays out copies of the childprinter program at chosen places in a probe's folder tree, then asks
// the probe process which copy it finds or what its log shows after a run. The table-driven tests
// list the files to place and the one expected, both as paths under the probe's root; an empty
// expectation stands for no tester found. Each test calls lay_out() first, then start(), then
// talks to the probe through ask(). Files may be placed before or after the start, and both sides
// of a path comparison go through canonical().
struct Placed {
    QString path; // relative to the probe's root; a trailing "/" makes a folder
    // Has no effect on a folder, as place() returns before it sets permissions. The folder rows
    // still say true, which keeps them from being skipped on Windows.
    bool executable;
};

} // namespace

// addColumn() and QFETCH pass the list through Qt's meta-type system. The macro specializes a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Placed>)

class TestLocation : public QObject {
    Q_OBJECT

    static bool place(ProbeProcess& probe, const Placed& placed) {
        const QString path = probe.file(placed.path);
        if (placed.path.endsWith(QLatin1Char('/')))
            return QDir().mkpath(path);
        // QFile::copy() neither creates missing parent folders nor overwrites an existing file, so
        // the folder is made first, and placing the same path twice in one probe fails.
        if (!QDir().mkpath(QFileInfo(path).path()) ||
            !QFile::copy(QStringLiteral(CHILDPRINTER_PATH), path))
            return false;
        // A copy takes over the permissions of its source, execute bits included. Setting the
        // whole set anew is what makes a file with `executable` false really not executable.
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (placed.executable)
            permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        return QFile::setPermissions(path, permissions);
    }

    // The same file can be named through a symbolic link, as temporary folders are on some
    // systems, so plain string comparison could fail. canonicalFilePath() is empty for a path that
    // does not exist; such text, like the answer "none", is returned as it came.
    static QString canonical(const QString& path) {
        const QString resolved = QFileInfo(path).canonicalFilePath();
        return resolved.isEmpty() ? path : resolved;
    }

private slots:
    void search_order_data() {
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<QList<Placed>>("placed");
        QTest::addColumn<QString>("found");
        const QString cwd = program_file(QStringLiteral("cwd/pipegauge"));
        const QString beside = program_file(QStringLiteral("app/pipegauge"));
        const QString cpp = program_file(QStringLiteral("app/cpp/pipegauge"));
        const QString cpp_build = program_file(QStringLiteral("app/cpp/build/pipegauge"));
        const QString on_path = program_file(QStringLiteral("path/pipegauge"));

        QTest::newRow("program directory beats PATH")
            << false << QList<Placed>{{beside, true}, {on_path, true}} << beside;
        // This row and the next two on cpp/ and cpp/build/ fix the order link by link: program
        // directory, cpp/, cpp/build/, PATH.
        QTest::newRow("program directory beats its cpp/ and cpp/build/")
            << false << QList<Placed>{{beside, true}, {cpp, true}, {cpp_build, true}} << beside;
        QTest::newRow("program directory beats the working directory")
            << false << QList<Placed>{{cwd, true}, {beside, true}} << beside;
        // The files are placed in the reverse of the search order, so the result can't come from
        // which was created first.
        QTest::newRow("cpp/ before cpp/build/")
            << false << QList<Placed>{{cpp_build, true}, {cpp, true}} << cpp;
        QTest::newRow("cpp/build/ before PATH")
            << false << QList<Placed>{{cpp_build, true}, {on_path, true}} << cpp_build;
        QTest::newRow("PATH last") << false << QList<Placed>{{on_path, true}} << on_path;
        QTest::newRow("the working directory is passed over for PATH")
            << false << QList<Placed>{{cwd, true}, {on_path, true}} << on_path;
        QTest::newRow("the working directory is not searched")
            << false << QList<Placed>{{cwd, true}} << QString();
        // A file that fails the check must not end the search: two are refused here before the
        // third place supplies the answer.
        QTest::newRow("files that may not be executed are passed over")
            << false << QList<Placed>{{beside, false}, {cpp, false}, {cpp_build, true}}
            << cpp_build;
        QTest::newRow("nothing executable anywhere")
            << false << QList<Placed>{{beside, false}, {cpp_build, false}, {on_path, false}}
            << QString();
        // The trailing "/" makes place() create folders. Folders usually carry execute permission
        // too, so a check of that permission alone would accept them.
        QTest::newRow("a folder of that name is passed over")
            << false << QList<Placed>{{beside + "/", true}, {cpp + "/", true}, {on_path, true}}
            << on_path;
        QTest::newRow("nothing at all") << false << QList<Placed>{} << QString();
        QTest::newRow("packaged: the bundle is the resource directory")
            << true << QList<Placed>{{cwd, true}, {beside, true}} << beside;
        QTest::newRow("packaged: the working directory is not searched")
            << true << QList<Placed>{{cwd, true}} << QString();
    }

    void search_order() {
        QFETCH(bool, packaged);
        QFETCH(QList<Placed>, placed);
        QFETCH(QString, found);

#ifdef Q_OS_WIN
        // Skips just the rows that rely on a missing execute bit, before any probe is set up.
        if (std::any_of(placed.begin(), placed.end(),
                        [](const Placed& p) { return !p.executable; }))
            QSKIP("Windows runs a file whatever its permission bits");
#endif
        ProbeProcess probe;
        QVERIFY(probe.lay_out());
        for (const Placed& file : placed)
            QVERIFY2(place(probe, file), qPrintable(file.path));
        QVERIFY(probe.start(packaged));
        const QString answer = probe.ask("find", QStringLiteral("found: "));
        // An empty `found` is translated to the word the probe answers when its search fails.
        QCOMPARE(canonical(answer),
                 found.isEmpty() ? QStringLiteral("none") : canonical(probe.file(found)));
    }

    // Nothing is remembered between presses: each search sees the disk as it is.
    void each_search_sees_the_disk_as_it_is() {
        // One probe process serves all four searches; a fresh one for each could not reveal a
        // remembered result.
        ProbeProcess probe;
        QVERIFY(probe.lay_out());
        QVERIFY(probe.start(false));
        QCOMPARE(probe.ask("find", QStringLiteral("found: ")), QStringLiteral("none"));

        QVERIFY(place(probe, {program_file(QStringLiteral("path/pipegauge")), true}));
        QCOMPARE(canonical(probe.ask("find", QStringLiteral("found: "))),
                 canonical(probe.file(program_file(QStringLiteral("path/pipegauge")))));

        // PATH has already given a hit, so a remembered one would hide this copy, which comes
        // earlier in the order.
        QVERIFY(place(probe, {program_file(QStringLiteral("app/pipegauge")), true}));
        QCOMPARE(canonical(probe.ask("find", QStringLiteral("found: "))),
                 canonical(probe.file(program_file(QStringLiteral("app/pipegauge")))));

        // With the nearer copy gone, the search has to fall back to PATH instead of naming a
        // deleted file.
        QVERIFY(QFile::remove(probe.file(program_file(QStringLiteral("app/pipegauge")))));
        QCOMPARE(canonical(probe.ask("find", QStringLiteral("found: "))),
                 canonical(probe.file(program_file(QStringLiteral("path/pipegauge")))));
    }

    // A button press runs the tester found, not one planted in the working
    // directory. Each stand-in prints its own path first, so the log shows
    // which one ran.
    void planted_tester_is_not_run_data() {
        QTest::addColumn<QList<Placed>>("placed");
        QTest::addColumn<QString>("ran");
        const QString cwd = program_file(QStringLiteral("cwd/pipegauge"));
        QTest::newRow("planted alone") << QList<Placed>{{cwd, true}} << QString();
        QTest::newRow("planted, and one beside the program")
            << QList<Placed>{{cwd, true}, {program_file(QStringLiteral("app/pipegauge")), true}}
            << program_file(QStringLiteral("app/pipegauge"));
        QTest::newRow("planted, and one on PATH")
            << QList<Placed>{{cwd, true}, {program_file(QStringLiteral("path/pipegauge")), true}}
            << program_file(QStringLiteral("path/pipegauge"));
    }

    void planted_tester_is_not_run() {
        QFETCH(QList<Placed>, placed);
        QFETCH(QString, ran);

        ProbeProcess probe;
        QVERIFY(probe.lay_out());
        for (const Placed& file : placed)
            QVERIFY2(place(probe, file), qPrintable(file.path));
        QVERIFY(probe.start(false));
        // The probe returns the log as one line with "|" between its entries.
        const QStringList shown =
            probe.ask("run", QStringLiteral("shown: ")).split(QLatin1Char('|'));
        if (ran.isEmpty()) {
            // Comparing the whole list also shows that the planted copy printed nothing.
            QCOMPARE(shown, QStringList{"C++ tester executable not found."});
        } else {
            QCOMPARE(canonical(shown.value(0)), canonical(probe.file(ran)));
            // Everything after the path is compared too, so an extra or missing log line fails the
            // test.
            QCOMPARE(shown.mid(1), (QStringList{"0x04b4", "0x000c", "0x01", "write"}));
        }
    }

    // Not found goes through the feed: not in the view right after the press,
    // in it after the next tick.
    void not_found_is_reported_within_one_tick() {
        ProbeProcess probe;
        QVERIFY(probe.lay_out());
        QVERIFY(probe.start(false));
        // The order matters: ask() sends the command and reads the view as it was right after the
        // press, then answer() only waits for the second line that the same command prints.
        QCOMPARE(probe.ask("launch", QStringLiteral("straight: ")), QString());
        QCOMPARE(probe.answer(QStringLiteral("after tick: ")),
                 QStringLiteral("C++ tester executable not found."));
    }
};

// No GUI application is needed here, as the window's code runs in the probe process.
QTEST_GUILESS_MAIN(TestLocation)
#include "tst_location.moc"
