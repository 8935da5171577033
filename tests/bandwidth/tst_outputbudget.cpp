// SPDX-License-Identifier: GPL-3.0-or-later
// What a run's budget lets into the view, tick by tick, with small bounds (a
// tick shows 4 lines, a backlog of 2 ticks makes a flood, the head holds 3
// lines, the tail 5, a flood holds its newest 5 aside) and a list of lines standing in for the
// view, edited by block number as the window's document is.
#include "bandwidth/outputbudget.h"

#include <QtTest>

namespace {

using bandwidth::FeedQueue;
using bandwidth::OutputBudget;

OutputBudget::Limits small_limits() {
    OutputBudget::Limits limits;
    limits.per_tick = {4, 1000};
    limits.backlog_ticks = 2;
    limits.head = {3, 1000};
    limits.tail = {5, 1000};
    limits.held = {5, 1000};
    limits.easing_ticks = 2;
    return limits;
}

struct Feed {
    OutputBudget budget{small_limits()};
    FeedQueue queue;
    QStringList view; // one entry per block
    int next_line = 1;
    bool edits_outside_the_view = false;

    void lines(int count) {
        for (int i = 0; i < count; ++i)
            budget.take(QStringLiteral("line %1").arg(next_line++), queue);
    }
    // One tick of the window's feed: at most a tick's lines, then the edits.
    void tick() {
        budget.tick(queue);
        const auto count = std::min<decltype(queue.size())>(queue.size(), 4);
        const FeedQueue appended = queue.mid(0, count);
        queue.erase(queue.begin(), queue.begin() + count);
        const qint64 first_block = view.size();
        for (const bandwidth::FeedEntry& entry : appended)
            view << budget.text(entry);
        for (const OutputBudget::Edit& edit : budget.shown(appended, first_block)) {
            if (edit.block < 0 || edit.block + std::max<qint64>(edit.count, 1) > view.size()) {
                edits_outside_the_view = true;
                continue;
            }
            if (edit.count == 0)
                view[int(edit.block)] = edit.text;
            else
                view.erase(view.begin() + int(edit.block),
                           view.begin() + int(edit.block + edit.count));
        }
    }
    void ticks(int count) {
        for (int i = 0; i < count; ++i)
            tick();
    }
};

QStringList lines(const QList<int>& numbers) {
    QStringList text;
    for (int n : numbers)
        text << QStringLiteral("line %1").arg(n);
    return text;
}

QString so_far(int left_out) {
    return OutputBudget::marker_text(left_out, false);
}

} // namespace

class TestOutputBudget : public QObject {
    Q_OBJECT

private slots:
    // Lines that come no faster than the feed shows them are all shown, each
    // at the next tick; past the head and the tail, the oldest tail lines
    // leave the view, counted by one marker after the head.
    void steady_lines_stream_and_the_tail_slides() {
        Feed feed;
        for (int i = 0; i < 8; ++i) {
            feed.lines(1);
            feed.tick();
            QCOMPARE(feed.view.last(), QStringLiteral("line %1").arg(i + 1));
        }
        QCOMPARE(feed.view, lines({1, 2, 3}) << lines({4, 5, 6, 7, 8}));
        feed.lines(1);
        feed.tick();
        QCOMPARE(feed.view, lines({1, 2, 3}) << so_far(1) << lines({5, 6, 7, 8, 9}));
        feed.lines(3);
        feed.tick();
        QCOMPARE(feed.view, lines({1, 2, 3}) << so_far(4) << lines({8, 9, 10, 11, 12}));
        feed.budget.end_run(feed.queue);
        feed.tick();
        QCOMPARE(feed.view[3], OutputBudget::marker_text(4, true));
    }

    // A flood: once more is queued than two ticks show, the newest lines are
    // held aside and older ones are counted, live, at the gap; when the flood
    // eases the held lines follow the marker. A burst the feed can take in
    // its backlog is no flood.
    void flood_leaves_out_lines_at_one_live_marker() {
        Feed feed;
        feed.lines(28); // 8 queued, then the flood: the newest 5 held, 15 left out
        QVERIFY(feed.budget.flooding());
        feed.tick();
        feed.lines(10);
        feed.tick();
        feed.lines(10);
        feed.tick();
        QCOMPARE(feed.view, lines({1, 2, 3, 4, 5, 6, 7, 8}) << so_far(35));
        feed.lines(10); // still flooding: the marker counts on
        feed.tick();
        QCOMPARE(feed.view.last(), so_far(45));
        QVERIFY(feed.budget.flooding());
        feed.ticks(3); // quiet: the held lines follow, the tail makes room for them
        QVERIFY(!feed.budget.flooding());
        QCOMPARE(feed.view, lines({1, 2, 3}) << so_far(50) << lines({54, 55, 56, 57, 58}));
        feed.lines(2); // and lines stream again
        feed.tick();
        QCOMPARE(feed.view, lines({1, 2, 3}) << so_far(52) << lines({56, 57, 58, 59, 60}));
    }

    // The end of a run shows what was held aside at once; the next run
    // starts with a head of its own, and the window's messages never count.
    void each_run_counts_its_own_lines() {
        Feed feed;
        feed.lines(9);
        feed.lines(5);
        feed.budget.end_run(feed.queue);
        feed.ticks(4);
        feed.queue.append(bandwidth::FeedEntry{QStringLiteral("status")});
        feed.budget.start_run(feed.queue);
        feed.queue.append(bandwidth::FeedEntry{QStringLiteral("message")});
        feed.next_line = 1;
        feed.lines(8);
        feed.ticks(3);
        QCOMPARE(feed.view.mid(feed.view.indexOf("status")),
                 (QStringList{"status", "message"} << lines({1, 2, 3, 4, 5, 6, 7, 8})));
    }

    // "Clear Log" empties the view behind the budget's back: nothing of the
    // old view is edited, and the lines after it slide as in a new view.
    void emptied_view_starts_afresh() {
        Feed feed;
        for (int i = 0; i < 9; ++i) {
            feed.lines(1);
            feed.tick();
        }
        QCOMPARE(feed.view, lines({1, 2, 3}) << so_far(1) << lines({5, 6, 7, 8, 9}));
        feed.view.clear();
        feed.budget.view_cleared();
        for (int i = 0; i < 7; ++i) {
            feed.lines(1);
            feed.tick();
        }
        QVERIFY(!feed.edits_outside_the_view);
        QCOMPARE(feed.view, QStringList{so_far(2)} << lines({12, 13, 14, 15, 16}));
    }

    // The bounds hold in characters as well as in lines: long lines end the
    // head and slide the tail sooner.
    void characters_count_as_lines_do() {
        OutputBudget::Limits limits = small_limits();
        limits.head.characters = 25;
        limits.tail.characters = 25;
        Feed feed;
        feed.budget = OutputBudget(limits);
        const QString wide = QStringLiteral("x").repeated(10);
        for (int i = 0; i < 6; ++i) {
            feed.budget.take(wide, feed.queue);
            feed.tick();
        }
        QCOMPARE(feed.view, (QStringList{wide, wide, so_far(2), wide, wide}));
    }
};

QTEST_GUILESS_MAIN(TestOutputBudget)
#include "tst_outputbudget.moc"
