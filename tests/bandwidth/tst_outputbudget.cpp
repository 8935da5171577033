// SPDX-License-Identifier: GPL-3.0-or-later
// What of a run's output the budget lets through, at once and at the run's end,
// around its bounds (here 3 first lines and 2 last ones).
#include "bandwidth/outputbudget.h"

#include <QtTest>

namespace {

struct Seen {
    QStringList at_once;
    QStringList at_end;
};

Seen run(bandwidth::OutputBudget& budget, int lines) {
    Seen seen;
    for (int i = 1; i <= lines; ++i) {
        const QString line = QStringLiteral("line %1").arg(i);
        if (budget.admit(line))
            seen.at_once << line;
    }
    seen.at_end = budget.end_run();
    return seen;
}

} // namespace

class TestOutputBudget : public QObject {
    Q_OBJECT

private slots:
    void first_and_last_lines_data() {
        QTest::addColumn<int>("lines");
        QTest::addColumn<QStringList>("at_once");
        QTest::addColumn<QStringList>("at_end");
        QTest::newRow("nothing") << 0 << QStringList{} << QStringList{};
        QTest::newRow("within the first lines")
            << 3 << QStringList{"line 1", "line 2", "line 3"} << QStringList{};
        QTest::newRow("first and last lines, none left out")
            << 5 << QStringList{"line 1", "line 2", "line 3"} << QStringList{"line 4", "line 5"};
        QTest::newRow("one left out")
            << 6 << QStringList{"line 1", "line 2", "line 3"}
            << QStringList{"[1 line of pipegauge's output left out here: the log shows the first 3 "
                           "and the last 2 lines of a run]",
                           "line 5", "line 6"};
        QTest::newRow("many left out")
            << 100000 << QStringList{"line 1", "line 2", "line 3"}
            << QStringList{"[99995 lines of pipegauge's output left out here: the log shows the "
                           "first 3 and the last 2 lines of a run]",
                           "line 99999", "line 100000"};
    }
    void first_and_last_lines() {
        QFETCH(int, lines);
        QFETCH(QStringList, at_once);
        QFETCH(QStringList, at_end);
        bandwidth::OutputBudget budget(3, 2);
        const Seen seen = run(budget, lines);
        QCOMPARE(seen.at_once, at_once);
        QCOMPARE(seen.at_end, at_end);
    }

    // The end of a run starts the next one afresh: its first lines show at once.
    void each_run_has_its_own_budget() {
        bandwidth::OutputBudget budget(3, 2);
        QCOMPARE(run(budget, 10).at_end.size(), 3);
        const Seen second = run(budget, 4);
        QCOMPARE(second.at_once, (QStringList{"line 1", "line 2", "line 3"}));
        QCOMPARE(second.at_end, QStringList{"line 4"});
    }
};

QTEST_GUILESS_MAIN(TestOutputBudget)
#include "tst_outputbudget.moc"
