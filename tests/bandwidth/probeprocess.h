// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

// A copy of the bandwidth_probe window program in a folder tree of the test's
// own, so that its program directory, working directory and PATH are known:
//   ROOT/app/bandwidth_probe   the program (its program directory is ROOT/app)
//   ROOT/cwd/                  its working directory
//   ROOT/path/                 the only folder on its PATH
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
        return QFile::copy(QStringLiteral(PROBE_PATH), file(QStringLiteral("app/bandwidth_probe")));
    }

    QString file(const QString& relative) const { return root.filePath(relative); }

    // Starts the probe; with `packaged`, ROOT is the bundle's unpack directory.
    // `extra` is added to its environment (and so to its tester's).
    bool start(bool packaged, const QStringList& arguments = {},
               const QProcessEnvironment& extra = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), file(QStringLiteral("path")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("APPDIR"));
        if (packaged)
            env.insert(QStringLiteral("APPDIR"), root.path());
        env.insert(extra);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(file(QStringLiteral("cwd")));
        process.start(file(QStringLiteral("app/bandwidth_probe")), arguments);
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
            const QString line = QString::fromLocal8Bit(process.readLine()).chopped(1);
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
