// SPDX-License-Identifier: GPL-3.0-or-later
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
    // Connected once, here: the call crosses threads as a signal whose
    // argument Qt copies, rather than as a functor allocated on the runner's
    // thread for every batch.
    connect(
        this, &BandwidthProcThread::lines_taken_in, this,
        [this](int count) { delivery_slots.release(count); }, Qt::QueuedConnection);
}

BandwidthProcThread::~BandwidthProcThread() {
    // Deleted on QThread::finished (deleteLater), this object would otherwise
    // lose its members while Qt still ends the thread and calls into it.
    wait();
    // Qt 5 reports a thread's end through its own futex-based locks, which
    // ThreadSanitizer cannot see; this acquire pairs with the release at the
    // thread's end so that the order wait() guarantees is visible to it too.
    static_cast<void>(thread_done.load(std::memory_order_acquire));
}

void BandwidthProcThread::run() {
    // Connected here, after every connection made before start(), so that it
    // runs last when Qt emits QThread::finished on this thread.
    connect(
        this, &QThread::finished, this,
        [this] { thread_done.store(true, std::memory_order_release); }, Qt::DirectConnection);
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
    const bandwidth::shutdown_guard::QtSection section;
#ifdef Q_OS_WIN
    const int status = process.exitCode();
#else
    // A child killed by a signal reports the signal's number as its code; make
    // it negative so it cannot pass for an exit status.
    const bool by_signal = process.exitStatus() == QProcess::CrashExit;
    const int status = by_signal ? -process.exitCode() : process.exitCode();
    if (by_signal)
        emit ended_by_signal(process.exitCode());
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
        // While the program goes down, Qt's globals are being destroyed: each
        // touch of Qt's shared state (decoding, emitting) is a section that
        // either holds that off or parks this thread for the process exit.
        QStringList lines;
        {
            const bandwidth::shutdown_guard::QtSection section;
            lines = splitter.feed(bytes);
        }
        emit_lines(lines);
        if (!more)
            break;
    }
    if (process.error() == QProcess::ReadError) {
        fail(process.errorString());
        return false;
    }
    QStringList last_lines;
    {
        const bandwidth::shutdown_guard::QtSection section;
        last_lines = splitter.finish();
    }
    emit_lines(last_lines);
    return true;
}

void BandwidthProcThread::emit_lines(const QStringList& lines) {
    if (lines.isEmpty())
        return;
    qint64 cost = 0;
    for (const QString& line : lines)
        cost += 1 + line.size() / characters_per_slot;
    const int slots_taken = int(std::min<qint64>(cost, max_lines_in_flight));
    while (!delivery_slots.tryAcquire(slots_taken, 100)) {
        if (bandwidth::shutdown_guard::application_is_ending())
            bandwidth::shutdown_guard::park_forever();
    }
    const bandwidth::shutdown_guard::QtSection section;
    for (const QString& line : lines)
        emit log_line(line);
    // Queued behind the lines just emitted, on the thread that receives them:
    // it runs once they have all been taken in.
    emit lines_taken_in(slots_taken, QPrivateSignal());
}

void BandwidthProcThread::fail(const QString& error_text) {
    const bandwidth::shutdown_guard::QtSection section;
    emit log_line(QStringLiteral("[runner error] %1").arg(error_text));
    emit finished(no_status);
}
