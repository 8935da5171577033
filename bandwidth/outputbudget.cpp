// SPDX-License-Identifier: GPL-3.0-or-later
#include "bandwidth/outputbudget.h"

#include <algorithm>

namespace bandwidth {

namespace {

// How many blocks a text view makes of `text`: it starts a new one at each
// line feed, carriage return (a CR LF pair being one), paragraph separator
// and frame boundary. A tester's lines hold none of these (they are shown as
// escapes); the window's own messages may.
qint64 blocks_in(const QString& text) {
    // Even an empty text takes one block. "a\r\nb\n" makes three: the CR is skipped in favour of
    // its LF, and the final LF opens an empty block.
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

OutputBudget::OutputBudget(const Limits& limits) : limits_(limits) {}

QString OutputBudget::marker_text(qint64 left_out, bool final) {
    return QStringLiteral("\u2026 %1 %2 left out%3 \u2026")
        .arg(left_out)
        .arg(left_out == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
        .arg(final ? QString() : QStringLiteral(" so far"));
}

void OutputBudget::start_run(FeedQueue& queue) {
    // What the last run still has queued is shown as it stands, untracked.
    for (FeedEntry& entry : queue) {
        // The text has to be resolved before the reset below: text() finds a marker's count only
        // while the entry's run equals run_ and markers_ is still filled.
        if (entry.kind != FeedEntry::Kind::Message && entry.run == run_) {
            entry.text = text(entry);
            entry.kind = FeedEntry::Kind::Message;
        }
    }
    // The assignment below puts run_ back to its initial 1, so the next number is worked out
    // first. A fresh number keeps shown() from counting leftovers of earlier runs.
    const int next_run = run_ + 1;
    *this = OutputBudget(limits_);
    run_ = next_run;
}

void OutputBudget::take(const QString& line, FeedQueue& queue) {
    // Counted before the line's fate is decided, so eased() judges what the tester prints,
    // including lines held or left out.
    ++this_tick_.lines;
    this_tick_.characters += line.size();
    const Bound& per_tick = limits_.per_tick;
    // Tested before this line is added: with the default limits, 20000 lines already queued (2000
    // * 10) make the next one start the flood.
    if (!flooding_ && (queued_.lines >= per_tick.lines * limits_.backlog_ticks ||
                       queued_.characters >= per_tick.characters * limits_.backlog_ticks))
        flooding_ = true;
    if (!flooding_) {
        queue_line(line, queue);
        return;
    }
    held_.push_back(line);
    held_characters_ += line.size();
    // The oldest held lines go first. A single line longer than the character bound is still kept,
    // so a flood can end with its latest line.
    while (qint64(held_.size()) > limits_.held.lines ||
           (held_characters_ > limits_.held.characters && held_.size() > 1)) {
        held_characters_ -= held_.front().size();
        held_.pop_front();
        leave_out_held_line(queue);
    }
}

void OutputBudget::queue_line(const QString& line, FeedQueue& queue) {
    FeedEntry::Kind kind = FeedEntry::Kind::TailLine;
    if (head_open_) {
        if (head_.lines < limits_.head.lines &&
            head_.characters + line.size() <= limits_.head.characters) {
            kind = FeedEntry::Kind::HeadLine;
            ++head_.lines;
            head_.characters += line.size();
        } else {
            // Closed for the rest of the run, even if a later, shorter line would fit; otherwise
            // head lines could follow tail lines.
            head_open_ = false;
        }
    }
    ++queued_.lines;
    queued_.characters += line.size();
    queue.append(FeedEntry{line, kind, run_, -1});
}

void OutputBudget::leave_out_held_line(FeedQueue& queue) {
    // Lines after a gap are never the run's first lines.
    head_open_ = false;
    // One marker serves the whole flood: the first line left out queues it at the gap, later ones
    // only raise its count. Its entry carries no text, since text() words it from the count.
    if (open_marker_ < 0) {
        open_marker_ = int(markers_.size());
        markers_.push_back(Marker{});
        queue.append(FeedEntry{{}, FeedEntry::Kind::Marker, run_, open_marker_});
    }
    ++markers_[std::size_t(open_marker_)].left_out;
}

void OutputBudget::end_run(FeedQueue& queue) {
    // The held lines are queued first, while the run is still open; run_ended_ then makes a marker
    // that trim() creates later start out final.
    release_held(queue);
    for (Marker& marker : markers_)
        marker.final = true;
    run_ended_ = true;
}

bool OutputBudget::eased() const {
    // Without a full window of ticks there is no verdict, so a flood cannot ease in a run's first
    // moments.
    if (int(recent_ticks_.size()) < limits_.easing_ticks)
        return false;
    Arrivals sum;
    for (const Arrivals& tick : recent_ticks_) {
        sum.lines += tick.lines;
        sum.characters += tick.characters;
    }
    // Doubling the sum avoids a rounded half. By default four ticks may bring at most 4000 lines
    // and 65536 characters together.
    return sum.lines * 2 <= limits_.per_tick.lines * limits_.easing_ticks &&
           sum.characters * 2 <= limits_.per_tick.characters * limits_.easing_ticks;
}

void OutputBudget::tick(FeedQueue& queue) {
    recent_ticks_.push_back(this_tick_);
    this_tick_ = {};
    while (int(recent_ticks_.size()) > limits_.easing_ticks)
        recent_ticks_.pop_front();
    const Bound& per_tick = limits_.per_tick;
    // The held lines go out once the backlog leaves room for them, so that
    // they too are shown within the backlog's ticks.
    if (flooding_ && eased() &&
        queued_.lines + qint64(held_.size()) <= per_tick.lines * limits_.backlog_ticks &&
        queued_.characters + held_characters_ <= per_tick.characters * limits_.backlog_ticks)
        release_held(queue);
}

// Goes through queue_line() rather than take(), so the lines are not counted as arrivals twice.
// Dropping open_marker_ gives the next flood a marker of its own.
void OutputBudget::release_held(FeedQueue& queue) {
    flooding_ = false;
    open_marker_ = -1;
    for (const QString& line : held_)
        queue_line(line, queue);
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
        // Entries of earlier runs only move the block count on: their lines are no longer in
        // queued_, and their marker numbers mean nothing in markers_.
        const bool ours = entry.run == run_;
        switch (ours ? entry.kind : FeedEntry::Kind::Message) {
        case FeedEntry::Kind::Message:
            block += blocks_in(entry.text);
            continue;
        case FeedEntry::Kind::HeadLine:
            --queued_.lines;
            queued_.characters -= entry.text.size();
            break;
        case FeedEntry::Kind::TailLine:
            --queued_.lines;
            queued_.characters -= entry.text.size();
            // Stored with removed_ added, so one counter shifts all entries at once: block 500
            // recorded at removed_ 30 is kept as 530, and after 10 more removals reads as 490.
            tail_.push_back(Shown{block + removed_, entry.text.size(), -1});
            ++tail_size_.lines;
            tail_size_.characters += entry.text.size();
            break;
        case FeedEntry::Kind::Marker: {
            Marker& marker = markers_[std::size_t(entry.marker)];
            marker.block = block + removed_;
            // The appended text is taken to be what text() gives now, so an edit follows only when
            // the count or the wording changes after this.
            marker.shown_left_out = marker.left_out;
            marker.shown_final = marker.final;
            tail_.push_back(Shown{block + removed_, 0, entry.marker});
            break;
        }
        }
        ++block;
    }

    std::vector<qint64> removed_blocks;
    // Must precede the marker edits, because trimming raises counts and can add a marker.
    trim(removed_blocks);

    std::vector<Edit> edits;
    for (std::size_t i = 0; i < markers_.size(); ++i) {
        Marker& marker = markers_[i];
        if (marker.block < 0)
            continue;
        if (marker.shown_left_out != marker.left_out || marker.shown_final != marker.final) {
            // The junction's number is used as it stands, since the blocks trim() removes lie
            // after it. Other markers shift with removed_.
            const qint64 now = int(i) == junction_ ? junction_block_ : marker.block - removed_;
            edits.push_back(Edit{now, 0, marker_text(marker.left_out, marker.final)});
            marker.shown_left_out = marker.left_out;
            marker.shown_final = marker.final;
        }
    }
    // From the last to the first, so that each range's number still holds.
    std::sort(removed_blocks.begin(), removed_blocks.end(), std::greater<>());
    // Joins neighbouring blocks into one edit: 12, 11, 10, 7 become three blocks from 10 and one
    // block at 7.
    for (std::size_t i = 0; i < removed_blocks.size();) {
        std::size_t end = i + 1;
        while (end < removed_blocks.size() && removed_blocks[end] == removed_blocks[end - 1] - 1)
            ++end;
        edits.push_back(Edit{removed_blocks[end - 1], qint64(end - i), {}});
        i = end;
    }
    // Advanced only now, as the numbers above all refer to the view before these edits.
    removed_ += qint64(removed_blocks.size());
    return edits;
}

void OutputBudget::trim(std::vector<qint64>& removed_blocks) {
    const auto over = [this] {
        return tail_size_.lines > limits_.tail.lines ||
               tail_size_.characters > limits_.tail.characters;
    };
    while (!tail_.empty()) {
        const Shown front = tail_.front();
        if (front.marker >= 0) {
            // A marker at the tail's front stands right after the head: it
            // becomes the one there, or joins it.
            Marker& marker = markers_[std::size_t(front.marker)];
            tail_.pop_front();
            if (junction_ < 0) {
                junction_ = front.marker;
                junction_block_ = block_now(front);
                continue;
            }
            markers_[std::size_t(junction_)].left_out += marker.left_out;
            // A flood still running goes on counting in the marker that absorbed its own. The
            // absorbed one stays in markers_, so that the other indexes hold, but block -1
            // excludes it from edits.
            if (open_marker_ == front.marker)
                open_marker_ = junction_;
            marker.block = -1;
            removed_blocks.push_back(block_now(front));
            continue;
        }
        // Markers at the front are dealt with even within budget; lines leave only above it.
        if (!over())
            break;
        tail_.pop_front();
        --tail_size_.lines;
        tail_size_.characters -= front.characters;
        if (junction_ < 0) {
            // The line's own block becomes the marker that counts it.
            junction_ = int(markers_.size());
            // With three lines over the bound and no junction yet, the first one's block turns
            // into the marker, the other two are removed, and the count ends at 3. The new
            // marker's shown_left_out of -1 makes shown() write its text.
            junction_block_ = block_now(front);
            Marker marker;
            marker.left_out = 1;
            marker.final = run_ended_;
            marker.block = junction_block_;
            markers_.push_back(marker);
        } else {
            ++markers_[std::size_t(junction_)].left_out;
            removed_blocks.push_back(block_now(front));
        }
    }
}

void OutputBudget::view_cleared() {
    tail_.clear();
    tail_size_ = {};
    removed_ = 0;
    junction_ = -1;
    // A marker still queued has block -1 and stays open, as it has yet to appear. This test needs
    // the block numbers that the loop below wipes.
    if (open_marker_ >= 0 && markers_[std::size_t(open_marker_)].block >= 0)
        open_marker_ = -1; // the next line left out gets a marker of its own
    for (Marker& marker : markers_)
        marker.block = -1;
}

} // namespace bandwidth
