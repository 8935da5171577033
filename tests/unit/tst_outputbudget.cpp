// SPDX-License-Identifier: GPL-3.0-or-later
// What a run's budget lets into the view, tick by tick, with small bounds (a
// tick shows 4 lines, a backlog of 2 ticks makes a flood, the head holds 3
// lines, the tail 5 of which 1 is kept for the end, a flood holds its newest
// 5 aside, 2 silent ticks are a pause) and a list of lines standing in for
// the view, whose markers are edited by block number as the window's
// document is.
#include "app/outputbudget.h"

#include <QtTest>

namespace {

using app::FeedQueue;
using app::OutputBudget;

OutputBudget::Limits small_limits() {
    OutputBudget::Limits limits;
    limits.per_tick = {4, 1000};
    limits.backlog_ticks = 2;
    limits.head = {3, 1000};
    limits.tail = {5, 1000};
    limits.held = {5, 1000};
    limits.kept_for_end = {1, 10};
    limits.easing_ticks = 2;
    limits.quiet_ticks = 2;
    return limits;
}

bool is_marker(const QString& text) {
    return text.startsWith(QChar(0x2026));
}

struct Feed {
    OutputBudget budget{small_limits()};
    FeedQueue queue;
    QStringList view; // one entry per block
    int per_tick = 4; // lines the window appends in one tick
    int next_line = 1;
    bool edits_outside_the_view = false;
    bool edited_a_line = false; // an edit that is not a marker's

    void lines(int count) {
        for (int i = 0; i < count; ++i)
            budget.take(QStringLiteral("line %1").arg(next_line++), queue);
    }
    // One tick of the window's feed: at most a tick's lines, then the edits.
    void tick() {
        budget.tick(queue);
        const auto count = std::min<decltype(queue.size())>(queue.size(), per_tick);
        const FeedQueue appended = queue.mid(0, count);
        queue.erase(queue.begin(), queue.begin() + count);
        const qint64 first_block = view.size();
        for (const app::FeedEntry& entry : appended)
            view << budget.text(entry);
        for (const OutputBudget::Edit& edit : budget.shown(appended, first_block)) {
            if (edit.block < 0 || edit.block >= view.size()) {
                edits_outside_the_view = true;
                continue;
            }
            edited_a_line = edited_a_line || !is_marker(view[int(edit.block)]);
            view[int(edit.block)] = edit.text;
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

QString final_count(int left_out) {
    return OutputBudget::marker_text(left_out, true);
}

} // namespace

class TestOutputBudget : public QObject {
    Q_OBJECT

private slots:
    // Lines that come no faster than the feed shows them are shown each at the
    // next tick while the head has room; after it, they wait for a pause of
    // the tester, which shows the newest of them, up to half of the tail's
    // room left beyond the end's. Nothing shown is ever taken back: the view
    // only grows, and only markers are edited.
    void head_streams_and_the_tail_shows_at_pauses() {
        Feed feed;
        for (int i = 1; i <= 3; ++i) {
            feed.lines(1);
            feed.tick();
            QCOMPARE(feed.view.last(), QStringLiteral("line %1").arg(i));
        }
        feed.lines(2);
        feed.tick();
        QCOMPARE(feed.view, lines({1, 2, 3})); // held until the tester pauses
        feed.ticks(2);
        QCOMPARE(feed.view, lines({1, 2, 3, 4, 5}));
        feed.lines(3);
        feed.ticks(3); // 2 of the room's 3 left can go: the newest 1
        QCOMPARE(feed.view, lines({1, 2, 3, 4, 5}) << so_far(2) << lines({8}));
        feed.lines(3); // the room's last 2 hold the newest 2; one of them goes
        feed.ticks(3);
        QCOMPARE(feed.view.mid(5),
                 QStringList{so_far(2)} << lines({8}) << so_far(2) << lines({11}));
        feed.lines(2); // the room's last line holds the newest
        feed.ticks(3); // a pause, but that line is kept for the end
        QCOMPARE(feed.view.last(), so_far(1));
        feed.budget.end_run(feed.queue);
        feed.tick();
        QCOMPARE(feed.view, lines({1, 2, 3, 4, 5}) << final_count(2) << lines({8}) << final_count(2)
                                                   << lines({11}) << final_count(1) << lines({13}));
        QVERIFY(!feed.edited_a_line && !feed.edits_outside_the_view);
    }

    // A flood: once more is queued than two ticks show, the newest lines are
    // held aside and older ones are counted, live, at the gap; when the flood
    // eases the held lines follow the marker, and lines stream again.
    void flood_leaves_out_lines_at_one_live_marker() {
        OutputBudget::Limits limits = small_limits();
        limits.head = {20, 1000};
        Feed feed;
        feed.budget = OutputBudget(limits);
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
        feed.ticks(3); // eased: the held lines follow
        QVERIFY(!feed.budget.flooding());
        QCOMPARE(feed.view, lines({1, 2, 3, 4, 5, 6, 7, 8})
                                << so_far(45) << lines({54, 55, 56, 57, 58}));
        feed.lines(2);
        feed.tick();
        QCOMPARE(feed.view.mid(14), lines({59, 60}));
        QVERIFY(!feed.edited_a_line);
    }

    // The end of a run shows what was held aside at once; the next run
    // starts with a room of its own, and the window's messages never count.
    void each_run_counts_its_own_lines() {
        Feed feed;
        feed.lines(9);
        feed.lines(5);
        feed.budget.end_run(feed.queue);
        feed.ticks(4);
        feed.queue.append(app::FeedEntry{QStringLiteral("status")});
        feed.budget.start_run(feed.queue);
        feed.queue.append(app::FeedEntry{QStringLiteral("message")});
        feed.next_line = 1;
        feed.lines(8);
        feed.budget.end_run(feed.queue);
        feed.ticks(3);
        QCOMPARE(feed.view.mid(feed.view.indexOf("status")),
                 (QStringList{"status", "message"} << lines({1, 2, 3, 4, 5, 6, 7, 8})));
    }

    // "Clear Log" empties the view behind the budget's back: nothing of the
    // old view is edited, and lines left out after it get a marker of their
    // own.
    void emptied_view_starts_afresh() {
        Feed feed;
        feed.lines(3);
        feed.tick();
        feed.lines(7); // the tail's room holds the newest 5
        feed.tick();
        QCOMPARE(feed.view, lines({1, 2, 3}) << so_far(2));
        feed.view.clear();
        feed.budget.view_cleared();
        feed.lines(1);
        feed.tick();
        QCOMPARE(feed.view, QStringList{so_far(1)});
        feed.budget.end_run(feed.queue);
        feed.ticks(2);
        QVERIFY(!feed.edits_outside_the_view);
        QCOMPARE(feed.view, QStringList{final_count(1)} << lines({7, 8, 9, 10, 11}));
    }

    // With the window's own bounds (a tick is 50 ms): after a burst that
    // spends the head, a tester that prints a line at a time has each line
    // shown within a second of its arrival (20 ticks), however its lines are
    // spaced, also when they never leave it silent for the half second (10
    // ticks) that makes a pause. Lines 10 ticks apart were held until the
    // run's end, lines 14 apart shown after 10 ticks.
    void tail_shows_each_slow_line_within_a_second_data() {
        QTest::addColumn<int>("lines_per_step");
        QTest::addColumn<int>("ticks_per_step");
        QTest::newRow("a line each tick") << 1 << 1;
        QTest::newRow("3 lines each tick") << 3 << 1;
        QTest::newRow("9 ticks apart") << 1 << 9;
        QTest::newRow("10 ticks apart: just no pause") << 1 << 10;
        QTest::newRow("11 ticks apart") << 1 << 11;
        QTest::newRow("14 ticks apart: a pause") << 1 << 14;
        QTest::newRow("20 ticks apart") << 1 << 20;
    }
    void tail_shows_each_slow_line_within_a_second() {
        QFETCH(int, lines_per_step);
        QFETCH(int, ticks_per_step);
        Feed feed;
        feed.budget = OutputBudget(OutputBudget::Limits{});
        const OutputBudget::Limits& limits = feed.budget.limits();
        feed.per_tick = int(limits.per_tick.lines);
        feed.lines(15000); // past the head in one tick
        // Each line's arrival tick, until it is shown; then how long it waited.
        QMap<QString, int> arrived;
        QList<int> waited;
        int tick = 0;
        const auto tick_and_look = [&] {
            feed.tick();
            ++tick;
            for (auto line = arrived.begin(); line != arrived.end();) {
                if (feed.view.contains(line.key())) {
                    waited << tick - line.value();
                    line = arrived.erase(line);
                } else {
                    ++line;
                }
            }
        };
        int next = 1;
        for (int step = 0; step < 12; ++step) {
            for (int i = 0; i < lines_per_step; ++i) {
                const QString line = QStringLiteral("after %1").arg(next++);
                arrived.insert(line, tick);
                feed.budget.take(line, feed.queue);
            }
            for (int i = 0; i < ticks_per_step; ++i)
                tick_and_look();
        }
        for (int i = 0; i < 2 * limits.slow_ticks; ++i)
            tick_and_look();
        QVERIFY2(arrived.isEmpty(), qPrintable(QStringList(arrived.keys()).join(", ")));
        QCOMPARE(waited.size(), 12 * lines_per_step);
        for (int ticks : waited)
            QVERIFY2(ticks <= limits.slow_ticks + 1, qPrintable(QString::number(ticks)));
        QVERIFY(!feed.edited_a_line && !feed.edits_outside_the_view);
        // The room is spent only on what was shown: the run's end still
        // finds its room for the last lines.
        feed.lines(5);
        feed.budget.end_run(feed.queue);
        feed.ticks(2);
        QCOMPARE(feed.view.last(), QStringLiteral("line %1").arg(feed.next_line - 1));
    }

    // A tail that floods (here 4000 lines a second, more than half its room
    // each second) is not followed as it goes: its lines wait for the
    // tester's pause, which shows its newest.
    void tail_flood_waits_for_a_pause() {
        Feed feed;
        feed.budget = OutputBudget(OutputBudget::Limits{});
        const OutputBudget::Limits& limits = feed.budget.limits();
        feed.per_tick = int(limits.per_tick.lines);
        feed.lines(int(limits.head.lines));
        feed.ticks(limits.slow_ticks);
        const qsizetype shown = feed.view.size();
        for (int i = 0; i < 40; ++i) {
            feed.lines(200);
            feed.tick();
        }
        // Only the marker of what the held lines' room leaves out.
        for (const QString& text : feed.view.mid(int(shown)))
            QVERIFY2(is_marker(text), qPrintable(text));
        feed.ticks(limits.quiet_ticks);
        QCOMPARE(feed.view.last(), QStringLiteral("line %1").arg(feed.next_line - 1));
        QVERIFY(is_marker(feed.view.at(int(shown))));
    }

    // The rooms hold in characters as well as in lines: long lines end the
    // head sooner and the tail holds fewer of them.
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
        feed.budget.end_run(feed.queue);
        feed.ticks(2);
        QCOMPARE(feed.view, (QStringList{wide, wide, final_count(2), wide, wide}));
    }
};

QTEST_GUILESS_MAIN(TestOutputBudget)
#include "tst_outputbudget.moc"
