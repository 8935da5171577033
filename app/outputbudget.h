// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>

#include <deque>
#include <vector>

namespace app {

// One entry of the window's batched log feed, waiting for its tick.
struct FeedEntry {
    enum class Kind {
        Message, // the window's own text: never counted, never left out
        Line,    // a line of the running tester
        Marker,  // says how many of a run's lines were left out at its place
    };
    QString text; // for a marker, its text when it was queued
    Kind kind = Kind::Message;
    int run = 0;     // the run a line or marker belongs to
    int marker = -1; // for a marker: its number in the run
};

using FeedQueue = QList<FeedEntry>;

// What the log view gets of a tester's runs. A tester can print far faster
// than a text view can lay out, and far more than it can hold, while the log
// keeps every line it has shown until the user clears it. So the budget
// decides which lines are shown, never takes one back, and each run has a
// room in lines and in characters (counted as shown, escapes included; a line
// of control bytes grows fourfold):
//
//  - the head: a run's lines are shown as they come while the feed keeps up.
//    Once more is queued than the feed shows in `backlog_ticks` ticks, the
//    tester floods: its newest lines are held aside (as many as a tick
//    shows) and older ones are left out, counted by one marker line at the
//    gap that is kept up to date. When arrivals fall well below what the feed
//    shows, and at the run's end, the held lines follow the marker.
//  - the tail: once the head is spent, the run's newest lines are held aside,
//    as many as the tail's room still takes, and older ones are left out at
//    a marker. The newest held lines are shown, up to half of the tail's
//    room beyond what is `kept_for_end`, whenever the tester pauses
//    (`quiet_ticks` ticks without a line) and whenever that much takes all
//    it printed in the last `slow_ticks` ticks: a tester that prints no
//    faster than the room can follow has each line shown as it comes, one
//    that has slowed down after a flood within `slow_ticks` of the flood's
//    end, however its lines are spaced. The run's end shows all that is held.
//
// So a window that keeps up shows every line as it comes, a flood costs only
// what the view could not have shown, a tester that went quiet has its last
// lines on screen, and the view holds at most a head and a tail of each run.
// The budget decides; the window updates the markers in its view by block
// number, and tells it when the view was emptied behind its back.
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
        Bound tail{2000, qint64{64} * 1024};
        // The newest lines of a flood, held aside: what one tick shows, so
        // that ending a flood costs the view no more than any tick.
        Bound held{2000, qint64{32} * 1024};
        // Of the tail's room, what no pause spends: the room for the run's
        // last lines, its summary among them.
        Bound kept_for_end{100, qint64{8} * 1024};
        int easing_ticks = 4; // a flood has eased when these ticks brought half what they show
        int quiet_ticks = 10; // this many ticks without a line: the tester has paused
        // The tail shows held lines at once while a showing takes all the
        // lines of this many ticks: the tester has stopped flooding.
        int slow_ticks = 20;
    };
    // A marker's new text, for the view's block `block` (counted as the view
    // stands before the tick's edits; the budget removes no block).
    struct Edit {
        qint64 block = 0;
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

    // A tick of the feed, before it appends: a flood may have eased, or the
    // tester paused.
    void tick(FeedQueue& queue);
    // The text to show for a queued entry.
    QString text(const FeedEntry& entry) const;
    // `shown` has just been appended to the view, its first entry as block
    // `first_block`. Returns the markers' new texts.
    std::vector<Edit> shown(const FeedQueue& shown, qint64 first_block);
    // The view was emptied by something else ("Clear Log"): nothing of it can
    // be edited any more.
    void view_cleared();

    bool flooding() const { return flooding_; }
    // Lines are held aside, to be shown at a pause, an easing or the end.
    bool holding() const { return !held_.empty(); }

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
    struct Arrivals {
        qint64 lines = 0;
        qint64 characters = 0;
    };

    void queue_line(const QString& line, FeedQueue& queue);
    void hold(const QString& line, FeedQueue& queue);
    void leave_out_oldest_held(FeedQueue& queue);
    bool eased() const;
    Arrivals arrivals_of_last_ticks(int ticks) const;
    void end_flood(FeedQueue& queue);
    // What one showing of held lines in the tail may take.
    Bound showing_room() const;
    std::size_t showable_in_tail() const;
    void show_newest_held(std::size_t count, FeedQueue& queue);
    void show_held_in_tail(std::size_t count, FeedQueue& queue);

    Limits limits_;
    int run_ = 1;
    Arrivals head_; // the run's lines queued as they came
    bool head_full_ = false;
    Arrivals tail_left_; // what the tail's room still takes
    Arrivals queued_;    // the run's lines queued and not yet shown
    Arrivals this_tick_;
    std::deque<Arrivals> recent_ticks_; // the last ticks, newest last
    int quiet_ = 0;                     // ticks since the tester's last line
    bool flooding_ = false;
    std::deque<QString> held_;
    qint64 held_characters_ = 0;
    std::vector<Marker> markers_;
    int open_marker_ = -1; // counts what is being left out now
};

} // namespace app
