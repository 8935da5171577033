// SPDX-License-Identifier: GPL-3.0-or-later
// What the log shows of a tester's run, started as the window starts it: the
// lines as they come while the window keeps up, the last lines of a tester
// that went quiet, what is left out of a flood and of a run that prints more
// than the log holds, and that each run counts only its own lines. The
// stand-in tester is the childprinter program, found as "pipegauge" beside
// this test program (the build puts a copy there).
#include "app/outputbudget.h"
#include "app/usbtestapp.h"
#include "bandwidth/bandwidthprocthread.h"
#include "tests/support/windowlog.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

namespace {

const QString status_1 = QStringLiteral("pipegauge ended with status 1: the run failed (stall, "
                                        "disconnect, transfer error or output closed)");

QStringList numbered_lines(int first, int last) {
    QStringList lines;
    for (int i = first; i <= last; ++i)
        lines << QStringLiteral("line %1").arg(i);
    return lines;
}

// A run of numbered lines as the log shows it: its first lines, then lines
// and markers, each marker counting the lines left out at its place, up to
// the last line.
struct RunView {
    int head = 0; // lines before the first marker: line 1 to line `head`
    int markers = 0;
    qint64 left_out = 0; // what the markers say, together
    bool final = true;   // every marker has its final wording
    int last = 0;        // the last numbered line shown
    int lines = 0;       // numbered lines shown
    QStringList after;   // what follows the numbered lines
    QString fault;       // what breaks the shape, if anything
};

RunView read_run(const QStringList& shown) {
    static const QRegularExpression marker_form(
        QStringLiteral("^\u2026 (\\d+) lines? left out( so far)? \u2026$"));
    RunView view;
    qint64 expected = 1;
    qsizetype i = 0;
    for (; i < shown.size(); ++i) {
        const QString& line = shown.at(int(i));
        if (const auto match = marker_form.match(line); match.hasMatch()) {
            if (view.markers++ == 0)
                view.head = int(expected - 1);
            view.left_out += match.captured(1).toLongLong();
            expected += match.captured(1).toLongLong();
            view.final = view.final && match.captured(2).isEmpty();
            continue;
        }
        if (!line.startsWith(QLatin1String("line ")))
            break;
        if (line != QStringLiteral("line %1").arg(expected) && view.fault.isEmpty())
            view.fault = QStringLiteral("expected line %1, found %2").arg(expected).arg(line);
        ++expected;
        ++view.lines;
    }
    if (view.markers == 0)
        view.head = int(expected - 1);
    view.last = int(expected - 1);
    view.after = shown.mid(int(i));
    return view;
}

// Every numbered line the log view has ever shown, gathered as each change
// is laid out, so that a line shown for a moment counts as much as one that
// stays.
class EverShown : public QObject {
public:
    explicit EverShown(QTextDocument* document) {
        connect(document, &QTextDocument::contentsChange, this,
                [this](int position, int, int added) {
                    if (added > 0)
                        changed_ = {position, position + added};
                });
        connect(document, &QTextDocument::contentsChanged, this, [this, document] {
            if (changed_.first < 0)
                return;
            for (QTextBlock block = document->findBlock(changed_.first);
                 block.isValid() && block.position() <= changed_.second; block = block.next()) {
                if (block.text().startsWith(QLatin1String("line ")))
                    lines.insert(block.text());
            }
            changed_ = {-1, -1};
        });
    }
    QSet<QString> lines;

private:
    std::pair<int, int> changed_{-1, -1};
};

} // namespace

class TestRunLog : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> flags_;

    static std::unique_ptr<USBTestApp> empty_window() {
        auto window = std::make_unique<USBTestApp>();
        window->log_output->clear();
        return window;
    }

    static void start(USBTestApp& window, const QByteArray& mode) {
        qputenv("CHILDPRINTER_MODE", mode);
        window._run_cpp_tester(QStringLiteral("write"), 1, 0x04b4, 0x00f0);
    }

    // Lets a waiting "burst" tester go on past its k-th line after the burst.
    void release(int k) {
        QFile(flags_->filePath(QStringLiteral("go.%1").arg(k))).open(QIODevice::WriteOnly);
    }

private slots:
    void init() {
        flags_ = std::make_unique<QTemporaryDir>();
        QVERIFY(flags_->isValid());
        qputenv("CHILDPRINTER_FILE", QFile::encodeName(flags_->filePath(QStringLiteral("go"))));
    }
    void cleanup() { qunsetenv("CHILDPRINTER_MODE"); }

    // A tester that prints a burst and then a line at a time, or falls silent
    // after its last words: each line after the burst is on screen while the
    // tester still runs, the lines of the burst before it. A burst that the
    // window keeps up with and the log holds is shown whole; of a longer one
    // or a flood, the log shows the first lines, markers with the count left
    // out at each gap, and the lines up to the last.
    void lines_after_a_burst_show_while_the_tester_runs_data() {
        QTest::addColumn<int>("burst");
        QTest::addColumn<int>("after");
        QTest::addColumn<bool>("left_out");
        QTest::newRow("a line a time after 15000") << 15000 << 3 << true;
        QTest::newRow("last words after 10500, then silence") << 10500 << 1 << false;
        QTest::newRow("last words after a flood, then silence") << 1000000 << 1 << true;
    }
    void lines_after_a_burst_show_while_the_tester_runs() {
        QFETCH(int, burst);
        QFETCH(int, after);
        QFETCH(bool, left_out);
        std::unique_ptr<USBTestApp> window = empty_window();
        start(*window, QStringLiteral("burst:%1:%2").arg(burst).arg(after).toLatin1());
        const QPointer<BandwidthProcThread> runner = window->_bw_thread;
        QStringList after_lines;
        for (int k = 1; k <= after; ++k) {
            after_lines << QStringLiteral("after %1").arg(k);
            QTRY_COMPARE_WITH_TIMEOUT(windowlog::last_line(*window), after_lines.last(), 60000);
            QVERIFY(runner); // still waiting for its release
            const RunView view = read_run(windowlog::lines(*window));
            QVERIFY2(view.fault.isEmpty(), qPrintable(view.fault));
            QCOMPARE(view.after, after_lines);
            QCOMPARE(view.last, burst);
            if (!left_out) {
                QCOMPARE(view.markers, 0);
            } else {
                QVERIFY(view.head > 0 && view.markers > 0 && view.left_out > 0);
                QVERIFY(!view.final); // the run goes on: "so far"
            }
            release(k);
        }
        QVERIFY(windowlog::wait_runner_gone(*window, 60000));
        QTRY_VERIFY(window->_bw_log_buf.isEmpty());
        const RunView view = read_run(windowlog::lines(*window));
        QVERIFY2(view.fault.isEmpty(), qPrintable(view.fault));
        QCOMPARE(view.after, after_lines + QStringList{status_1});
        QCOMPARE(view.last, burst);
        QCOMPARE(view.markers > 0, left_out);
        QVERIFY(view.final); // the run is over
    }

    // A run that prints more than the log holds shows its first lines as they
    // come, markers with the count of those left out, and its last lines, no
    // more than the log holds, then the status line; no append is larger than
    // the feed's bound.
    void long_run_shows_first_and_last_lines() {
        std::unique_ptr<USBTestApp> window = empty_window();
        QTextDocument* document = window->log_output->document();
        int largest_append = 0;
        int blocks_before = 0;
        connect(document, &QTextDocument::contentsChanged, document, [&] {
            largest_append = std::max(largest_append, document->blockCount() - blocks_before);
            blocks_before = document->blockCount();
        });
        start(*window, "count:200000");
        QVERIFY(windowlog::wait_runner_gone(*window, 60000));
        QTRY_VERIFY(window->_bw_log_buf.isEmpty());

        const app::OutputBudget::Limits& limits = window->_bw_budget.limits();
        const RunView view = read_run(windowlog::lines(*window));
        QVERIFY2(view.fault.isEmpty(), qPrintable(view.fault));
        QVERIFY2(view.head >= limits.head.lines, qPrintable(QString::number(view.head)));
        QCOMPARE(view.last, 200000);
        QVERIFY(view.markers > 0 && view.final);
        QVERIFY2(view.lines <= limits.head.lines + limits.tail.lines,
                 qPrintable(QString::number(view.lines)));
        QCOMPARE(view.after, QStringList{status_1});
        QVERIFY2(largest_append <= USBTestApp::kMaxLinesPerAppend,
                 qPrintable(QString::number(largest_append)));
    }

    // What the log has shown stays shown: a run that prints more than the log
    // holds, as a flood or no faster than the log shows it, is cut by showing
    // fewer of its lines, never by taking shown ones out again.
    void shown_lines_stay_in_the_log_data() {
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("flood") << QByteArray("count:200000");
        QTest::newRow("paced, beyond the room") << QByteArray("paced:20000");
    }
    void shown_lines_stay_in_the_log() {
        QFETCH(QByteArray, mode);
        std::unique_ptr<USBTestApp> window = empty_window();
        const EverShown ever_shown(window->log_output->document());
        start(*window, mode);
        QVERIFY(windowlog::wait_runner_gone(*window, 60000));
        QTRY_VERIFY(window->_bw_log_buf.isEmpty());

        const QStringList shown = windowlog::lines(*window);
        const RunView view = read_run(shown);
        QVERIFY2(view.fault.isEmpty(), qPrintable(view.fault));
        QVERIFY(view.markers > 0);
        QCOMPARE(view.last, mode.split(':').last().toInt());
        QSet<QString> still_shown;
        for (const QString& line : shown) {
            if (line.startsWith(QLatin1String("line ")))
                still_shown.insert(line);
        }
        QCOMPARE(ever_shown.lines.size(), still_shown.size());
        QVERIFY(ever_shown.lines == still_shown);
    }

    // Each run has the whole budget: the run before, its status line and the
    // window's messages count for nothing. A run of exactly as many lines as
    // the log holds, printed no faster than the window shows them, loses
    // none; one line more loses one.
    void each_run_counts_its_own_lines_data() {
        QTest::addColumn<int>("extra");
        QTest::newRow("as many as the log holds") << 0;
        QTest::newRow("one more") << 1;
    }
    void each_run_counts_its_own_lines() {
        QFETCH(int, extra);
        std::unique_ptr<USBTestApp> window = empty_window();
        const app::OutputBudget::Limits& limits = window->_bw_budget.limits();
        const int holds = int(limits.head.lines + limits.tail.lines);
        start(*window, QStringLiteral("paced:%1").arg(holds - 1000).toLatin1());
        QVERIFY(windowlog::wait_runner_gone(*window, 60000));
        window->_bw_enqueue(QStringLiteral("a message of the window"));
        start(*window, QStringLiteral("paced:%1").arg(holds + extra).toLatin1());
        QVERIFY(windowlog::wait_runner_gone(*window, 60000));
        QTRY_VERIFY(window->_bw_log_buf.isEmpty());

        QStringList expected = numbered_lines(1, holds - 1000);
        expected << status_1 << "a message of the window";
        if (extra == 0) {
            expected << numbered_lines(1, holds);
        } else {
            expected << numbered_lines(1, int(limits.head.lines))
                     << app::OutputBudget::marker_text(1, true)
                     << numbered_lines(int(limits.head.lines) + 2, holds + 1);
        }
        expected << status_1;
        const QStringList shown = windowlog::lines(*window);
        QCOMPARE(shown.size(), expected.size());
        QCOMPARE(shown, expected);
    }

    // Lines of control bytes grow fourfold as escapes: the log holds a run's
    // lines up to its budget in characters, not just in lines, and still ends
    // with the run's last lines and its status line.
    void budget_counts_characters_as_shown() {
        const int lines = 300;
        std::unique_ptr<USBTestApp> window = empty_window();
        start(*window, QStringLiteral("controls:%1").arg(lines).toLatin1());
        QVERIFY(windowlog::wait_runner_gone(*window, 60000));
        QTRY_VERIFY(window->_bw_log_buf.isEmpty());

        const QString control_line = QStringLiteral("\\x01").repeated(4096);
        const QStringList shown = windowlog::lines(*window);
        static const QRegularExpression marker_form(
            QStringLiteral("^\u2026 (\\d+) lines? left out \u2026$"));
        qint64 control_lines = 0;
        qint64 left_out = 0;
        for (const QString& line : shown.mid(0, shown.size() - 1)) {
            if (const auto match = marker_form.match(line); match.hasMatch())
                left_out += match.captured(1).toLongLong();
            else if (line == control_line)
                ++control_lines;
            else
                QFAIL(qPrintable(line.left(80)));
        }
        QCOMPARE(shown.last(), status_1);
        QCOMPARE(shown.value(shown.size() - 2), control_line); // the run's last line
        QCOMPARE(control_lines + left_out, qint64(lines));
        const app::OutputBudget::Limits& limits = window->_bw_budget.limits();
        QVERIFY2(control_lines * control_line.size() <=
                     limits.head.characters + limits.tail.characters,
                 qPrintable(QString::number(control_lines)));
    }
};

QTEST_MAIN(TestRunLog)
#include "tst_runlog.moc"
