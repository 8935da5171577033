// SPDX-License-Identifier: GPL-3.0-or-later
// The window under a flood of tester output: a child prints numbered lines as
// fast as it can, and the window carries them through the runner and the 50 ms
// batched feed into the log view. For each line count, printed:
//   - the time until the log view has settled (the run's last line shown and
//     nothing left queued), against the child's own run time with its output
//     going to /dev/null;
//   - the longest time the GUI thread's event loop stayed blocked (the largest
//     gap between the beats of a 1 ms timer);
//   - peak memory (getrusage);
//   - the lines the view holds, and whether they are what a user must see: the
//     run's first lines, one line with the count of those left out, and its
//     last lines, each in order.
//
//   QT_QPA_PLATFORM=offscreen bench_logflood [LINES...]   (default 100000 1000000 10000000)
//   QT_QPA_PLATFORM=offscreen bench_logflood --long [BYTES...]   (default 1 MiB and 300 MiB)
//
// With --long, the child prints one line of BYTES bytes and then one numbered
// line: the same figures for a line far longer than the view is ever given.
//
// Each count runs in a process of its own (this program, started again with
// --view), so each peak memory figure is its own.
#include "app/usbtestapp.h"
#include "bandwidth/linesplitter.h"
#include "bandwidth/outputbudget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QString line_text(long number) {
    return QStringLiteral("line %1").arg(number);
}

// The largest gap between the beats of a 1 ms timer: how long the event loop
// could not run at a stretch.
class Heartbeat : public QObject {
public:
    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this,
                [this] { longest_gap_ms = std::max(longest_gap_ms, since_last_.restart()); });
        since_last_.start();
        timer_.start(1);
    }
    void stop() {
        longest_gap_ms = std::max(longest_gap_ms, since_last_.elapsed());
        timer_.stop();
    }
    qint64 longest_gap_ms = 0;

private:
    QTimer timer_;
    QElapsedTimer since_last_;
};

void print_figure(const QString& key, double value) {
    std::printf("%s=%.3f\n", qPrintable(key), value);
    std::fflush(stdout);
}

// A window whose tester is the flood child: the build puts a copy of it named
// pipegauge beside this program, where the window looks first.
struct FloodedWindow {
    std::unique_ptr<USBTestApp> window;

    bool set_up(long lines, qint64 long_line) {
        qputenv("LOGFLOOD_LINES", QByteArray::number(qlonglong(lines)));
        qputenv("LOGFLOOD_LONG_LINE", QByteArray::number(long_line));
        window = std::make_unique<USBTestApp>();
        if (!window->_find_cpp_tester_exe())
            return false;
        window->show();
        QCoreApplication::processEvents();
        window->log_output->clear();
        return true;
    }

    // Launches the tester and runs the event loop until `done` says so.
    qint64 run_until(const std::function<bool()>& done, Heartbeat& heartbeat,
                     const std::function<void(const std::function<void()>&)>& on_change) {
        QEventLoop loop;
        QElapsedTimer clock;
        qint64 done_ms = -1;
        on_change([&] {
            if (done_ms < 0 && done()) {
                done_ms = clock.elapsed();
                loop.quit();
            }
        });
        clock.start();
        window->_run_cpp_tester(QStringLiteral("write"), 0x01, 0x04b4, 0x000c);
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        loop.exec();
        heartbeat.stop();
        return done_ms;
    }
};

// The line of `bytes` "x" as the runner hands it on: cut, and saying so.
QString long_line_shown(qint64 bytes) {
    bandwidth::LineSplitter splitter;
    const QByteArray piece(1 << 16, 'x');
    for (qint64 left = bytes; left > 0; left -= piece.size())
        splitter.feed(piece.left(int(std::min<qint64>(left, piece.size()))));
    return splitter.feed("\n").value(0);
}

// What the view must hold after a run of `lines` lines (after one long line
// of `long_line` bytes, if any): what the run's budget lets through, in order
// (all of them when they fit; else the first lines, the line with the count
// left out, and the last lines).
QStringList expected_view(long lines, qint64 long_line) {
    bandwidth::OutputBudget budget;
    QStringList expected;
    if (long_line > 0) {
        const QString shown = long_line_shown(long_line);
        if (budget.admit(shown))
            expected << shown;
    }
    for (long i = 1; i <= lines; ++i) {
        QString line = line_text(i);
        if (budget.admit(line))
            expected << line;
    }
    return expected + budget.end_run();
}

// The whole way into the log view.
int run_view(long lines, qint64 long_line) {
    FloodedWindow flooded;
    if (!flooded.set_up(lines, long_line))
        return 1;
    USBTestApp& window = *flooded.window;
    QTextDocument* document = window.log_output->document();
    const QString last_line = line_text(lines);
    int appends = 0;
    Heartbeat heartbeat;
    const qint64 done_ms = flooded.run_until(
        [&] { return document->lastBlock().text() == last_line && window._bw_log_buf.isEmpty(); },
        heartbeat,
        [&](const std::function<void()>& check) {
            QObject::connect(document, &QTextDocument::contentsChanged, document, [&, check] {
                ++appends;
                check();
            });
        });

    QStringList shown;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        shown << block.text();
    print_figure("view_ms", double(done_ms));
    print_figure("view_blocked_ms", double(heartbeat.longest_gap_ms));
    print_figure("view_appends", double(appends));
    print_figure("view_lines", double(shown.size()));
    print_figure("view_as_expected", shown == expected_view(lines, long_line) ? 1 : 0);
    print_figure("view_peak_rss_kb", double(peak_rss_kb()));
    return 0;
}

// Runs this program again with `arguments` and collects its key=value figures.
bool run_phase(const QStringList& arguments, QMap<QString, double>& figures) {
    QProcess phase;
    phase.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    phase.start(QCoreApplication::applicationFilePath(), arguments);
    if (!phase.waitForFinished(-1) || phase.exitCode() != 0) {
        std::fprintf(stderr, "phase %s failed\n", qPrintable(arguments.join(' ')));
        return false;
    }
    for (const QByteArray& line : phase.readAllStandardOutput().split('\n')) {
        const auto eq = line.indexOf('=');
        if (eq > 0)
            figures.insert(QString::fromLatin1(line.left(eq)), line.mid(eq + 1).toDouble());
    }
    return true;
}

double child_run_ms(long lines, qint64 long_line) {
    double best = -1;
    for (int run = 0; run < 3; ++run) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOGFLOOD_LINES"), QString::number(lines));
        env.insert(QStringLiteral("LOGFLOOD_LONG_LINE"), QString::number(long_line));
        child.setProcessEnvironment(env);
        child.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        child.start(QStringLiteral(FLOOD_CHILD_PATH), QStringList());
        child.waitForFinished(-1);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

// One run per count: `counts` lines, or with `long_lines` one line of `counts`
// bytes and then one numbered line.
int drive(const std::vector<qint64>& counts, bool long_lines) {
    std::printf("%10s %10s %12s %10s %10s %8s %10s %s\n", long_lines ? "line bytes" : "lines",
                "child ms", "settled ms", "x child", "worst ms", "peak MB", "shown",
                "as a user needs");
    for (qint64 count : counts) {
        const long lines = long_lines ? 1 : long(count);
        const qint64 long_line = long_lines ? count : 0;
        QMap<QString, double> f;
        const double child_ms = child_run_ms(lines, long_line);
        if (!run_phase({"--view", QString::number(lines), QString::number(long_line)}, f))
            return 1;
        std::printf("%10lld %10.1f %12.0f %10.1f %10.0f %8.1f %10.0f %s\n", qlonglong(count),
                    child_ms, f["view_ms"], f["view_ms"] / child_ms, f["view_blocked_ms"],
                    f["view_peak_rss_kb"] / 1024, f["view_lines"],
                    f["view_as_expected"] > 0 ? "yes" : "NO");
        std::fflush(stdout);
    }
    std::printf("settled: the run's last line shown and nothing queued; worst: the longest "
                "event-loop block; shown: lines in the log view\n");
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.value(0) == QLatin1String("--view") && args.size() == 3)
        return run_view(args[1].toLong(), args[2].toLongLong());
    const bool long_lines = args.value(0) == QLatin1String("--long");
    std::vector<qint64> counts;
    for (const QString& arg : args.mid(long_lines ? 1 : 0))
        counts.push_back(arg.toLongLong());
    if (counts.empty() && long_lines)
        counts = {qint64(1) << 20, qint64(300) << 20};
    else if (counts.empty())
        counts = {100000, 1000000, 10000000};
    return drive(counts, long_lines);
}
