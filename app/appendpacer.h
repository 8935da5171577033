// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

namespace app {

// How much one tick of the batched feed appends to the log view. Laying text
// out costs the GUI thread time in proportion to the characters and lines
// appended, and what a character costs varies tenfold with the machine's load
// and the text (a long line without a blank, such as escaped control bytes,
// is the dearest). So the pacer learns the cost from the appends it has seen
// and sizes the next one to lay out within a goal, between a floor (the feed
// must move on) and a ceiling (what a quiet machine lays out in a few tens of
// milliseconds). A slow append is believed at once; faster ones win the
// estimate back gradually, so one lucky tick does not undo a loaded machine.
class AppendPacer {
public:
    struct Limits {
        qint64 max_lines = 2000;
        qint64 max_characters = qint64{32} * 1024;
        qint64 min_characters = 1024;
        qint64 goal_ns = qint64{40} * 1000 * 1000;
        // What a line's own block costs, in characters of text.
        qint64 characters_per_line = 32;
    };

    AppendPacer() : AppendPacer(Limits{}) {}
    explicit AppendPacer(const Limits& limits);

    const Limits& limits() const { return limits_; }

    // Whether an append of `lines` lines and `characters` characters (line
    // ends included) fits. The first line always fits, however long.
    bool fits(qint64 lines, qint64 characters) const;

    // An append of that size took `elapsed_ns` to lay out.
    void laid_out(qint64 lines, qint64 characters, qint64 elapsed_ns);

    // The cost of the next append at most, in characters (a line counting
    // its `characters_per_line` beside its text).
    qint64 budget() const { return budget_; }

private:
    qint64 cost(qint64 lines, qint64 characters) const {
        return characters + lines * limits_.characters_per_line;
    }

    Limits limits_;
    double ns_per_character_ = 0; // 0: nothing learnt yet
    qint64 budget_;
};

} // namespace app
