// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <deque>

namespace bandwidth {

// What the log view gets of one tester run's output. A tester that prints a
// line per packet can print millions, far more than a text view can hold and
// lay out while its window keeps answering. So a run shows its first lines as
// they come, keeps its last lines aside, and only counts those in between;
// when the run ends, one line says how many were left out and the last lines
// follow it (a tester's summary is at its end). A run that prints no more than
// the first lines loses nothing.
class OutputBudget {
public:
    static constexpr qsizetype default_first_lines = 10000;
    static constexpr qsizetype default_last_lines = 1000;

    explicit OutputBudget(qsizetype first_lines = default_first_lines,
                          qsizetype last_lines = default_last_lines);

    // True when `line` is to be shown now; otherwise the budget has kept it as
    // one of the last lines, or counted it as left out.
    bool admit(const QString& line);

    // The run has ended: the line that says how many lines were left out
    // (none when there were none), then the last lines kept aside. The next
    // line starts a new run.
    QStringList end_run();

private:
    const qsizetype first_lines_;
    const qsizetype last_lines_;
    qsizetype shown_ = 0;
    qint64 left_out_ = 0;
    std::deque<QString> last_;
};

} // namespace bandwidth
