// SPDX-License-Identifier: GPL-3.0-or-later
// A real window in a process of its own, for the tests that depend on where the
// program file lies or on how the process ends. Copied to a folder of the
// test's choosing, it runs:
//
//   bandwidth_probe                      reads commands, one per line, on stdin:
//       find      prints "found: PATH" or "found: none" (the tester search)
//       launch    starts a write test (endpoint 0x01 of 0x04b4:0x000c) and prints
//                 "straight: ..." (the log view right after the call) and
//                 "after tick: ..." (after the feed's next tick), lines joined by "|"
//       run       shows the window, starts a write test, and once the tester has
//                 ended and the feed has shown all it queued prints
//                 "longest stall ms: N" (the longest time the event loop could
//                 not run a 10 ms timer), "memory growth kB: N" (how far the
//                 process's peak resident memory rose during the run), and
//                 "shown: ..." (the log view, lines joined by "|")
//   bandwidth_probe close-while-running
//                 starts a write test, closes the window as soon as the tester's
//                 first line is shown and returns the event loop's code.
#include "app/usbtestapp.h"
#include "bandwidth/bandwidthprocthread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#ifdef Q_OS_WIN
#include <qt_windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#endif

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

QString shown(const USBTestApp& window) {
    return window.log_output->toPlainText().replace(QLatin1Char('\n'), QLatin1Char('|'));
}

void print(const QString& text) {
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

// The process's peak resident memory so far, in kB (VmHWM; on Windows the
// peak working set), or -1.
long long peak_memory_kb() {
#ifdef Q_OS_WIN
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    return static_cast<long long>(counters.PeakWorkingSetSize / 1024);
#endif
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void start_write_test(USBTestApp& window) {
    window._run_cpp_tester("write", 0x01, 0x04b4, 0x000c);
}

int close_while_running(QApplication& app, USBTestApp& window) {
    window.show();
    window.log_output->clear();
    start_write_test(window);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &window, [&window, &poll] {
        if (window.log_output->document()->isEmpty())
            return;
        poll.stop();
        print(QStringLiteral("running: ") + window.log_output->document()->firstBlock().text());
        window.close();
    });
    poll.start(10);
    return app.exec();
}

void run_to_the_end(USBTestApp& window) {
    window.show();
    window.log_output->clear();
    window._bw_log_buf.clear();
    QCoreApplication::processEvents();
    const long long peak_before = peak_memory_kb();

    qint64 longest_stall = 0;
    QElapsedTimer since_last;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout,
                     [&] { longest_stall = std::max(longest_stall, since_last.restart()); });
    since_last.start();
    heartbeat.start(10);

    start_write_test(window);
    const QPointer<BandwidthProcThread> runner = window._bw_thread;
    QEventLoop loop;
    int ticks_after_runner = 0;
    QObject::connect(window._bw_log_timer, &QTimer::timeout, &loop, [&] {
        if (runner.isNull() && ++ticks_after_runner == 2)
            loop.quit();
    });
    loop.exec();
    longest_stall = std::max(longest_stall, since_last.elapsed());

    print(QStringLiteral("longest stall ms: %1").arg(longest_stall));
    // Unknown rather than a growth of 0 where the peak cannot be read.
    const long long peak_after = peak_memory_kb();
    print(QStringLiteral("memory growth kB: %1")
              .arg(peak_before < 0 || peak_after < 0 ? QStringLiteral("unknown")
                                                     : QString::number(peak_after - peak_before)));
    print(QStringLiteral("shown: ") + shown(window));
}

void serve_commands(USBTestApp& window) {
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "find") {
            print(QStringLiteral("found: ") +
                  window._find_cpp_tester_exe().value_or(QStringLiteral("none")));
        } else if (command == "launch") {
            window.log_output->clear();
            window._bw_log_buf.clear();
            start_write_test(window);
            print(QStringLiteral("straight: ") + shown(window));
            QEventLoop one_tick;
            QObject::connect(window._bw_log_timer, &QTimer::timeout, &one_tick, &QEventLoop::quit);
            one_tick.exec();
            print(QStringLiteral("after tick: ") + shown(window));
        } else if (command == "run") {
            run_to_the_end(window);
        } else {
            print(QStringLiteral("unknown command"));
        }
    }
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    USBTestApp window;
    if (argc > 1 && std::string(argv[1]) == "close-while-running")
        return close_while_running(app, window);
    serve_commands(window);
    return 0;
}
