#include "bandwidth/bandwidthprocthread.h"

#include "bandwidth/linesplitter.h"
#include "bandwidth/shutdownguard.h"

#include <QProcess>

#include <algorithm>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

BandwidthProcThread::BandwidthProcThread(QStringList args_, std::optional<QString> cwd_,
                                         std::optional<QProcessEnvironment> env_)
    : QThread(nullptr), args(std::move(args_)), cwd(std::move(cwd_)), env(std::move(env_)),
      delivery_slots(max_lines_in_flight) {
    bandwidth::shutdown_guard::arm();
}

void BandwidthProcThread::run() {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (cwd)
        process.setWorkingDirectory(*cwd);
    if (env)
        process.setProcessEnvironment(*env);
#ifdef Q_OS_WIN
    // A console tester must not flash a console window: start it hidden, with no
    // console of its own and detached from ours. QProcess has already filled in
    // the start-up record (pipes included); only the show state is added.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* call) {
        call->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
        call->startupInfo->wShowWindow = SW_HIDE;
        call->flags |= CREATE_NO_WINDOW | DETACHED_PROCESS;
    });
#endif

    if (args.isEmpty()) {
        fail(QStringLiteral("No program to start"));
        return;
    }
    // Standard input stays ours: only the output is piped.
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(args.first(), args.mid(1), QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        fail(process.errorString());
        return;
    }
    if (!stream_output(process))
        return;
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(-1)) {
        fail(process.errorString());
        return;
    }
    if (bandwidth::shutdown_guard::application_is_ending())
        bandwidth::shutdown_guard::park_forever();
#ifdef Q_OS_WIN
    const int status = process.exitCode();
#else
    // A child killed by a signal reports the signal's number as its code; make
    // it negative so it cannot pass for an exit status.
    const int status =
        process.exitStatus() == QProcess::CrashExit ? -process.exitCode() : process.exitCode();
#endif
    emit finished(status);
}

bool BandwidthProcThread::stream_output(QProcess& process) {
    bandwidth::LineSplitter splitter; // the locale's encoding
    for (;;) {
        // False once the child has exited and its last output has been taken in,
        // or on a read error; until then it blocks while the child is silent.
        const bool more = process.waitForReadyRead(-1);
        const QByteArray bytes = process.readAll();
        // While the program goes down, Qt's globals are being destroyed: touch
        // nothing of Qt's any more and let the process exit take this thread.
        if (bandwidth::shutdown_guard::application_is_ending())
            bandwidth::shutdown_guard::park_forever();
        emit_lines(splitter.feed(bytes));
        if (!more)
            break;
    }
    if (process.error() == QProcess::ReadError) {
        fail(process.errorString());
        return false;
    }
    emit_lines(splitter.finish());
    return true;
}

void BandwidthProcThread::emit_lines(const QStringList& lines) {
    if (lines.isEmpty())
        return;
    const int slots_taken = std::min(int(lines.size()), max_lines_in_flight);
    while (!delivery_slots.tryAcquire(slots_taken, 100)) {
        if (bandwidth::shutdown_guard::application_is_ending())
            bandwidth::shutdown_guard::park_forever();
    }
    for (const QString& line : lines)
        emit log_line(line);
    // Queued behind the lines just emitted, on the thread that receives them:
    // it runs once they have all been taken in.
    QMetaObject::invokeMethod(
        this, [this, slots_taken] { delivery_slots.release(slots_taken); }, Qt::QueuedConnection);
}

void BandwidthProcThread::fail(const QString& error_text) {
    emit log_line(QStringLiteral("[runner error] %1").arg(error_text));
    emit finished(no_status);
}
