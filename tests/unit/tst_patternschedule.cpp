// SPDX-License-Identifier: GPL-3.0-or-later
#include "loopback/patternschedule.h"
#include "tests/support/scheduletable.h"

#include <QtTest>

using loopback::pattern_schedule::fill_byte;
using loopback::pattern_schedule::last_index_of_phase;
using loopback::pattern_schedule::phase;

// Checks which of 16 fixed-fill phases, or the random tail after them, a test index belongs to.
// Phase k ends at index k*N/20 rounded down, that index included, and the tail takes what remains.
// The tests compare fill bytes for short runs, count the indices per phase for longer ones, and
// probe the indices on both sides of phase ends.
class TestPatternSchedule : public QObject {
    Q_OBJECT

private slots:
    // Fill byte of every test for short runs; -1 marks a random-tail test.
    void short_runs_data() { scheduletable::add_short_runs(); }
    void short_runs() {
        QFETCH(int, total);
        QFETCH(std::vector<int>, fills);
        // A failed QCOMPARE leaves the function, so the loop below cannot index past the end of a
        // list that is too short.
        QCOMPARE(static_cast<int>(fills.size()), total);
        for (int i = 0; i < total; ++i) {
            const auto fill = fill_byte(i, total);
            QCOMPARE(fill ? int(*fill) : -1, fills[static_cast<size_t>(i)]);
        }
    }

    // Phase bounds use k*N/20 exactly, not k*floor(N/20).
    void phase_counts_for_long_run_data() {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<std::vector<int>>("counts"); // phases 1..16, then the tail
        // Phase 1 covers indices 0 to 500, one more than the others because index 0 is extra; the
        // tail covers 8001 to 9999, which is 1999.
        QTest::newRow("N=10000") << qint64(10000)
                                 << std::vector<int>{501, 500, 500, 500, 500, 500, 500, 500, 500,
                                                     500, 500, 500, 500, 500, 500, 500, 1999};
        // The ends fall at 1, 3, 4, 6 and so on up to 24, leaving 25 to 29 for the tail. Steps of
        // floor(30/20) = 1 would end phase 16 at index 16.
        QTest::newRow("N=30 (not a multiple of 20)")
            << qint64(30) << std::vector<int>{2, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 5};
    }
    void phase_counts_for_long_run() {
        QFETCH(qint64, total);
        QFETCH(std::vector<int>, counts);
        std::vector<int> seen(17, 0);
        for (qint64 i = 0; i < total; ++i) {
            const auto k = phase(i, total);
            // Phases count from 1, so phase k uses slot k - 1 and slot 16 is free for the tail.
            ++seen[k ? static_cast<size_t>(*k - 1) : 16];
        }
        QCOMPARE(seen, counts);
        // The closed form of the phase ends agrees with the walk.
        qint64 first = 0;
        for (int k = 1; k <= 16; ++k) {
            const qint64 last = last_index_of_phase(k, total);
            QCOMPARE(last - first + 1, qint64(seen[static_cast<size_t>(k - 1)]));
            first = last + 1;
        }
    }

    void boundaries_at_ten_thousand_data() {
        QTest::addColumn<qint64>("index");
        QTest::addColumn<int>("phase"); // 0: random tail
        QTest::newRow("first test") << qint64(0) << 1;
        QTest::newRow("test 501") << qint64(500) << 1;
        QTest::newRow("test 502") << qint64(501) << 2;
        QTest::newRow("test 1001") << qint64(1000) << 2;
        QTest::newRow("test 8001") << qint64(8000) << 16;
        QTest::newRow("test 8002") << qint64(8001) << 0;
        QTest::newRow("last test") << qint64(9999) << 0;
    }
    void boundaries_at_ten_thousand() {
        QFETCH(qint64, index);
        QFETCH(int, phase);
        // The fetched column hides the function of the same name here, hence the qualified call.
        const auto k = loopback::pattern_schedule::phase(index, 10000);
        QCOMPARE(k.value_or(0), phase);
    }

    void largest_count_does_not_overflow() {
        const qint64 total = 5000000;
        QCOMPARE(phase(total - 1, total).has_value(), false);
        // 5000000 * 16 / 20 = 4000000 is the last index of phase 16; the next index already
        // belongs to the tail.
        QCOMPARE(phase(total * 16 / 20, total).value_or(0), 16);
        QCOMPARE(phase(total * 16 / 20 + 1, total).has_value(), false);
    }
};

QTEST_MAIN(TestPatternSchedule)
#include "tst_patternschedule.moc"
