// SPDX-License-Identifier: GPL-3.0-or-later
// The packaged-build rule and LIBUSB_DLL_PATH, seen from a child process started
// inside and outside an AppImage-style bundle.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

namespace {

struct ProbeResult {
    QStringList lines; // all of standard output
    bool packaged = false;
    QString resource;
    QString env;
};

ProbeResult run_probe(const QString& program, const QString& work_dir,
                      const QProcessEnvironment& env) {
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setWorkingDirectory(work_dir);
    probe.start(program, QStringList());
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        qFatal("probe failed: %s", qPrintable(probe.errorString()));
    ProbeResult result;
    // A Windows console program ends its lines with CR LF.
    result.lines =
        QString::fromLocal8Bit(probe.readAllStandardOutput()).remove(QLatin1Char('\r')).split('\n');
    for (const QString& line : result.lines) {
        if (line.startsWith("packaged="))
            result.packaged = line.endsWith('1');
        else if (line.startsWith("resource="))
            result.resource = line.mid(9);
        else if (line.startsWith("env="))
            result.env = line.mid(4);
    }
    return result;
}

#ifdef Q_OS_WIN
const QString kExe = QStringLiteral(".exe");
// A Windows build is the folder package, whose rule is the one to test there;
// the bundle's rule and the setenv that fails are Linux's (an ELF symbol
// interposed), so the tests of those run on Linux alone.
#define LINUX_ONLY() QSKIP("the bundle and the failing setenv are tested on Linux")
#else
const QString kExe;
#define LINUX_ONLY()
#endif

QString probe_binary() {
    return QCoreApplication::applicationDirPath() + "/startup_probe" + kExe;
}

// The probe built as for the Windows package, a folder that holds the program.
QString folder_probe_binary() {
    return QCoreApplication::applicationDirPath() + "/startup_folderprobe" + kExe;
}

// The probe whose setenv fails for LIBUSB_DLL_PATH (setenv_failure.cpp).
QString failing_probe_binary() {
    return QCoreApplication::applicationDirPath() + "/startup_failprobe" + kExe;
}

const QString errorPrefix = QStringLiteral("Error setting libusb path: ");

QStringList error_lines(const ProbeResult& result) {
    QStringList found;
    for (const QString& line : result.lines) {
        if (line.contains(QStringLiteral("Error setting libusb path")))
            found.append(line);
    }
    return found;
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void outside_a_bundle_data() {
        QTest::addColumn<QString>("appdir");    // "" = unset
        QTest::addColumn<QString>("inherited"); // "" = unset
        QTest::newRow("plain start") << ""
                                     << "";
        QTest::newRow("inherited value kept") << ""
                                              << "/opt/x/libusb-1.0.dll";
        QTest::newRow("APPDIR elsewhere") << "/usr"
                                          << "";
    }
    void outside_a_bundle() {
        LINUX_ONLY();
        QFETCH(QString, appdir);
        QFETCH(QString, inherited);
        QTemporaryDir work;
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove("APPDIR");
        env.remove("LIBUSB_DLL_PATH");
        if (!appdir.isEmpty())
            env.insert("APPDIR", appdir);
        if (!inherited.isEmpty())
            env.insert("LIBUSB_DLL_PATH", inherited);
        const ProbeResult result = run_probe(probe_binary(), work.path(), env);
        QVERIFY(!result.packaged);
        QCOMPARE(result.resource, QDir(work.path()).canonicalPath() + "/libusb-1.0.dll");
        QCOMPARE(result.env, inherited.isEmpty() ? QStringLiteral("<unset>") : inherited);
    }

    void inside_a_bundle() {
        LINUX_ONLY();
        QTemporaryDir bundle;
        QVERIFY(QDir(bundle.path()).mkpath("usr/bin"));
        const QString bin = QDir(bundle.path()).canonicalPath() + "/usr/bin";
        QVERIFY(QFile::copy(probe_binary(), bin + "/startup_probe"));
        QTemporaryDir work;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDIR", bundle.path());
        env.insert("LIBUSB_DLL_PATH", "/somewhere/else.dll"); // replaced
        const ProbeResult result = run_probe(bin + "/startup_probe", work.path(), env);
        QVERIFY(result.packaged);
        // The library file need not exist: the path is published all the same.
        QVERIFY(!QFile::exists(bin + "/libusb-1.0.dll"));
        QCOMPARE(result.resource, bin + "/libusb-1.0.dll");
        QCOMPARE(result.env, bin + "/libusb-1.0.dll");
        QCOMPARE(error_lines(result), QStringList());
    }

    // Built as for the Windows package: wherever the folder lies and wherever
    // it is started from, the executable's folder is the resource directory and
    // the library's path there is published, replacing an inherited value.
    // APPDIR plays no part.
    void folder_package_data() {
        QTest::addColumn<QString>("appdir"); // "" = unset
        QTest::newRow("plain start") << "";
        QTest::newRow("APPDIR elsewhere") << "/usr";
    }
    void folder_package() {
        QFETCH(QString, appdir);
        QTemporaryDir package;
        QVERIFY(QDir(package.path()).mkpath("Tallyloop"));
        const QString folder = QDir(package.path()).canonicalPath() + "/Tallyloop";
        QVERIFY(QFile::copy(folder_probe_binary(), folder + "/startup_folderprobe" + kExe));
        QTemporaryDir work;
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove("APPDIR");
        if (!appdir.isEmpty())
            env.insert("APPDIR", appdir);
        env.insert("LIBUSB_DLL_PATH", "/somewhere/else.dll");
        const ProbeResult result =
            run_probe(folder + "/startup_folderprobe" + kExe, work.path(), env);
        QVERIFY(result.packaged);
        QVERIFY(!QFile::exists(folder + "/libusb-1.0.dll"));
        QCOMPARE(result.resource, folder + "/libusb-1.0.dll");
        QCOMPARE(result.env, folder + "/libusb-1.0.dll");
        QCOMPARE(error_lines(result), QStringList());
    }

    // The environment refuses the variable: one line on standard output, before
    // anything else the program prints, naming errno's reason, and the inherited
    // value stays. The probe runs the step before any locale is set, so the C
    // library's texts are its English ones.
    void publishing_fails_data() {
        QTest::addColumn<QString>("errno_value"); // "" = the probe's default, ENOMEM
        QTest::addColumn<QString>("reason");
        QTest::newRow("out of memory") << ""
                                       << "Cannot allocate memory";
        QTest::newRow("invalid argument") << QString::number(EINVAL) << "Invalid argument";
        // Not "Success": errno's text only when there is one.
        QTest::newRow("no reason given") << "0"
                                         << "LIBUSB_DLL_PATH could not be set";
    }
    void publishing_fails() {
        LINUX_ONLY();
        QFETCH(QString, errno_value);
        QFETCH(QString, reason);
        QTemporaryDir bundle;
        QVERIFY(QDir(bundle.path()).mkpath("usr/bin"));
        const QString bin = QDir(bundle.path()).canonicalPath() + "/usr/bin";
        QVERIFY(QFile::copy(failing_probe_binary(), bin + "/startup_failprobe"));
        QTemporaryDir work;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDIR", bundle.path());
        env.insert("LIBUSB_DLL_PATH", "/somewhere/else.dll");
        env.remove("STARTUP_SETENV_ERRNO");
        if (!errno_value.isEmpty())
            env.insert("STARTUP_SETENV_ERRNO", errno_value);
        const ProbeResult result = run_probe(bin + "/startup_failprobe", work.path(), env);
        QVERIFY(result.packaged);
        QCOMPARE(result.lines.value(0), errorPrefix + reason);
        QCOMPARE(error_lines(result).size(), 1);
        QCOMPARE(result.env, QStringLiteral("/somewhere/else.dll"));
    }

    // Outside a bundle nothing is published, so a setenv that would fail is
    // never reached and the start is silent.
    void nothing_to_publish_outside_a_bundle() {
        LINUX_ONLY();
        QTemporaryDir work;
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove("APPDIR");
        env.remove("LIBUSB_DLL_PATH");
        env.remove("STARTUP_SETENV_ERRNO");
        const ProbeResult result = run_probe(failing_probe_binary(), work.path(), env);
        QVERIFY(!result.packaged);
        QCOMPARE(error_lines(result), QStringList());
        QCOMPARE(result.env, QStringLiteral("<unset>"));
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
