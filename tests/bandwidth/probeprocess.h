// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

// A program's file as the system starts and finds it: Windows wants NAME.exe.
inline QString program_file(const QString& name) {
#ifdef Q_OS_WIN
    return name + QStringLiteral(".exe");
#else
    return name;
#endif
}

// A copy of the bandwidth_probe window program in a folder tree of the test's
// own, so that its program directory, working directory and PATH are known:
//   ROOT/app/bandwidth_probe   the program (its program directory is ROOT/app)
//   ROOT/cwd/                  its working directory
//   ROOT/path/                 the only folder on its PATH where a program can
//                              lie (on Windows a folder of DLLs follows it)
class ProbeProcess {
public:
    QTemporaryDir root;
    QProcess process;

    // False when the tree cannot be laid out.
    bool lay_out() {
        if (!root.isValid())
            return false;
        for (const char* dir : {"app", "cwd", "path"}) {
            if (!QDir(root.path()).mkpath(QLatin1String(dir)))
                return false;
        }
        return QFile::copy(QStringLiteral(PROBE_PATH),
                           file(program_file(QStringLiteral("app/bandwidth_probe"))));
    }

    QString file(const QString& relative) const { return root.filePath(relative); }

    // Starts the probe; with `packaged`, ROOT is the bundle's unpack directory.
    // `extra` is added to its environment (and so to its tester's).
    bool start(bool packaged, const QStringList& arguments = {},
               const QProcessEnvironment& extra = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QString path = file(QStringLiteral("path"));
#ifdef Q_OS_WIN
        // The probe and the testers it starts load Qt's and the compiler's
        // DLLs. The build names the folder without a drive (Wine's Z: here),
        // which would mean one on the probe's own drive.
        path =
            QDir::toNativeSeparators(path) + QLatin1Char(';') +
            QDir::toNativeSeparators(QFileInfo(QStringLiteral(RUNTIME_DLL_DIR)).absoluteFilePath());
#endif
        env.insert(QStringLiteral("PATH"), path);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("APPDIR"));
        if (packaged)
            env.insert(QStringLiteral("APPDIR"), root.path());
        env.insert(extra);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(file(QStringLiteral("cwd")));
        process.start(file(program_file(QStringLiteral("app/bandwidth_probe"))), arguments);
        return process.waitForStarted(10000);
    }

    // Sends one command and returns the next line of the probe's standard
    // output that starts with `answer_prefix`, less that prefix.
    QString ask(const QByteArray& command, const QString& answer_prefix) {
        process.write(command + '\n');
        return answer(answer_prefix);
    }

    // The next line that starts with `answer_prefix`, less that prefix;
    // "<no answer>" when the probe stays silent for `timeout_ms`.
    QString answer(const QString& answer_prefix, int timeout_ms = 20000) {
        for (;;) {
            while (!process.canReadLine()) {
                if (!process.waitForReadyRead(timeout_ms))
                    return QStringLiteral("<no answer>");
            }
            QString line = QString::fromLocal8Bit(process.readLine()).chopped(1);
            // A Windows program's text-mode output ends its lines with CR LF.
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            if (line.startsWith(answer_prefix))
                return line.mid(answer_prefix.size());
        }
    }

    ~ProbeProcess() {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(10000);
    }
};
