// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/outputbudget.h"

#include <algorithm>

namespace app {

namespace {

// How many blocks a text view makes of `text`: it starts a new one at each
// line feed, carriage return (a CR LF pair being one), paragraph separator
// and frame boundary. A tester's lines hold none of these (they are shown as
// escapes); the window's own messages may.
qint64 blocks_in(const QString& text) {
    qint64 blocks = 1;
    for (decltype(text.size()) i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            continue;
        if (c == u'\n' || c == u'\r' || c == 0x2029 || c == 0xFDD0 || c == 0xFDD1)
            ++blocks;
    }
    return blocks;
}

} // namespace

OutputBudget::OutputBudget(const Limits& limits)
    : limits_(limits), tail_left_{limits.tail.lines, limits.tail.characters} {}

QString OutputBudget::marker_text(qint64 left_out, bool final) {
    return QStringLiteral("\u2026 %1 %2 left out%3 \u2026")
        .arg(left_out)
        .arg(left_out == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
        .arg(final ? QString() : QStringLiteral(" so far"));
}

void OutputBudget::start_run(FeedQueue& queue) {
    // What the last run still has queued is shown as it stands, untracked.
    for (FeedEntry& entry : queue) {
        if (entry.kind != FeedEntry::Kind::Message && entry.run == run_) {
            entry.text = text(entry);
            entry.kind = FeedEntry::Kind::Message;
        }
    }
    const int next_run = run_ + 1;
    *this = OutputBudget(limits_);
    run_ = next_run;
}

void OutputBudget::take(const QString& line, FeedQueue& queue) {
    ++this_tick_.lines;
    this_tick_.characters += line.size();
    if (head_full_) {
        hold(line, queue);
        return;
    }
    const Bound& per_tick = limits_.per_tick;
    if (!flooding_ && (queued_.lines >= per_tick.lines * limits_.backlog_ticks ||
                       queued_.characters >= per_tick.characters * limits_.backlog_ticks))
        flooding_ = true;
    if (flooding_)
        hold(line, queue);
    else
        queue_line(line, queue);
}

void OutputBudget::queue_line(const QString& line, FeedQueue& queue) {
    if (head_full_ || head_.lines >= limits_.head.lines ||
        head_.characters + line.size() > limits_.head.characters) {
        head_full_ = true;
        hold(line, queue);
        return;
    }
    ++head_.lines;
    head_.characters += line.size();
    ++queued_.lines;
    queued_.characters += line.size();
    queue.append(FeedEntry{line, FeedEntry::Kind::Line, run_, -1});
}

void OutputBudget::hold(const QString& line, FeedQueue& queue) {
    held_.push_back(line);
    held_characters_ += line.size();
    // Held for the tail: no more than its room still takes. Held in a flood:
    // what a tick shows, and at least the newest line.
    const Bound& bound = head_full_ ? Bound{tail_left_.lines, tail_left_.characters} : limits_.held;
    while (!held_.empty() &&
           (qint64(held_.size()) > bound.lines || held_characters_ > bound.characters)) {
        if (!head_full_ && held_.size() == 1)
            break;
        leave_out_oldest_held(queue);
    }
}

void OutputBudget::leave_out_oldest_held(FeedQueue& queue) {
    held_characters_ -= held_.front().size();
    held_.pop_front();
    if (open_marker_ < 0) {
        open_marker_ = int(markers_.size());
        markers_.push_back(Marker{});
        queue.append(FeedEntry{{}, FeedEntry::Kind::Marker, run_, open_marker_});
    }
    ++markers_[std::size_t(open_marker_)].left_out;
}

void OutputBudget::end_run(FeedQueue& queue) {
    if (flooding_)
        end_flood(queue);
    show_held_in_tail(held_.size(), queue);
    for (Marker& marker : markers_)
        marker.final = true;
}

bool OutputBudget::eased() const {
    if (int(recent_ticks_.size()) < limits_.easing_ticks)
        return false;
    const Arrivals sum = arrivals_of_last_ticks(limits_.easing_ticks);
    return sum.lines * 2 <= limits_.per_tick.lines * limits_.easing_ticks &&
           sum.characters * 2 <= limits_.per_tick.characters * limits_.easing_ticks;
}

void OutputBudget::tick(FeedQueue& queue) {
    quiet_ = this_tick_.lines > 0 ? 0 : quiet_ + 1;
    recent_ticks_.push_back(this_tick_);
    this_tick_ = {};
    while (int(recent_ticks_.size()) > std::max(limits_.easing_ticks, limits_.slow_ticks))
        recent_ticks_.pop_front();
    const Bound& per_tick = limits_.per_tick;
    // The held lines go out once the backlog leaves room for them, so that
    // they too are shown within the backlog's ticks.
    if (flooding_ && eased() &&
        queued_.lines + qint64(held_.size()) <= per_tick.lines * limits_.backlog_ticks &&
        queued_.characters + held_characters_ <= per_tick.characters * limits_.backlog_ticks)
        end_flood(queue);
    if (!head_full_ || held_.empty())
        return;
    // At a pause, the newest lines; and whenever a showing has room for all
    // the tester printed in the last ticks, it is slow enough to follow as it
    // goes. No boundary in the spacing of its lines decides: lines half a
    // second apart, which never make a pause, are shown as those a second
    // apart are. A flood that has just begun has filled few of those ticks
    // yet, so its last tick counts too, as if each of them had brought as
    // much.
    const Bound room = showing_room();
    const Arrivals recent = arrivals_of_last_ticks(limits_.slow_ticks);
    const Arrivals last = arrivals_of_last_ticks(1);
    const bool slow =
        std::max(recent.lines, last.lines * limits_.slow_ticks) <= room.lines &&
        std::max(recent.characters, last.characters * limits_.slow_ticks) <= room.characters;
    if (slow || quiet_ >= limits_.quiet_ticks) {
        if (const std::size_t count = showable_in_tail(); count > 0)
            show_newest_held(count, queue);
    }
}

OutputBudget::Arrivals OutputBudget::arrivals_of_last_ticks(int ticks) const {
    Arrivals sum;
    const auto count = std::min<std::size_t>(recent_ticks_.size(), std::size_t(std::max(ticks, 0)));
    for (auto tick = recent_ticks_.rbegin(); tick != recent_ticks_.rbegin() + count; ++tick) {
        sum.lines += tick->lines;
        sum.characters += tick->characters;
    }
    return sum;
}

void OutputBudget::end_flood(FeedQueue& queue) {
    flooding_ = false;
    open_marker_ = -1;
    std::deque<QString> lines;
    lines.swap(held_);
    held_characters_ = 0;
    // Past the head's room, the rest is held for the tail.
    for (const QString& line : lines)
        queue_line(line, queue);
}

OutputBudget::Bound OutputBudget::showing_room() const {
    // Half of the tail's room beyond what is kept for the end, so that later
    // showings and the end still find room.
    const Bound& kept = limits_.kept_for_end;
    const qint64 lines_left = tail_left_.lines - kept.lines;
    const qint64 characters_left = tail_left_.characters - kept.characters;
    return Bound{std::min(std::max<qint64>(1, lines_left / 2), lines_left), characters_left / 2};
}

std::size_t OutputBudget::showable_in_tail() const {
    // The newest lines, as many as a showing has room for (the newest one
    // even when it is longer, as long as the room beyond the end's takes it).
    const Bound room = showing_room();
    const qint64 characters_left = tail_left_.characters - limits_.kept_for_end.characters;
    std::size_t count = 0;
    qint64 characters = 0;
    for (auto line = held_.rbegin(); line != held_.rend(); ++line) {
        const qint64 size = line->size();
        if (qint64(count) >= room.lines || characters + size > characters_left ||
            (count > 0 && characters + size > room.characters))
            break;
        ++count;
        characters += size;
    }
    return count;
}

void OutputBudget::show_newest_held(std::size_t count, FeedQueue& queue) {
    while (held_.size() > count)
        leave_out_oldest_held(queue);
    show_held_in_tail(count, queue);
}

void OutputBudget::show_held_in_tail(std::size_t count, FeedQueue& queue) {
    // After these lines, anything left out is a new gap with a marker of its own.
    open_marker_ = -1;
    for (std::size_t i = held_.size() - count; i < held_.size(); ++i) {
        const QString& line = held_[i];
        --tail_left_.lines;
        tail_left_.characters -= line.size();
        ++queued_.lines;
        queued_.characters += line.size();
        queue.append(FeedEntry{line, FeedEntry::Kind::Line, run_, -1});
    }
    held_.clear();
    held_characters_ = 0;
}

QString OutputBudget::text(const FeedEntry& entry) const {
    if (entry.kind != FeedEntry::Kind::Marker || entry.run != run_)
        return entry.text;
    const Marker& marker = markers_[std::size_t(entry.marker)];
    return marker_text(marker.left_out, marker.final);
}

std::vector<OutputBudget::Edit> OutputBudget::shown(const FeedQueue& shown, qint64 first_block) {
    qint64 block = first_block;
    for (const FeedEntry& entry : shown) {
        if (entry.run != run_ || entry.kind == FeedEntry::Kind::Message) {
            block += blocks_in(entry.text);
            continue;
        }
        if (entry.kind == FeedEntry::Kind::Line) {
            --queued_.lines;
            queued_.characters -= entry.text.size();
        } else {
            Marker& marker = markers_[std::size_t(entry.marker)];
            marker.block = block;
            marker.shown_left_out = marker.left_out;
            marker.shown_final = marker.final;
        }
        ++block;
    }

    std::vector<Edit> edits;
    for (Marker& marker : markers_) {
        if (marker.block < 0 ||
            (marker.shown_left_out == marker.left_out && marker.shown_final == marker.final))
            continue;
        edits.push_back(Edit{marker.block, marker_text(marker.left_out, marker.final)});
        marker.shown_left_out = marker.left_out;
        marker.shown_final = marker.final;
    }
    return edits;
}

void OutputBudget::view_cleared() {
    if (open_marker_ >= 0 && markers_[std::size_t(open_marker_)].block >= 0)
        open_marker_ = -1; // the next line left out gets a marker of its own
    for (Marker& marker : markers_)
        marker.block = -1;
}

} // namespace app
