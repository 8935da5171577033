// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProcessEnvironment>
#include <QSemaphore>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <optional>

class QProcess;

// Runs one child program on its own thread and streams its output, standard
// error merged in, as lines: each line is emitted as soon as its end has been
// read, cut and with its control characters made visible as bandwidth::LineSplitter does,
// so no line of any length is ever held whole. A runner runs once; the object
// must outlive its run().
//
// A child can write far faster than a text view can show, and every emitted
// line waits as an event until the receiving thread takes it in. So at most
// max_lines_in_flight lines are on their way at a time, fewer when they are
// long (a line costs one slot for each characters_per_slot characters it
// starts): beyond that the runner stops reading until the receiver catches up,
// and a flooding child waits on its full pipe instead of the tool's memory
// filling up. The receiver's thread
// (the one this object lives in) must therefore keep its event loop running.
// The receiver takes in, in one go, the lines that are on their way when it
// starts, so the bound is also what keeps its event loop from being held up
// for long: 16384 short lines take it a few tens of milliseconds.
class BandwidthProcThread : public QThread {
    Q_OBJECT

public:
    // `args`: the program followed by its arguments, each reaching the child as
    // one argument (no shell). No `cwd` or `env`: the child inherits ours.
    explicit BandwidthProcThread(QStringList args, std::optional<QString> cwd = std::nullopt,
                                 std::optional<QProcessEnvironment> env = std::nullopt);
    // Waits until the thread has wholly ended, QThread::finished included.
    ~BandwidthProcThread() override;

    // The status finished() reports when the child could not be started or its
    // output could not be read.
    static constexpr int no_status = -1;

signals:
    // One output line without its line end, or the one "[runner error] ..." line.
    void log_line(const QString& line);
    // Emitted just before finished() when the child was ended by a signal
    // (where there are signals), so that SIGHUP, whose negated number is -1,
    // is not taken for a child that could not be run.
    void ended_by_signal(int signal_number);
    // The child's exit status; for a child ended by a signal, the negated signal
    // number; no_status when it could not be started or read. The last thing
    // run() does; not to be confused with QThread::finished().
    void finished(int status);
    // Emitted on the runner's thread after a batch of lines; queued to the
    // receiving thread, it gives the batch's delivery slots back once the lines
    // before it have been taken in.
    void lines_taken_in(int count, QPrivateSignal);

protected:
    void run() override;

private:
    static constexpr int max_lines_in_flight = 16384;
    // A tester's line is a hundred characters or so; one of control bytes cut
    // at 4096 bytes is 16384 after escaping, and 16384 of those would be half
    // a gigabyte on their way.
    static constexpr int characters_per_slot = 256;

    // Reads until the output ends. False when reading failed.
    bool stream_output(QProcess& process);
    void emit_lines(const QStringList& lines);
    void fail(const QString& error_text);

    const QStringList args;
    const std::optional<QString> cwd;
    const std::optional<QProcessEnvironment> env;
    QSemaphore delivery_slots;
    // Set by the ending thread as the last thing it does with this object; the
    // destructor reads it (see there).
    std::atomic<bool> thread_done{false};
};
