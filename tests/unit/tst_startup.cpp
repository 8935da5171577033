// The packaged-build rule and LIBUSB_DLL_PATH, seen from a child process started
// inside and outside an AppImage-style bundle.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct ProbeResult {
    bool packaged = false;
    QString resource;
    QString env;
};

ProbeResult runProbe(const QString& program, const QString& workDir,
                     const QProcessEnvironment& env) {
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setWorkingDirectory(workDir);
    probe.start(program, QStringList());
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        qFatal("probe failed: %s", qPrintable(probe.errorString()));
    ProbeResult result;
    const QStringList lines = QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n');
    for (const QString& line : lines) {
        if (line.startsWith("packaged="))
            result.packaged = line.endsWith('1');
        else if (line.startsWith("resource="))
            result.resource = line.mid(9);
        else if (line.startsWith("env="))
            result.env = line.mid(4);
    }
    return result;
}

QString probeBinary() {
    return QCoreApplication::applicationDirPath() + "/startup_probe";
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void outsideABundle_data() {
        QTest::addColumn<QString>("appdir");    // "" = unset
        QTest::addColumn<QString>("inherited"); // "" = unset
        QTest::newRow("plain start") << ""
                                     << "";
        QTest::newRow("inherited value kept") << ""
                                              << "/opt/x/libusb-1.0.dll";
        QTest::newRow("APPDIR elsewhere") << "/usr"
                                          << "";
    }
    void outsideABundle() {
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
        const ProbeResult result = runProbe(probeBinary(), work.path(), env);
        QVERIFY(!result.packaged);
        QCOMPARE(result.resource, QDir(work.path()).canonicalPath() + "/libusb-1.0.dll");
        QCOMPARE(result.env, inherited.isEmpty() ? QStringLiteral("<unset>") : inherited);
    }

    void insideABundle() {
        QTemporaryDir bundle;
        QVERIFY(QDir(bundle.path()).mkpath("usr/bin"));
        const QString bin = QDir(bundle.path()).canonicalPath() + "/usr/bin";
        QVERIFY(QFile::copy(probeBinary(), bin + "/startup_probe"));
        QTemporaryDir work;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDIR", bundle.path());
        env.insert("LIBUSB_DLL_PATH", "/somewhere/else.dll"); // replaced
        const ProbeResult result = runProbe(bin + "/startup_probe", work.path(), env);
        QVERIFY(result.packaged);
        // The library file need not exist: the path is published all the same.
        QVERIFY(!QFile::exists(bin + "/libusb-1.0.dll"));
        QCOMPARE(result.resource, bin + "/libusb-1.0.dll");
        QCOMPARE(result.env, bin + "/libusb-1.0.dll");
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
