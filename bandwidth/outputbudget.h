// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>

#include <deque>
#include <vector>

namespace bandwidth {

// One entry of the window's batched log feed, waiting for its tick.
struct FeedEntry {
    enum class Kind {
        Message,  // the window's own text: never counted, never left out
        HeadLine, // one of a run's first lines: stays in the view
        TailLine, // a later line of a run: leaves the view when newer ones need the room
        Marker,   // says how many of a run's lines were left out at its place
    };
    QString text; // for a marker, its text when it was queued
    Kind kind = Kind::Message;
    int run = 0;     // the run a line or marker belongs to
    int marker = -1; // for a marker: its number in the run
};

using FeedQueue = QList<FeedEntry>;

// What the log view gets of a tester's runs. A tester can print far faster
// than a text view can lay out, and far more than it can hold, so each run
// has a budget in lines and in characters (counted as shown, escapes
// included; a line of control bytes grows fourfold):
//
//  - by rate: a run's lines are queued as they come while the feed keeps up.
//    Once more is queued than the feed shows in `backlog_ticks` ticks, the
//    tester floods: its newest lines are held aside (as many as a tick
//    shows) and older ones are left out, counted by one marker line at the
//    gap that is kept up to date. When arrivals fall well below what the feed
//    shows, and at the run's end, the held lines are queued after the marker.
//  - by size: the view keeps a run's first lines (the head) and its latest
//    lines (the tail); older tail lines leave the view as newer ones come,
//    and are counted by a marker right after the head.
//
// So a window that keeps up shows every line as it comes, a flood costs only
// what the view could not have shown, and after a tester goes quiet its last
// lines are on screen. The budget decides; the window applies its edits to
// the view's document by block number, and tells it when the view was
// emptied behind its back.
class OutputBudget {
public:
    struct Bound {
        qint64 lines;
        qint64 characters;
    };
    struct Limits {
        Bound per_tick{2000, qint64{32} * 1024}; // what one tick of the feed shows
        int backlog_ticks = 10;                  // more queued than this many ticks show: a flood
        Bound head{10000, qint64{1024} * 1024};
        // Small: any edit before the end of the view (a tail line leaving it)
        // has the view lay out again all that follows.
        Bound tail{2000, qint64{64} * 1024};
        // The newest lines of a flood, held aside: what one tick shows, so
        // that ending a flood costs the view no more than any tick.
        Bound held{2000, qint64{32} * 1024};
        int easing_ticks = 4; // a flood has eased when these ticks brought half what they show
    };
    // An edit of the view, by block number as the view stands before the
    // tick's edits: set a block's text, or remove `count` blocks from `block`
    // on (with the line break before them).
    struct Edit {
        qint64 block = 0;
        qint64 count = 0; // 0: set the text
        QString text;
    };

    OutputBudget() : OutputBudget(Limits{}) {}
    explicit OutputBudget(const Limits& limits);

    const Limits& limits() const { return limits_; }

    // A tester is launched: its lines count afresh. Entries of the run before
    // still queued keep their texts.
    void start_run(FeedQueue& queue);
    // One line of the tester: queued, held aside or counted as left out.
    void take(const QString& line, FeedQueue& queue);
    // The tester has ended: whatever is held aside is queued, and the markers
    // take their final wording.
    void end_run(FeedQueue& queue);

    // A tick of the feed, before it appends: tells whether a flood has eased.
    void tick(FeedQueue& queue);
    // The text to show for a queued entry.
    QString text(const FeedEntry& entry) const;
    // `shown` has just been appended to the view, its first entry as block
    // `first_block`. Returns the edits that keep the run within its budget
    // and its markers up to date.
    std::vector<Edit> shown(const FeedQueue& shown, qint64 first_block);
    // The view was emptied by something else ("Clear Log"): nothing of it can
    // be edited any more.
    void view_cleared();

    bool flooding() const { return flooding_; }

    // "… 12 lines left out so far …"
    static QString marker_text(qint64 left_out, bool final);

private:
    struct Marker {
        qint64 left_out = 0;
        bool final = false;
        qint64 block = -1;          // the marker's block when in the view
        qint64 shown_left_out = -1; // what the view's text says
        bool shown_final = false;
    };
    // A line or marker of the tail in the view; `block` less `removed_` is
    // its block number now.
    struct Shown {
        qint64 block;
        qint64 characters;
        int marker; // -1: a line
    };
    struct Arrivals {
        qint64 lines = 0;
        qint64 characters = 0;
    };

    void queue_line(const QString& line, FeedQueue& queue);
    void leave_out_held_line(FeedQueue& queue);
    bool eased() const;
    void release_held(FeedQueue& queue);
    void trim(std::vector<qint64>& removed_blocks);
    qint64 block_now(const Shown& shown) const { return shown.block - removed_; }

    Limits limits_;
    int run_ = 1;
    bool head_open_ = true;
    Arrivals head_;
    Arrivals queued_; // the run's lines queued and not yet shown
    Arrivals this_tick_;
    std::deque<Arrivals> recent_ticks_;
    bool flooding_ = false;
    std::deque<QString> held_;
    qint64 held_characters_ = 0;
    std::vector<Marker> markers_;
    int open_marker_ = -1; // counts what the current flood leaves out
    int junction_ = -1;    // the marker right after the head, in the view
    qint64 junction_block_ = -1;
    bool run_ended_ = false;
    std::deque<Shown> tail_;
    Arrivals tail_size_;
    qint64 removed_ = 0; // blocks removed since the tail's entries were recorded
};

} // namespace bandwidth
