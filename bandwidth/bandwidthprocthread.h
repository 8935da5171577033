#pragma once

#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>

#include <optional>

class QProcess;

// Runs one child program on its own thread and streams its output, standard
// error merged in, as lines: each line is emitted as soon as its end has been
// read. A runner runs once; the object must outlive its run().
class BandwidthProcThread : public QThread {
    Q_OBJECT

public:
    // `args`: the program followed by its arguments, each reaching the child as
    // one argument (no shell). No `cwd` or `env`: the child inherits ours.
    explicit BandwidthProcThread(QStringList args, std::optional<QString> cwd = std::nullopt,
                                 std::optional<QProcessEnvironment> env = std::nullopt);

signals:
    // One output line without its line end, or the one "[runner error] ..." line.
    void log_line(const QString& line);
    // The child's exit status, or -1 when it could not be started or read. The
    // last thing run() does; not to be confused with QThread::finished().
    void finished(int status);

protected:
    void run() override;

private:
    // Reads until the output ends. False when reading failed.
    bool stream_output(QProcess& process);
    void fail(const QString& error_text);

    const QStringList args;
    const std::optional<QString> cwd;
    const std::optional<QProcessEnvironment> env;
};
