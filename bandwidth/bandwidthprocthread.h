// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProcessEnvironment>
#include <QSemaphore>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <mutex>
#include <optional>

class ChildOutput;

// Runs one child program on its own thread and streams its output, standard
// error merged in, as lines: each line is handed over as soon as its end has
// been read, cut and with its control characters made visible as
// bandwidth::LineSplitter does, so no line of any length is ever held whole. A
// runner runs once; the object must outlive its run().
//
// What the runner reports (its lines, then how the child ended) crosses to
// the thread this object lives in as batches: each read's lines join one
// list, and one queued call per batch emits them there, in order, as
// log_line, then ended_by_signal and finished. One event per line would cost
// a wake-up of the receiving thread per line, which for a flood of short
// lines costs more than showing them. All signals are therefore emitted on
// the receiving thread, so a direct connection is safe there.
//
// A child can write far faster than a text view can show, so at most
// max_lines_in_flight lines are on their way at a time, fewer when they are
// long (a line costs one slot for each characters_per_slot characters it
// starts): beyond that the runner stops reading until the receiver catches up,
// and a flooding child waits on its full pipe instead of the tool's memory
// filling up. The receiver's thread (the one this object lives in) must
// therefore keep its event loop running. The receiver takes in, in one go,
// the lines that are on their way when it starts, so the bound is also what
// keeps its event loop from being held up for long: 8192 short lines took it
// up to 50 ms on a loaded machine (16384, up to 100 ms).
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
    // Emitted on the runner's thread when a batch starts; queued to the
    // receiving thread, which then emits what has been handed over.
    void reports_waiting(QPrivateSignal);

protected:
    void run() override;

private:
    static constexpr int max_lines_in_flight = 8192;
    // A tester's line is a hundred characters or so; one of control bytes cut
    // at 4096 bytes is 16384 after escaping, and 16384 of those would be half
    // a gigabyte on their way.
    static constexpr int characters_per_slot = 256;

    // Reads until the output ends. False when reading failed.
    bool stream_output(ChildOutput& output);
    // On the runner's thread: hands lines, and at the end how the child
    // ended, to the receiving thread.
    void hand_over(const QStringList& lines, std::optional<int> signal_number = std::nullopt,
                   std::optional<int> status = std::nullopt);
    // On the receiving thread: emits what has been handed over.
    void deliver();
    void fail(const QString& error_text);

    const QStringList args;
    const std::optional<QString> cwd;
    const std::optional<QProcessEnvironment> env;
    QSemaphore delivery_slots;
    // Handed over by the runner's thread, not yet emitted.
    struct Reports {
        QStringList lines;
        int delivery_slots_held = 0;
        std::optional<int> signal_number;
        std::optional<int> status;
        bool call_posted = false;
    };
    // A standard mutex, which ThreadSanitizer sees, unlike a QMutex of a
    // Qt built without it.
    std::mutex reports_mutex;
    Reports reports;
    // Set by the ending thread as the last thing it does with this object; the
    // destructor reads it (see there).
    std::atomic<bool> thread_done{false};
};
