// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the benchmarks against the emulator share: running a program to its end
// as a child, with the CPU it and this process (the emulator) spent meanwhile.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace benchsupport {

// User and system time so far of `who` (RUSAGE_SELF, or RUSAGE_CHILDREN: the
// reaped children).
inline double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct ChildRun {
    QByteArray last_line; // of its output: the summary
    double child_cpu = 0; // its own user and system seconds
    double self_cpu = 0;  // this process's, meanwhile
};

// Runs `program` to its end, which is expected `seconds` after its start; a
// figure from a program that failed would mislead, so a failure ends the
// benchmark with what the program said.
inline ChildRun run_child(const QString& program, const QStringList& arguments, double seconds) {
    QProcess process;
    const double child_before = cpu_seconds(RUSAGE_CHILDREN);
    const double self_before = cpu_seconds(RUSAGE_SELF);
    process.start(program, arguments);
    if (!process.waitForFinished(int(seconds * 1000) + 30000) ||
        process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s %s failed:\n%s%s\n", qPrintable(program),
                     qPrintable(arguments.join(' ')), process.readAllStandardOutput().constData(),
                     process.readAllStandardError().constData());
        std::exit(1);
    }
    ChildRun run;
    run.child_cpu = cpu_seconds(RUSAGE_CHILDREN) - child_before;
    run.self_cpu = cpu_seconds(RUSAGE_SELF) - self_before;
    run.last_line = process.readAllStandardOutput().trimmed().split('\n').last();
    return run;
}

} // namespace benchsupport
