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
//
// Each count runs in a process of its own (this program, started again with
// --view), so each peak memory figure is its own.
#include "app/usbtestapp.h"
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

    bool set_up(long lines) {
        qputenv("LOGFLOOD_LINES", QByteArray::number(qlonglong(lines)));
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

// What the view must hold after a run of `lines` lines: what the run's budget
// lets through, in order (all of them when they fit; else the first lines,
// the line with the count left out, and the last lines).
QStringList expected_view(long lines) {
    bandwidth::OutputBudget budget;
    QStringList expected;
    for (long i = 1; i <= lines; ++i) {
        QString line = line_text(i);
        if (budget.admit(line))
            expected << line;
    }
    return expected + budget.end_run();
}

// The whole way into the log view.
int run_view(long lines) {
    FloodedWindow flooded;
    if (!flooded.set_up(lines))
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
    print_figure("view_as_expected", shown == expected_view(lines) ? 1 : 0);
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

double child_run_ms(long lines) {
    double best = -1;
    for (int run = 0; run < 3; ++run) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOGFLOOD_LINES"), QString::number(lines));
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

int drive(const std::vector<long>& counts) {
    std::printf("%10s %10s %12s %10s %10s %8s %10s %s\n", "lines", "child ms", "settled ms",
                "x child", "worst ms", "peak MB", "shown", "as a user needs");
    for (long lines : counts) {
        QMap<QString, double> f;
        const double child_ms = child_run_ms(lines);
        if (!run_phase({"--view", QString::number(lines)}, f))
            return 1;
        std::printf("%10ld %10.1f %12.0f %10.1f %10.0f %8.1f %10.0f %s\n", lines, child_ms,
                    f["view_ms"], f["view_ms"] / child_ms, f["view_blocked_ms"],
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
    if (args.value(0) == QLatin1String("--view") && args.size() == 2)
        return run_view(args[1].toLong());
    std::vector<long> counts;
    for (const QString& arg : args)
        counts.push_back(arg.toLong());
    if (counts.empty())
        counts = {100000, 1000000, 10000000};
    return drive(counts);
}
