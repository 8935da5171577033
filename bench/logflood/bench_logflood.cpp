// SPDX-License-Identifier: GPL-3.0-or-later
// The bandwidth log feed under a flood: a child prints numbered lines as fast
// as it can and the window carries them through the runner and the 50 ms
// batched feed. Printed:
//   - whether every line arrived, in order (each line is checked);
//   - the time until the last line is in, against the child's own run time
//     with its output going to /dev/null;
//   - the longest time the GUI thread's event loop stayed blocked (the largest
//     gap between the beats of a 1 ms timer);
//   - peak memory (getrusage);
// and, for comparison, a bare QTextEdit given the same text by its own append:
// in the same pieces as the feed appended, and in one piece.
//
//   QT_QPA_PLATFORM=offscreen bench_logflood [FEED_LINES [VIEW_LINES]]
//
// FEED_LINES (default 1,000,000) go through the runner and the feed up to the
// feed's buffer, whose ticks are checked and emptied there instead of being
// shown: Qt 5.15's QTextEdit stops responding once it holds about 390,000 lines
// (a bare one too, appended in one piece or in pieces), so a million lines can
// never be in the log view. VIEW_LINES (default 300,000) go all the way into
// the log view, and are compared with the bare QTextEdit.
//
// Each measurement runs in a process of its own (this program, started again
// with --feed, --view, --bare or --bare-single), so each peak memory figure is
// its own.
#include "app/usbtestapp.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextStream>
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

// Runner and feed without the view: each tick's lines are checked in the
// feed's buffer and the buffer emptied, where the flush would show them.
int run_feed(long lines) {
    FloodedWindow flooded;
    if (!flooded.set_up(lines))
        return 1;
    USBTestApp& window = *flooded.window;
    QObject::disconnect(window._bw_log_timer, &QTimer::timeout, &window,
                        &USBTestApp::_flush_bw_log_buf);
    long in_order = 0;
    long received = 0;
    long ticks_with_lines = 0;
    Heartbeat heartbeat;
    const qint64 done_ms = flooded.run_until(
        [&] { return received >= lines; }, heartbeat,
        [&](const std::function<void()>& check) {
            QObject::connect(window._bw_log_timer, &QTimer::timeout, &window, [&, check] {
                if (window._bw_log_buf.isEmpty())
                    return;
                ++ticks_with_lines;
                for (const QString& line : window._bw_log_buf) {
                    ++received;
                    if (in_order + 1 == received && line == line_text(received))
                        ++in_order;
                }
                window._bw_log_buf.clear();
                check();
            });
        });
    print_figure("feed_ms", double(done_ms));
    print_figure("feed_blocked_ms", double(heartbeat.longest_gap_ms));
    print_figure("feed_ticks", double(ticks_with_lines));
    print_figure("feed_complete", in_order == lines && received == lines ? 1 : 0);
    print_figure("feed_lines_in_order", double(in_order));
    print_figure("feed_peak_rss_kb", double(peak_rss_kb()));
    return 0;
}

// The whole way into the log view; the sizes of the appends go to
// `batch_file` for the bare comparison.
int run_view(long lines, const QString& batch_file) {
    FloodedWindow flooded;
    if (!flooded.set_up(lines))
        return 1;
    QTextDocument* document = flooded.window->log_output->document();
    const QString last_line = line_text(lines);
    std::vector<int> batches;
    int blocks_before = 0;
    Heartbeat heartbeat;
    const qint64 done_ms = flooded.run_until(
        [&] { return document->lastBlock().text() == last_line; }, heartbeat,
        [&](const std::function<void()>& check) {
            QObject::connect(document, &QTextDocument::contentsChanged, document, [&, check] {
                const int blocks = document->isEmpty() ? 0 : document->blockCount();
                batches.push_back(blocks - blocks_before);
                blocks_before = blocks;
                check();
            });
        });

    long in_order = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.text() != line_text(in_order + 1))
            break;
        ++in_order;
    }
    QFile out(batch_file);
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    QTextStream stream(&out);
    for (int batch : batches)
        stream << batch << '\n';

    print_figure("view_ms", double(done_ms));
    print_figure("view_blocked_ms", double(heartbeat.longest_gap_ms));
    print_figure("view_appends", double(batches.size()));
    print_figure("view_complete", in_order == lines && document->blockCount() == lines ? 1 : 0);
    print_figure("view_lines_in_order", double(in_order));
    print_figure("view_peak_rss_kb", double(peak_rss_kb()));
    return 0;
}

// The same text given to a bare QTextEdit by its own append: in the feed's
// pieces or at once, the event loop running after each append.
int run_bare(long lines, const QString& batch_file, bool one_piece) {
    std::vector<int> batches;
    if (one_piece) {
        batches.push_back(int(lines));
    } else {
        QFile in(batch_file);
        if (!in.open(QIODevice::ReadOnly))
            return 1;
        QTextStream stream(&in);
        while (!stream.atEnd()) {
            const QString line = stream.readLine();
            if (!line.isEmpty())
                batches.push_back(line.toInt());
        }
    }
    std::vector<QString> texts;
    long next = 1;
    for (int batch : batches) {
        QStringList piece;
        for (int i = 0; i < batch; ++i)
            piece << line_text(next++);
        texts.push_back(piece.join(QLatin1Char('\n')));
    }

    QTextEdit view;
    view.setReadOnly(true);
    view.resize(760, 400);
    view.show();
    QCoreApplication::processEvents();

    Heartbeat heartbeat;
    QElapsedTimer clock;
    clock.start();
    for (const QString& text : texts) {
        view.append(text);
        QCoreApplication::processEvents();
    }
    const qint64 total_ms = clock.elapsed();
    heartbeat.stop();
    const QString prefix = one_piece ? QStringLiteral("bare_single") : QStringLiteral("bare");
    print_figure(prefix + "_ms", double(total_ms));
    print_figure(prefix + "_blocked_ms", double(heartbeat.longest_gap_ms));
    print_figure(prefix + "_peak_rss_kb", double(peak_rss_kb()));
    return view.document()->blockCount() == lines ? 0 : 1;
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

int drive(long feed_lines, long view_lines) {
    QTemporaryDir work;
    const QString batch_file = work.filePath(QStringLiteral("batches"));
    QMap<QString, double> f;
    const double feed_child_ms = child_run_ms(feed_lines);
    const double view_child_ms = child_run_ms(view_lines);
    if (!run_phase({"--feed", QString::number(feed_lines)}, f) ||
        !run_phase({"--view", QString::number(view_lines), batch_file}, f) ||
        !run_phase({"--bare", QString::number(view_lines), batch_file}, f) ||
        !run_phase({"--bare-single", QString::number(view_lines)}, f))
        return 1;

    std::printf("runner and feed, %ld lines (checked in the feed's buffer at each tick)\n",
                feed_lines);
    std::printf("  every line arrived, in order:     %s\n", f["feed_complete"] > 0 ? "yes" : "NO");
    std::printf("  child alone, output to /dev/null: %9.1f ms (best of 3)\n", feed_child_ms);
    std::printf("  last line in the feed after:      %9.1f ms = %.1f x the child alone\n",
                f["feed_ms"], f["feed_ms"] / feed_child_ms);
    std::printf("  ticks that carried lines:         %9.0f\n", f["feed_ticks"]);
    std::printf("  longest event-loop block:         %9.0f ms\n", f["feed_blocked_ms"]);
    std::printf("  peak memory:                      %9.1f MB\n", f["feed_peak_rss_kb"] / 1024);
    std::printf("into the log view, %ld lines\n", view_lines);
    std::printf("  every line arrived, in order:     %s\n", f["view_complete"] > 0 ? "yes" : "NO");
    std::printf("  child alone, output to /dev/null: %9.1f ms (best of 3)\n", view_child_ms);
    std::printf("  last line in the log view after:  %9.1f ms = %.1f x the child alone\n",
                f["view_ms"], f["view_ms"] / view_child_ms);
    std::printf("  appends to the log view:          %9.0f\n", f["view_appends"]);
    std::printf("  longest event-loop block:         %9.0f ms\n", f["view_blocked_ms"]);
    std::printf("  peak memory:                      %9.1f MB\n", f["view_peak_rss_kb"] / 1024);
    std::printf("bare QTextEdit, the same %ld lines by its own append\n", view_lines);
    std::printf(
        "  in the feed's pieces:             %9.1f ms, longest block %.0f ms, peak %.1f MB\n",
        f["bare_ms"], f["bare_blocked_ms"], f["bare_peak_rss_kb"] / 1024);
    std::printf(
        "  in one piece:                     %9.1f ms, longest block %.0f ms, peak %.1f MB\n",
        f["bare_single_ms"], f["bare_single_blocked_ms"], f["bare_single_peak_rss_kb"] / 1024);
    std::printf("  log view / bare, same pieces:     %9.2f\n", f["view_ms"] / f["bare_ms"]);
    std::printf("  log view / bare, one piece:       %9.2f\n", f["view_ms"] / f["bare_single_ms"]);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == QLatin1String("--feed") && args.size() == 2)
        return run_feed(args[1].toLong());
    if (mode == QLatin1String("--view") && args.size() == 3)
        return run_view(args[1].toLong(), args[2]);
    if (mode == QLatin1String("--bare") && args.size() == 3)
        return run_bare(args[1].toLong(), args[2], false);
    if (mode == QLatin1String("--bare-single") && args.size() == 2)
        return run_bare(args[1].toLong(), QString(), true);
    const long feed_lines = args.size() > 0 ? args[0].toLong() : 1000000;
    const long view_lines = args.size() > 1 ? args[1].toLong() : 300000;
    return drive(feed_lines, view_lines);
}
