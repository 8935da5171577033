// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The worked schedules of short random-mode runs: the fill byte of every test,
// -1 for a random-tail test. Checked against the schedule function and against
// what an emulated device receives.
#include <QtTest>

#include <vector>

Q_DECLARE_METATYPE(std::vector<int>)

namespace scheduletable {

// Adds the columns "total" (int) and "fills" (std::vector<int>) and one row per run.
inline void add_short_runs() {
    QTest::addColumn<int>("total");
    QTest::addColumn<std::vector<int>>("fills");
    QTest::newRow("N=1") << 1 << std::vector<int>{0x00};
    QTest::newRow("N=2") << 2 << std::vector<int>{0x00, 0xFF};
    QTest::newRow("N=3") << 3 << std::vector<int>{0x00, 0xFC, 0xCF};
    QTest::newRow("N=5") << 5 << std::vector<int>{0x00, 0xF3, 0xFD, 0x7F, 0xEF};
    QTest::newRow("N=10") << 10 << std::vector<int>{0x00, 0xAA, 0xF3, 0xFB, 0xFD,
                                                    0xFF, 0x7F, 0xCF, 0xEF, -1};
    QTest::newRow("N=20") << 20 << std::vector<int>{0x00, 0x00, 0xAA, 0x55, 0xF3, 0xF7, 0xFB,
                                                    0xFC, 0xFD, 0xFE, 0xFF, 0x3F, 0x7F, 0xBF,
                                                    0xCF, 0xDF, 0xEF, -1,   -1,   -1};
}

} // namespace scheduletable
