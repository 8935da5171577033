// SPDX-License-Identifier: GPL-3.0-or-later
#include "bandwidth/outputbudget.h"

namespace bandwidth {

OutputBudget::OutputBudget(qsizetype first_lines, qsizetype last_lines)
    : first_lines_(first_lines), last_lines_(last_lines) {}

bool OutputBudget::admit(const QString& line) {
    if (shown_ < first_lines_) {
        ++shown_;
        return true;
    }
    last_.push_back(line);
    if (qsizetype(last_.size()) > last_lines_) {
        last_.pop_front();
        ++left_out_;
    }
    return false;
}

QStringList OutputBudget::end_run() {
    QStringList lines;
    if (left_out_ > 0) {
        lines << QStringLiteral("[%1 %2 of pipegauge's output left out here: the log shows "
                                "the first %3 and the last %4 lines of a run]")
                     .arg(left_out_)
                     .arg(left_out_ == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
                     .arg(first_lines_)
                     .arg(last_lines_);
    }
    for (const QString& line : last_)
        lines << line; // shared, not copied
    last_.clear();
    shown_ = 0;
    left_out_ = 0;
    return lines;
}

} // namespace bandwidth
