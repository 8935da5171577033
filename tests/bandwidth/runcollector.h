// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "bandwidth/bandwidthprocthread.h"

#include <QObject>
#include <QStringList>
#include <QtTest>

#include <optional>

// Runs one BandwidthProcThread and gathers what it reports, on the test's
// thread (queued, like the window), so the test can read it without locks.
class RunCollector : public QObject {
    Q_OBJECT

public:
    QStringList lines;
    std::optional<int> status;
    int signal_number = 0; // from ended_by_signal; 0: not ended by a signal
    int finished_count = 0;
    bool line_after_finished = false;

    void start(BandwidthProcThread& runner) {
        connect(&runner, &BandwidthProcThread::log_line, this, &RunCollector::on_line,
                Qt::QueuedConnection);
        connect(&runner, &BandwidthProcThread::ended_by_signal, this,
                &RunCollector::on_ended_by_signal, Qt::QueuedConnection);
        connect(&runner, QOverload<int>::of(&BandwidthProcThread::finished), this,
                &RunCollector::on_finished, Qt::QueuedConnection);
        runner.start();
    }

    // Waits, with the event loop running as the runner needs, for run() to end
    // and its last signal to arrive here.
    bool wait_done(BandwidthProcThread& runner, int timeout_ms = 20000) {
        return QTest::qWaitFor([&] { return status.has_value() && runner.isFinished(); },
                               timeout_ms);
    }

public slots:
    void on_line(const QString& line) {
        line_after_finished = line_after_finished || status.has_value();
        lines.append(line);
    }
    void on_ended_by_signal(int number) { signal_number = number; }
    void on_finished(int exit_status) {
        status = exit_status;
        ++finished_count;
    }
};
