// The bandwidth log feed under a flood: a child prints LINES numbered lines
// (default 1,000,000) as fast as it can, and the window shows them through the
// runner and the 50 ms batched feed. Printed:
//   - whether every line arrived, in order (each line of the view is checked);
//   - the time until the last line is in the log view, against the child's own
//     run time with its output going to /dev/null;
//   - the longest time the GUI thread's event loop stayed blocked (the largest
//     gap between the beats of a 1 ms timer);
//   - peak memory (getrusage);
// and, for comparison, a bare QTextEdit given the same text by its own append:
// in the same pieces as the feed appended, and in one piece.
//
//   QT_QPA_PLATFORM=offscreen bench_logflood [LINES]
//
// Each measurement runs in a process of its own (this program, started again
// with --pipeline, --bare or --bare-single), so each peak memory figure is its
// own.
#include "usbtestapp.h"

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
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this,
                [this] { longest_gap_ms = std::max(longest_gap_ms, since_last.restart()); });
        since_last.start();
        timer.start(1);
    }
    void stop() {
        longest_gap_ms = std::max(longest_gap_ms, since_last.elapsed());
        timer.stop();
    }
    qint64 longest_gap_ms = 0;

private:
    QTimer timer;
    QElapsedTimer since_last;
};

void print_figure(const char* key, double value) {
    std::printf("%s=%.3f\n", key, value);
    std::fflush(stdout);
}

int run_pipeline(long lines, const QString& batch_file) {
    QTemporaryDir tester_dir;
    if (!QFile::link(QStringLiteral(FLOOD_CHILD_PATH), tester_dir.filePath("pipegauge")) ||
        !QDir::setCurrent(tester_dir.path()))
        return 1;
    qputenv("LOGFLOOD_LINES", QByteArray::number(qlonglong(lines)));

    USBTestApp window;
    window.show();
    QCoreApplication::processEvents();
    window.log_output->clear();
    QTextDocument* document = window.log_output->document();

    const QString last_line = line_text(lines);
    std::vector<int> batches;
    int blocks_before = 0;
    qint64 done_ms = -1;
    QEventLoop loop;
    QElapsedTimer clock;
    QObject::connect(document, &QTextDocument::contentsChanged, &loop, [&] {
        const int blocks = document->isEmpty() ? 0 : document->blockCount();
        batches.push_back(blocks - blocks_before);
        blocks_before = blocks;
        if (document->lastBlock().text() == last_line) {
            done_ms = clock.elapsed();
            loop.quit();
        }
    });
    Heartbeat heartbeat;
    clock.start();
    window._run_cpp_tester(QStringLiteral("write"), 0x01, 0x04b4, 0x000c);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    loop.exec();
    heartbeat.stop();

    long in_order = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.text() != line_text(in_order + 1))
            break;
        ++in_order;
    }
    const bool complete = in_order == lines && document->blockCount() == lines;

    QFile out(batch_file);
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    QTextStream stream(&out);
    for (int batch : batches)
        stream << batch << '\n';

    print_figure("pipeline_ms", double(done_ms));
    print_figure("pipeline_blocked_ms", double(heartbeat.longest_gap_ms));
    print_figure("pipeline_appends", double(batches.size()));
    print_figure("pipeline_lines_in_order", double(in_order));
    print_figure("pipeline_complete", complete ? 1 : 0);
    print_figure("pipeline_peak_rss_kb", double(peak_rss_kb()));
    return 0;
}

// The same text given to a bare QTextEdit with its own append: in the feed's
// pieces (the event loop running between them, as between ticks) or at once.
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

    qint64 longest_append_ms = 0;
    QElapsedTimer clock;
    clock.start();
    for (const QString& text : texts) {
        QElapsedTimer append_clock;
        append_clock.start();
        view.append(text);
        longest_append_ms = std::max(longest_append_ms, append_clock.elapsed());
        QCoreApplication::processEvents();
    }
    const qint64 total_ms = clock.elapsed();
    const char* prefix = one_piece ? "bare_single" : "bare_batched";
    print_figure(QByteArray(prefix).append("_ms").constData(), double(total_ms));
    print_figure(QByteArray(prefix).append("_blocked_ms").constData(), double(longest_append_ms));
    print_figure(QByteArray(prefix).append("_peak_rss_kb").constData(), double(peak_rss_kb()));
    return view.document()->blockCount() == lines ? 0 : 1;
}

// Runs this program again in `mode` and collects its key=value figures.
bool run_phase(const QStringList& arguments, QMap<QString, double>& figures) {
    QProcess phase;
    phase.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    phase.start(QCoreApplication::applicationFilePath(), arguments);
    if (!phase.waitForFinished(-1) || phase.exitCode() != 0) {
        std::fprintf(stderr, "phase %s failed\n", qPrintable(arguments.join(' ')));
        return false;
    }
    for (const QByteArray& line : phase.readAllStandardOutput().split('\n')) {
        const int eq = line.indexOf('=');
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

int drive(long lines) {
    QTemporaryDir work;
    const QString batch_file = work.filePath(QStringLiteral("batches"));
    const QString count = QString::number(lines);
    QMap<QString, double> f;
    const double child_ms = child_run_ms(lines);
    if (!run_phase({"--pipeline", count, batch_file}, f) ||
        !run_phase({"--bare", count, batch_file}, f) ||
        !run_phase({"--bare-single", count, batch_file}, f))
        return 1;

    std::printf("log flood: %ld lines\n", lines);
    std::printf("  every line arrived, in order:          %s (%.0f of %ld in order)\n",
                f["pipeline_complete"] > 0 ? "yes" : "NO", f["pipeline_lines_in_order"], lines);
    std::printf("  child alone, output to /dev/null:      %8.1f ms (best of 3)\n", child_ms);
    std::printf("  feed: last line in the log view after: %8.1f ms  (%.1f x the child alone)\n",
                f["pipeline_ms"], f["pipeline_ms"] / child_ms);
    std::printf("        appends to the log view:         %8.0f\n", f["pipeline_appends"]);
    std::printf("        longest event-loop block:        %8.0f ms\n", f["pipeline_blocked_ms"]);
    std::printf("        peak memory:                     %8.1f MB\n",
                f["pipeline_peak_rss_kb"] / 1024);
    std::printf("  bare QTextEdit, same pieces:           %8.1f ms  longest append %.0f ms, "
                "peak %.1f MB\n",
                f["bare_batched_ms"], f["bare_batched_blocked_ms"],
                f["bare_batched_peak_rss_kb"] / 1024);
    std::printf("  bare QTextEdit, one append:            %8.1f ms  peak %.1f MB\n",
                f["bare_single_ms"], f["bare_single_peak_rss_kb"] / 1024);
    std::printf("  feed / bare (same pieces):             %8.2f\n",
                f["pipeline_ms"] / f["bare_batched_ms"]);
    std::printf("  feed / bare (one append):              %8.2f\n",
                f["pipeline_ms"] / f["bare_single_ms"]);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() == 3 && args[0] == QLatin1String("--pipeline"))
        return run_pipeline(args[1].toLong(), args[2]);
    if (args.size() == 3 && args[0] == QLatin1String("--bare"))
        return run_bare(args[1].toLong(), args[2], false);
    if (args.size() == 3 && args[0] == QLatin1String("--bare-single"))
        return run_bare(args[1].toLong(), args[2], true);
    return drive(args.isEmpty() ? 1000000 : args[0].toLong());
}
