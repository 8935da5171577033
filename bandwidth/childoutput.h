// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

// A child's output, standard error merged in, read in pieces as it comes, so
// that a child writing faster than its reader waits on its full pipe.
//
// QProcess gives that on Unix. On Windows (Qt 5) its pipe reader reads ahead
// without a bound: it starts the next read from inside the completion of the
// last, so while a child writes without pause one wait for output never
// returns, and everything the child writes piles up in the reader's buffer (a
// flooding tester took a window past 2 GB under Wine). There the output goes
// through a pipe of our own, read with plain blocking reads.
class ChildOutput {
public:
    // Sets `process` up so that its output comes here; call before it starts,
    // and on Windows call redirect() from its CreateProcess modifier.
    explicit ChildOutput(QProcess& process);
    ~ChildOutput();
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;

    // Empty unless the output could not be set up; then, why.
    QString setup_error() const { return error; }

#ifdef Q_OS_WIN
    // From the process's CreateProcess modifier: the child writes to our pipe.
    void redirect(QProcess::CreateProcessArguments* call) const;
#endif
    // Once the child has started (or failed to): our copy of the pipe's write
    // end is closed, so that the output ends when the child's does.
    void child_started();

    enum class Read { more, ended, failed };
    // Blocks until the child writes or its output ends, and sets `bytes` to
    // what was read (possibly nothing). `failed` leaves why in read_error().
    Read read(QByteArray& bytes);
    QString read_error() const {
        return error;
    }

private:
    QProcess& process;
    QString error;
#ifdef Q_OS_WIN
    void* read_end = nullptr;
    void* write_end = nullptr;
#endif
};
