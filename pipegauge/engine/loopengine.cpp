// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/engine/loopengine.h"

#include "pipegauge/base/stopsignal.h"
#include "pipegauge/base/textformat.h"
#include "usb/descriptors.h"
#include "usb/usberror.h"

#include <algorithm>
#include <cstdio>

namespace pipegauge {

namespace {

// Bytes shown on each side of a bad byte.
constexpr size_t kDumpContext = 8;
// How long a wind-down lets reads wait with every write done before it takes
// what they hold: well above a loop's round trip, well below the watch.
constexpr double kHandOverAfter = 0.1;

double seconds_since(LoopEngine::Clock::time_point start) {
    return std::chrono::duration<double>(LoopEngine::Clock::now() - start).count();
}

} // namespace

LoopEngine::LoopEngine(libusb_context* context, const LoopSettings& settings)
    : EngineCore(context), settings_(settings),
      writes_(settings.out, faults_, [this](Slot& slot) { complete_write(slot); }),
      reads_(settings.in, faults_, [this](Slot& slot) { complete_read(slot); }) {
    // Every write must find reads queued for all its bytes; a single write
    // larger than the reads in flight still has to be allowed.
    window_ = std::max<uint64_t>(uint64_t(settings_.in.depth) * settings_.in.transfer_size,
                                 settings_.out.transfer_size);
    // The pieces not yet wholly back: the writes in flight and those done
    // whose bytes the reads in flight still hold. Shorter writes (--vary)
    // may need more, and the ring grows to what the stream needs once.
    records_.reserve(settings_.out.depth + window_ / std::max(1u, settings_.out.transfer_size) + 1);
}

void LoopEngine::start() {
    if (!writes_.allocated() || !reads_.allocated())
        return;
    // Reads first, so that the first bytes written find a place to go.
    for (Slot& slot : reads_.transfer_slots()) {
        if (!reads_.submit(slot))
            return;
    }
    submit_writes();
}

void LoopEngine::stop_writing() {
    writing_ = false;
}

void LoopEngine::stop() {
    stopped_ = true;
    writing_ = false;
    writes_.cancel();
    reads_.cancel();
}

void LoopEngine::resume_reading() {
    stopped_ = false;
    writing_ = false;
    for (Slot& slot : reads_.transfer_slots()) {
        if (!slot.in_flight && !reads_.submit(slot))
            return;
    }
}

std::optional<StallRecovery> LoopEngine::recover_stalled_endpoint() const {
    return recover_stalled(faults_, writes_, reads_);
}

LoopProgress LoopEngine::take_progress() {
    const LoopProgress progress = progress_;
    progress_ = LoopProgress{};
    return progress;
}

void LoopEngine::complete_write(Slot& slot) {
    const auto now = Clock::now();
    Record& record = records_[static_cast<size_t>(slot.tag - front_id_)];
    const TransferQueue::Received received = writes_.received(slot);
    if (received.overcount) {
        // What the device took of this write is unknown: nothing that comes
        // back from here on can be matched to what was sent.
        stream_lost_ = true;
        writes_.fail_on_overcount(*received.overcount);
    }
    const size_t accepted = std::min(received.size, record.length);
    if (record.read_early > accepted && !received.overcount) {
        // More of this write came back than the device says it took: every
        // count from here on would be off, so the stream cannot be followed.
        stream_lost_ = true;
        faults_.fail(Outcome::VerifyFailed, "endpoint " + usb::endpoint_name(writes_.endpoint()) +
                                                ": a write of " + std::to_string(record.length) +
                                                " bytes reported " + std::to_string(accepted) +
                                                " taken, but " + std::to_string(record.read_early) +
                                                " of them had already come back");
    }
    record.done = true;
    record.done_at = now;
    record.accepted = accepted;
    // What the device did not take will not come back.
    committed_ -= record.length - accepted;
    accepted_ += accepted;
    progress_.written += accepted;
    if (slot.transfer->status == LIBUSB_TRANSFER_CANCELLED) {
        ++cut_writes_;
        cut_write_bytes_ += accepted;
    }
    if (accepted > 0)
        writes_.moved_data(slot);
    if (record.read_early > 0) {
        // Back before the host heard that the write had ended: no measurable
        // round trip.
        latency_.add(0.0, record.read_early);
        record.read_early = 0;
    }
    // Pieces that are complete and wholly read back are of no more use.
    while (!records_.empty() && read_index_ > 0 && records_.front().done) {
        records_.pop_front();
        ++front_id_;
        --read_index_;
    }
    if (!stopping() && writes_.may_go_on(slot))
        submit_writes();
}

void LoopEngine::complete_read(Slot& slot) {
    const auto now = Clock::now();
    const std::optional<size_t> size = reads_.take_read(slot, progress_.read);
    if (!size) {
        // With a made-up count nothing that follows can be matched to what
        // was sent.
        stream_lost_ = true;
        return;
    }
    if (*size > 0 && !mismatch_ && !stream_lost_)
        consume(slot.data, *size, now);
    if (!stopping() && reads_.may_go_on(slot) && reads_.submit(slot))
        submit_writes();
}

void LoopEngine::consume(const uint8_t* data, size_t size, Clock::time_point now) {
    size_t done = 0;
    while (done < size) {
        // Skip pieces that are wholly back, and those the device took nothing of.
        while (read_index_ < records_.size()) {
            const Record& record = records_[read_index_];
            if (read_position_ < (record.done ? record.accepted : record.length))
                break;
            ++read_index_;
            read_position_ = 0;
        }
        if (read_index_ >= records_.size()) {
            report_mismatch(data, size, done, nullptr, 0);
            return;
        }
        Record& record = records_[read_index_];
        const size_t limit = record.done ? record.accepted : record.length;
        const size_t chunk = std::min(size - done, limit - read_position_);
        if (settings_.verify) {
            const long long bad = settings_.pattern->first_mismatch(
                data + done, chunk, record.pattern_offset + read_position_);
            if (bad >= 0) {
                looped_ += static_cast<uint64_t>(bad);
                progress_.looped += static_cast<uint64_t>(bad);
                report_mismatch(data, size, done + static_cast<size_t>(bad), &record,
                                read_position_ + static_cast<size_t>(bad));
                return;
            }
            remember_tail(data + done, chunk);
        }
        if (record.done)
            latency_.add(std::chrono::duration<double>(now - record.done_at).count(), chunk);
        else
            record.read_early += chunk;
        read_position_ += chunk;
        looped_ += chunk;
        progress_.looped += chunk;
        done += chunk;
    }
    while (!records_.empty() && records_.front().done &&
           (read_index_ > 0 || read_position_ >= records_.front().accepted)) {
        if (read_index_ == 0)
            read_position_ = 0;
        else
            --read_index_;
        records_.pop_front();
        ++front_id_;
    }
}

void LoopEngine::remember_tail(const uint8_t* data, size_t size) {
    const size_t keep = std::min(size, kDumpContext);
    tail_.insert(tail_.end(), data + size - keep, data + size);
    if (tail_.size() > kDumpContext)
        tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(kDumpContext));
}

// `at` is the bad byte's index in `data`; `record` and `record_position` say
// where the stream expected it, or `record` is null when nothing was expected.
void LoopEngine::report_mismatch(const uint8_t* data, size_t size, size_t at, const Record* record,
                                 size_t record_position) {
    if (settings_.verify)
        remember_tail(data, at);
    // Before the bad byte both streams agree (or were not checked): the bytes
    // that came back stand for both.
    LoopMismatch mismatch;
    mismatch.offset = looped_;
    mismatch.unexpected = record == nullptr;
    mismatch.received = data[at];
    mismatch.dump_offset = looped_ - tail_.size();
    mismatch.received_bytes = tail_;
    mismatch.received_bytes.insert(mismatch.received_bytes.end(), data + at,
                                   data + std::min(size, at + kDumpContext + 1));
    mismatch.expected_bytes = tail_;
    if (record) {
        std::vector<uint8_t> expected(kDumpContext + 1);
        settings_.pattern->fill(expected.data(), expected.size(),
                                record->pattern_offset + record_position);
        mismatch.expected = expected.front();
        mismatch.expected_bytes.insert(mismatch.expected_bytes.end(), expected.begin(),
                                       expected.end());
    }
    const std::string text =
        "loop mismatch at " +
        (record ? stream_mismatch(mismatch.offset, mismatch.received, mismatch.expected)
                : stream_surplus(mismatch.offset, mismatch.received, "every byte written"));
    mismatch_ = std::move(mismatch);
    faults_.fail(Outcome::VerifyFailed, text);
}

void LoopEngine::submit_writes() {
    for (Slot& slot : writes_.transfer_slots()) {
        if (stopping() || !writing_)
            return;
        if (slot.in_flight)
            continue;
        // Drawn once, whatever the window says, so that the lengths follow the
        // seed and not the timing.
        if (!next_write_length_)
            next_write_length_ = writes_.next_length();
        slot.length = *next_write_length_;
        if (committed_ - looped_ + slot.length > window_)
            return;
        settings_.pattern->fill(slot.data, slot.length, write_offset_);
        Record record;
        record.pattern_offset = write_offset_;
        record.length = slot.length;
        records_.push_back(record);
        slot.tag = front_id_ + records_.size() - 1;
        if (!writes_.submit(slot)) {
            records_.pop_back();
            return;
        }
        write_offset_ = settings_.pattern->next_transfer_offset(write_offset_ + slot.length);
        committed_ += slot.length;
        next_write_length_.reset();
    }
}

std::string lost_bytes_text(uint64_t lost, std::optional<uint64_t> accepted,
                            std::optional<double> quiet) {
    std::string text = accepted ? std::to_string(lost) + " of the " + std::to_string(*accepted) +
                                      " bytes the device took never came back"
                                : std::to_string(lost) + " bytes written never came back";
    if (quiet) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g s", *quiet);
        text += std::string(" (nothing came for ") + seconds + ")";
    }
    return text;
}

LoopEnd LoopEngine::wind_down(const WindDownLimits& limits, const WindDownWatch& watch) {
    LoopEnd end;
    end.how = wait_for_outstanding(limits, watch);
    end.writes_stuck = writes_busy();
    stop();
    end.settled = settle(limits, watch);
    end.outstanding = outstanding();
    return end;
}

LoopEnd LoopEngine::stop_and_settle(const WindDownLimits& limits, const WindDownWatch& watch) {
    LoopEnd end;
    end.writes_stuck = writes_busy();
    stop();
    end.settled = settle(limits, watch);
    end.outstanding = outstanding();
    return end;
}

// The bytes on their way back when the stream ends are part of it: the reads
// go on until they are all back, or nothing has come for `quiet` (the rest is
// lost), or the wait is cut short while bytes may still be coming: by its
// bound, or soon after a stop request (the rest is outstanding).
WindDownEnd LoopEngine::wait_for_outstanding(const WindDownLimits& limits,
                                             const WindDownWatch& watch) {
    stop_writing();
    const Clock::time_point began = Clock::now();
    double last_moved = 0;
    std::optional<double> stop_seen;
    double handed_over_at = -1;
    for (;;) {
        if (failure())
            return WindDownEnd::Failed;
        if (!writes_busy() && outstanding() == 0)
            return WindDownEnd::AllBack;
        if (watch.cut && watch.cut())
            return WindDownEnd::Cut;
        handle_events(limits.event_wait_ms);
        const double elapsed = seconds_since(began);
        if (pass_progress(watch))
            last_moved = elapsed;
        if (elapsed - last_moved >= limits.quiet)
            return WindDownEnd::Quiet;
        if (!stop_seen && StopSignal::requested())
            stop_seen = elapsed;
        if (stop_seen && elapsed - *stop_seen >= limits.stop_grace)
            return WindDownEnd::Stopped;
        if (elapsed >= limits.bound)
            return WindDownEnd::Bounded;
        // A stream that ended at a packet's end leaves the last read of whole
        // packets waiting for more that will not come. Once every write is
        // done and nothing has come for a moment, the reads are cancelled so
        // that they hand over what they hold, and start again for whatever
        // the device still has; once for each quiet, so that waiting for that
        // neither stretches the wind-down by the full watch nor passes for
        // lost bytes.
        if (!writes_busy() && elapsed - last_moved >= kHandOverAfter &&
            handed_over_at < last_moved) {
            handed_over_at = elapsed;
            stop();
            // Reads that do not come back when cancelled will not bring more.
            if (!settle(limits, watch))
                return WindDownEnd::Quiet;
            if (outstanding() > 0 && !failure())
                resume_reading();
        }
    }
}

bool LoopEngine::settle(const WindDownLimits& limits, const WindDownWatch& watch) {
    const Clock::time_point began = Clock::now();
    while (busy() && seconds_since(began) < limits.settle) {
        handle_events(limits.event_wait_ms);
        pass_progress(watch);
    }
    return !busy();
}

bool LoopEngine::pass_progress(const WindDownWatch& watch) {
    const LoopProgress progress = take_progress();
    if (watch.moved)
        watch.moved(progress);
    return progress.written + progress.read + progress.looped > 0;
}

} // namespace pipegauge
