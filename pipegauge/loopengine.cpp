// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/loopengine.h"

#include "pipegauge/textformat.h"
#include "usb/descriptors.h"
#include "usb/usberror.h"

#include <algorithm>
#include <cstdio>

namespace pipegauge {

namespace {

// Bytes shown on each side of a bad byte.
constexpr size_t kDumpContext = 8;

} // namespace

LoopEngine::LoopEngine(libusb_context* context, const LoopSettings& settings)
    : EngineCore(context), settings_(settings),
      writes_(settings.out, faults_, [this](Slot& slot) { complete_write(slot); }),
      reads_(settings.in, faults_, [this](Slot& slot) { complete_read(slot); }) {
    // Every write must find reads queued for all its bytes; a single write
    // larger than the reads in flight still has to be allowed.
    window_ = std::max<uint64_t>(uint64_t(settings_.in.depth) * settings_.in.transfer_size,
                                 settings_.out.transfer_size);
}

void LoopEngine::start() {
    if (!writes_.allocated() || !reads_.allocated())
        return;
    // Reads first, so that the first bytes written find a place to go.
    for (Slot& slot : reads_.slots()) {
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
    for (Slot& slot : reads_.slots()) {
        if (!slot.in_flight && !reads_.submit(slot))
            return;
    }
}

std::optional<StallRecovery> LoopEngine::recover_stalled_endpoint() const {
    const std::optional<uint8_t> endpoint = faults_.stalled_endpoint();
    if (!endpoint)
        return std::nullopt;
    return (*endpoint == writes_.endpoint() ? writes_ : reads_).recover_from_stall();
}

LoopProgress LoopEngine::take_progress() {
    const LoopProgress progress = progress_;
    progress_ = LoopProgress{};
    return progress;
}

void LoopEngine::complete_write(Slot& slot) {
    const auto now = Clock::now();
    Record& record = records_[static_cast<size_t>(slot.tag - front_id_)];
    const size_t accepted = std::min(writes_.received(slot).size, record.length);
    if (record.read_early > accepted) {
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
        faults_.data_moved(writes_.endpoint());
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
    const TransferQueue::Received received = reads_.received(slot);
    if (received.overcount) {
        // The error read mode counts; but with a made-up count nothing that
        // follows can be matched to what was sent, so the loop ends on it.
        stream_lost_ = true;
        faults_.fail(
            Outcome::TransferError,
            "endpoint " + usb::endpoint_name(reads_.endpoint()) + ": " + *received.overcount, true);
        return;
    }
    progress_.read += received.size;
    if (received.size > 0) {
        faults_.data_moved(reads_.endpoint());
        if (!mismatch_ && !stream_lost_)
            consume(slot.data, received.size, now);
    }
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
    for (Slot& slot : writes_.slots()) {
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

} // namespace pipegauge
