// SPDX-License-Identifier: GPL-3.0-or-later
#include "bandwidth/bandwidthprocthread.h"

#include "bandwidth/childoutput.h"
#include "bandwidth/linesplitter.h"
#include "bandwidth/shutdownguard.h"

#include <QProcess>

#include <algorithm>
#include <utility>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

BandwidthProcThread::BandwidthProcThread(QStringList args_, std::optional<QString> cwd_,
                                         std::optional<QProcessEnvironment> env_)
    : QThread(nullptr), args(std::move(args_)), cwd(std::move(cwd_)), env(std::move(env_)),
      delivery_slots(max_lines_in_flight) {
    bandwidth::shutdown_guard::arm();
    // Connected once, here: the call crosses threads as a signal, rather than
    // as a functor allocated on the runner's thread for every batch.
    connect(this, &BandwidthProcThread::reports_waiting, this, &BandwidthProcThread::deliver,
            Qt::QueuedConnection);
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
    ChildOutput output(process);
    if (cwd)
        process.setWorkingDirectory(*cwd);
    if (env)
        process.setProcessEnvironment(*env);
#ifdef Q_OS_WIN
    // A console tester must not flash a console window: start it hidden, with no
    // console of its own and detached from ours. QProcess has already filled in
    // the start-up record; the show state and the output pipe are added.
    process.setCreateProcessArgumentsModifier([&output](QProcess::CreateProcessArguments* call) {
        call->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
        call->startupInfo->wShowWindow = SW_HIDE;
        call->flags |= CREATE_NO_WINDOW | DETACHED_PROCESS;
        output.redirect(call);
    });
#endif

    if (args.isEmpty()) {
        fail(QStringLiteral("No program to start"));
        return;
    }
    if (!output.setup_error().isEmpty()) {
        fail(output.setup_error());
        return;
    }
    // Standard input stays ours: only the output is piped.
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(args.first(), args.mid(1), QIODevice::ReadOnly);
    const bool started = process.waitForStarted(-1);
    output.child_started();
    if (!started) {
        fail(process.errorString());
        return;
    }
    if (!stream_output(output))
        return;
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(-1)) {
        fail(process.errorString());
        return;
    }
#ifdef Q_OS_WIN
    hand_over({}, std::nullopt, process.exitCode());
#else
    // A child killed by a signal reports the signal's number as its code; make
    // it negative so it cannot pass for an exit status.
    const bool by_signal = process.exitStatus() == QProcess::CrashExit;
    const int status = by_signal ? -process.exitCode() : process.exitCode();
    hand_over({}, by_signal ? std::optional<int>(process.exitCode()) : std::nullopt, status);
#endif
}

bool BandwidthProcThread::stream_output(ChildOutput& output) {
    bandwidth::LineSplitter splitter; // the locale's encoding
    QByteArray bytes;
    for (;;) {
        const ChildOutput::Read read = output.read(bytes);
        // While the program goes down, Qt's globals are being destroyed: each
        // touch of Qt's shared state (decoding, emitting) is a section that
        // either holds that off or parks this thread for the process exit.
        QStringList lines;
        {
            const bandwidth::shutdown_guard::QtSection section;
            lines = splitter.feed(bytes);
        }
        hand_over(lines);
        if (read == ChildOutput::Read::failed) {
            fail(output.read_error());
            return false;
        }
        if (read == ChildOutput::Read::ended)
            break;
    }
    QStringList last_lines;
    {
        const bandwidth::shutdown_guard::QtSection section;
        last_lines = splitter.finish();
    }
    hand_over(last_lines);
    return true;
}

void BandwidthProcThread::hand_over(const QStringList& lines, std::optional<int> signal_number,
                                    std::optional<int> status) {
    if (lines.isEmpty() && !status)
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
    bool post = false;
    {
        const std::lock_guard<std::mutex> locker(reports_mutex);
        reports.lines.append(lines);
        reports.delivery_slots_held += slots_taken;
        if (signal_number)
            reports.signal_number = signal_number;
        if (status)
            reports.status = status;
        post = !reports.call_posted;
        reports.call_posted = true;
    }
    if (post)
        emit reports_waiting(QPrivateSignal());
}

void BandwidthProcThread::deliver() {
    Reports batch;
    {
        const std::lock_guard<std::mutex> locker(reports_mutex);
        batch = std::move(reports);
        reports = Reports{};
    }
    for (const QString& line : std::as_const(batch.lines))
        emit log_line(line);
    delivery_slots.release(batch.delivery_slots_held);
    if (batch.signal_number)
        emit ended_by_signal(*batch.signal_number);
    if (batch.status)
        emit finished(*batch.status);
}

void BandwidthProcThread::fail(const QString& error_text) {
    hand_over({QStringLiteral("[runner error] %1").arg(error_text)}, std::nullopt, no_status);
}
