// SPDX-License-Identifier: GPL-3.0-or-later
// How much the feed appends at a tick, as the appends before it took: the
// pacer's figures are fed by hand, so no clock is involved.
#include "app/appendpacer.h"

#include <QtTest>

using app::AppendPacer;

class TestAppendPacer : public QObject {
    Q_OBJECT

    static constexpr qint64 kMs = 1000 * 1000;

private slots:
    // Before anything is learnt, an append takes an eighth of the ceiling; on
    // a machine that lays out quickly, up to the ceiling. The first line
    // always goes, however long, so the feed never stalls.
    void ceiling_once_appends_are_quick() {
        AppendPacer pacer;
        const AppendPacer::Limits& limits = pacer.limits();
        const qint64 full = limits.max_characters + limits.max_lines * limits.characters_per_line;
        QCOMPARE(pacer.budget(), full / 8);
        pacer.laid_out(limits.max_lines / 8, limits.max_characters / 8, limits.goal_ns / 100);
        QVERIFY(pacer.fits(limits.max_lines, limits.max_characters));
        QVERIFY(!pacer.fits(limits.max_lines + 1, limits.max_characters));
        QVERIFY(!pacer.fits(2, limits.max_characters + 1));
        pacer.laid_out(1, 1000000, 10000 * limits.goal_ns);
        QVERIFY(pacer.fits(1, 1000000));
    }

    // An append ten times slower than the goal makes the next one a tenth as
    // large at once, never below the floor; quick appends win the size back
    // over a few ticks, not at the first.
    void slow_appends_shrink_the_next_at_once() {
        AppendPacer pacer;
        const AppendPacer::Limits& limits = pacer.limits();
        const qint64 full = limits.max_characters + limits.max_lines * limits.characters_per_line;
        pacer.laid_out(limits.max_lines, limits.max_characters, limits.goal_ns / 100);
        QCOMPARE(pacer.budget(), full);
        pacer.laid_out(limits.max_lines, limits.max_characters, 10 * limits.goal_ns);
        QCOMPARE(pacer.budget(), full / 10);
        QVERIFY(!pacer.fits(2, full / 10));
        QVERIFY(pacer.fits(2, full / 10 - 2 * limits.characters_per_line));

        const qint64 tenth = pacer.budget();
        pacer.laid_out(2, tenth, limits.goal_ns / 100);
        QVERIFY(pacer.budget() > tenth && pacer.budget() < full);
        for (int i = 0; i < 40; ++i)
            pacer.laid_out(2, pacer.budget(), limits.goal_ns / 100);
        QCOMPARE(pacer.budget(), full);

        pacer.laid_out(2, full, 1000 * limits.goal_ns);
        QCOMPARE(pacer.budget(), limits.min_characters);
    }

    // Lines cost beside their text: short lines fill an append sooner than
    // their characters alone would.
    void lines_cost_beside_their_text() {
        AppendPacer pacer;
        const AppendPacer::Limits& limits = pacer.limits();
        // 10000 characters' cost in 2.5 goals: 4000 to the goal.
        pacer.laid_out(1, 10000 - limits.characters_per_line, 10000 * limits.goal_ns / 4000);
        QCOMPARE(pacer.budget(), 4000);
        QVERIFY(pacer.fits(2, 4000 - 2 * limits.characters_per_line));
        QVERIFY(!pacer.fits(100, 1000));
    }
};

QTEST_GUILESS_MAIN(TestAppendPacer)
#include "tst_appendpacer.moc"
