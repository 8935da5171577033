// SPDX-License-Identifier: GPL-3.0-or-later
// The window under testers that print more than it can show: floods of
// numbered lines, a trickle after a burst, a burst whose last words are
// followed by silence, and long lines of control bytes. Each goes through the
// runner, the run's budget and the 50 ms batched feed into the log view of a
// shown window. For each case, printed:
//   - the time until the log view has settled (the tester ended, nothing
//     queued or held), counted from the first line's arrival in the window;
//   - the longest time the GUI thread's event loop stayed blocked (the largest
//     gap between the beats of a 1 ms timer);
//   - for each line shown, the time from its arrival in the window to its
//     showing: median and worst over all shown lines, and worst over the lines
//     after the burst (the trickle, the last words), which must not wait;
//   - peak memory (getrusage) and the characters the view holds;
//   - whether the view reads as it must: numbered lines in order, each gap
//     counted by its marker, up to the tester's last line.
//
//   QT_QPA_PLATFORM=offscreen bench_logflood [CASE...]   (default: all)
//
// Each case runs in a process of its own (this program, started again with
// --case), so each peak memory figure is its own.
#include "app/usbtestapp.h"
#include "bandwidth/bandwidthprocthread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

struct Case {
    const char* name;
    const char* shape;      // the flood child's LOGFLOOD_CASE
    long lines;             // its LOGFLOOD_LINES
    long total;             // numbered lines it prints
    long after_from;        // the first line after its burst; 0: none
    long trickle_ms = 1000; // a trickle's lines, this far apart
};

const std::array<Case, 8> cases{{
    {"flood-100k", "flood", 100000, 100000, 0},
    {"flood-1M", "flood", 1000000, 1000000, 0},
    {"flood-10M", "flood", 10000000, 10000000, 0},
    {"trickle", "trickle", 15000, 15006, 15001},
    // Half a second apart: never the pause that releases held lines.
    {"trickle-500ms", "trickle", 15000, 15006, 15001, 500},
    {"hang", "hang", 10500, 10501, 10501},
    {"flood-hang", "hang", 1000000, 1000001, 1000001},
    {"controls", "controls", 12000, 12000, 0},
}};

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The number of a line "line N ...", or 0.
long line_number(const QString& text) {
    if (!text.startsWith(QLatin1String("line ")))
        return 0;
    const auto end = text.indexOf(QLatin1Char(' '), 5);
    return text.mid(5, end < 0 ? -1 : end - 5).toLong();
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

// When each recent line arrived in the window, written as the runner emits
// the line (on the GUI thread, as the window takes it in) and read as the
// line shows. A direct connection costs the GUI thread no event of its own,
// where a queued call per line would double its events in a flood. Lines
// are shown at most a backlog and a held tail after they arrive, far fewer
// than the slots here, so a bounded ring serves a flood of millions. A slot
// holds the line's number and its time in microseconds in one word, so that
// a reader never pairs one line's number with another's time.
class Arrivals {
public:
    void record(long number, qint64 ns) {
        const auto us = quint64(ns / 1000) & kTimeMask;
        slots_[slot(number)].store(quint64(number) << kTimeBits | us, std::memory_order_relaxed);
    }
    // -1 when the line's slot has been taken by a later line.
    qint64 at(long number) const {
        const quint64 word = slots_[slot(number)].load(std::memory_order_relaxed);
        return long(word >> kTimeBits) == number ? qint64(word & kTimeMask) * 1000 : -1;
    }

private:
    static constexpr int kTimeBits = 36; // 19 hours in microseconds
    static constexpr quint64 kTimeMask = (quint64{1} << kTimeBits) - 1;
    static std::size_t slot(long number) { return std::size_t(number) & (kSlots - 1); }
    static constexpr std::size_t kSlots = std::size_t{1} << 18;
    std::vector<std::atomic<quint64>> slots_ = std::vector<std::atomic<quint64>>(kSlots);
};

void print_figure(const char* key, double value) {
    std::printf("%s=%.3f\n", key, value);
    std::fflush(stdout);
}

// Numbered lines in order, each gap counted by the marker at it, up to the
// last line.
bool view_reads_right(QTextDocument* document, long total) {
    static const QRegularExpression marker(
        QStringLiteral("^\u2026 (\\d+) lines? left out( so far)? \u2026$"));
    long expected = 1;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        if (const auto match = marker.match(text); match.hasMatch()) {
            expected += match.captured(1).toLong();
        } else if (line_number(text) == expected) {
            ++expected;
        } else {
            return false;
        }
    }
    return expected == total + 1;
}

double percentile(std::vector<double>& values, double share) {
    if (values.empty())
        return -1;
    const auto at = std::size_t(share * double(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
    return values[at];
}

int run_case(const Case& c) {
    qputenv("LOGFLOOD_CASE", c.shape);
    qputenv("LOGFLOOD_LINES", QByteArray::number(qlonglong(c.lines)));
    qputenv("LOGFLOOD_TRICKLE_MS", QByteArray::number(qlonglong(c.trickle_ms)));
    qputenv("LOGFLOOD_START_MS", "300");
    qputenv("LOGFLOOD_SILENCE_MS", "3000");
    USBTestApp window;
    if (!window._find_cpp_tester_exe())
        return 1;
    window.show();
    QCoreApplication::processEvents();
    window.log_output->clear();
    QTextDocument* document = window.log_output->document();

    Heartbeat heartbeat;
    QElapsedTimer clock;
    clock.start();
    window._run_cpp_tester(QStringLiteral("write"), 0x01, 0x04b4, 0x000c);
    const QPointer<BandwidthProcThread> runner = window._bw_thread;
    if (!runner)
        return 1;

    Arrivals arrivals;
    std::atomic<qint64> first_arrival_ns{-1};
    // Made after the window's own connection: runs right after the window has
    // taken the line in.
    QObject::connect(
        runner, &BandwidthProcThread::log_line, runner,
        [&](const QString& line) {
            const qint64 now = clock.nsecsElapsed();
            qint64 unset = -1;
            first_arrival_ns.compare_exchange_strong(unset, now);
            arrivals.record(line_number(line), now);
        },
        Qt::DirectConnection);

    std::vector<double> waits_ms;
    std::vector<double> after_waits_ms;
    long last_shown = 0;
    long untimed = 0;
    // A change is noted as it is made and timed once it has been laid out
    // (contentsChanged comes after the layout).
    int changed_from = -1;
    int changed_to = -1;
    QObject::connect(document, &QTextDocument::contentsChange, document,
                     [&](int position, int, int added) {
                         if (added > 0) {
                             changed_from = position;
                             changed_to = position + added;
                         }
                     });
    QObject::connect(document, &QTextDocument::contentsChanged, document, [&] {
        if (changed_from < 0)
            return;
        const qint64 now = clock.nsecsElapsed();
        for (QTextBlock block = document->findBlock(changed_from);
             block.isValid() && block.position() <= changed_to; block = block.next()) {
            const long number = line_number(block.text());
            if (number <= last_shown)
                continue;
            last_shown = number;
            const qint64 arrived = arrivals.at(number);
            if (arrived < 0) {
                ++untimed;
                continue;
            }
            const double wait = double(now - arrived) / 1e6;
            waits_ms.push_back(wait);
            if (c.after_from > 0 && number >= c.after_from)
                after_waits_ms.push_back(wait);
        }
        changed_from = -1;
    });

    QEventLoop loop;
    qint64 settled_ns = -1;
    QObject::connect(window._bw_log_timer, &QTimer::timeout, &loop, [&] {
        if (runner.isNull() && window._bw_log_buf.isEmpty() && !window._bw_budget.holding()) {
            settled_ns = clock.nsecsElapsed();
            loop.quit();
        }
    });
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    loop.exec();
    heartbeat.stop();

    const auto shown = waits_ms.size();
    print_figure("settled_ms", double(settled_ns - first_arrival_ns.load()) / 1e6);
    print_figure("blocked_ms", double(heartbeat.longest_gap_ms));
    print_figure("shown", double(shown));
    print_figure("untimed", double(untimed));
    print_figure("wait_median_ms", percentile(waits_ms, 0.5));
    print_figure("wait_worst_ms", percentile(waits_ms, 1.0));
    print_figure("after_worst_ms", percentile(after_waits_ms, 1.0));
    print_figure("view_chars", double(document->characterCount()));
    print_figure("view_right", view_reads_right(document, c.total) ? 1 : 0);
    print_figure("peak_rss_kb", double(peak_rss_kb()));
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

int drive(const QStringList& chosen) {
    std::printf("%-11s %9s %8s %8s %9s %9s %9s %8s %9s %s\n", "case", "settled", "block", "shown",
                "median", "worst", "after", "peak MB", "view kch", "reads right");
    for (const Case& c : cases) {
        if (!chosen.isEmpty() && !chosen.contains(QLatin1String(c.name)))
            continue;
        QMap<QString, double> f;
        if (!run_phase({"--case", QLatin1String(c.name)}, f))
            return 1;
        const QString after = f["after_worst_ms"] < 0
                                  ? QStringLiteral("-")
                                  : QString::number(f["after_worst_ms"], 'f', 0);
        std::printf("%-11s %9.0f %8.0f %8.0f %9.0f %9.0f %9s %8.1f %9.0f %s\n", c.name,
                    f["settled_ms"], f["blocked_ms"], f["shown"], f["wait_median_ms"],
                    f["wait_worst_ms"], qPrintable(after), f["peak_rss_kb"] / 1024,
                    f["view_chars"] / 1000, f["view_right"] > 0 ? "yes" : "NO");
        std::fflush(stdout);
    }
    std::printf(
        "settled: ms from the first line's arrival in the window until the tester has "
        "ended and nothing is queued or held; block: the longest event-loop block, ms; "
        "shown: lines shown; median, worst: ms from a line's arrival to its showing; after: "
        "the worst of that for the lines after the burst; view kch: thousands of "
        "characters in the view\n");
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.value(0) == QLatin1String("--case") && args.size() == 2) {
        for (const Case& c : cases) {
            if (args[1] == QLatin1String(c.name))
                return run_case(c);
        }
        return 1;
    }
    return drive(args);
}
