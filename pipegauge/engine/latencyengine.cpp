// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/engine/latencyengine.h"

#include "pipegauge/base/stopsignal.h"
#include "pipegauge/base/textformat.h"
#include "usb/descriptors.h"

#include <algorithm>
#include <vector>

namespace pipegauge {

namespace {

// Bytes shown on each side of a bad byte, as a loop shows them.
constexpr size_t kDumpContext = 8;

} // namespace

// Times a loop one transfer at a time: a round trip submits the read, then the write, and the two
// completions, which run inside event handling, each record their half in shared counters.
// Whichever half arrives last closes the round trip, adds its time to both histograms and moves
// the pattern on. A mismatch, a failed transfer or a stop leaves active_ set, so no further round
// trip can start over unfinished state.
LatencyEngine::LatencyEngine(libusb_context* context, const LatencySettings& settings)
    : EngineCore(context), settings_(settings),
      writes_(settings.out, faults_, [this](Slot& slot) { complete_write(slot); }),
      reads_(settings.in, faults_, [this](Slot& slot) { complete_read(slot); }) {}

void LatencyEngine::start() {
    if (!writes_.allocated() || !reads_.allocated())
        return;
    start_round_trip();
}

void LatencyEngine::handle_events(int timeout_ms) {
    // The deadline is fixed once, so repeated waits share one bound. With 100 ms asked and 30.4 ms
    // gone, the next wait gets 69 ms; less than a whole millisecond left truncates to 0 and ends
    // the loop.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        EngineCore::handle_events(timeout_ms);
        if (!active_ || stopping() || StopSignal::requested())
            return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return;
        timeout_ms = static_cast<int>(left);
    }
}

void LatencyEngine::stop() {
    // Cancelling only asks: the transfers still come back through later event handling, so the
    // caller keeps handling events until busy() is false.
    stopped_ = true;
    starting_ = false;
    writes_.cancel();
    reads_.cancel();
}

uint64_t LatencyEngine::outstanding() const {
    // The comparison guards the unsigned subtraction, since the awaited length can drop when the
    // write completes. With 512 bytes sent and 200 back this gives 312; once the device reports
    // only 200 taken, it gives 0.
    return active_ && echo_length() > echoed_ ? echo_length() - echoed_ : 0;
}

LatencyProgress LatencyEngine::take_progress() {
    const LatencyProgress progress = progress_;
    progress_ = LatencyProgress{};
    return progress;
}

LatencyHistogram LatencyEngine::take_interval_latency() {
    LatencyHistogram interval;
    std::swap(interval, interval_latency_);
    return interval;
}

std::optional<StallRecovery> LatencyEngine::recover_stalled_endpoint() const {
    return recover_stalled(faults_, writes_, reads_);
}

void LatencyEngine::start_round_trip() {
    if (active_ || stopping() || !starting_ || finished())
        return;
    Slot& write = writes_.transfer_slots().front();
    Slot& read = reads_.transfer_slots().front();
    write.length = writes_.next_length();
    settings_.pattern->fill(write.data, write.length, pattern_offset_);
    length_ = write.length;
    accepted_ = 0;
    echoed_ = 0;
    write_done_ = false;
    active_ = true;
    // A read left waiting by the previous round trip (one whose write the
    // device took nothing of) is still the one to catch this echo.
    if (!read.in_flight && !reads_.submit(read))
        return;
    // Taken after the read is queued, so that queuing it does not count towards the round trip's
    // time.
    sent_at_ = Clock::now();
    writes_.submit(write);
}

void LatencyEngine::complete_write(Slot& slot) {
    const TransferQueue::Received received = writes_.received(slot);
    if (received.overcount) {
        writes_.fail_on_overcount(*received.overcount);
        return;
    }
    const size_t accepted = std::min(received.size, slot.length);
    progress_.written += accepted;
    if (accepted > 0)
        writes_.moved_data(slot);
    if (stopping() || !writes_.may_go_on(slot)) {
        // A write cut by the stop or by a failure: what the device took of it
        // is all that can come back.
        write_done_ = true;
        accepted_ = accepted;
        return;
    }
    // An echo can arrive before the write's completion is seen, and is then checked against the
    // full length sent. If 512 bytes came back and the write now reports 256 taken, the two counts
    // contradict each other and the round trip cannot end normally.
    if (echoed_ > accepted) {
        faults_.fail(Outcome::VerifyFailed, "endpoint " + usb::endpoint_name(writes_.endpoint()) +
                                                ": a write of " + std::to_string(slot.length) +
                                                " bytes reported " + std::to_string(accepted) +
                                                " taken, but " + std::to_string(echoed_) +
                                                " of them had already come back");
        return;
    }
    write_done_ = true;
    accepted_ = accepted;
    end_round_trip_if_done();
}

void LatencyEngine::complete_read(Slot& slot) {
    // Read before the data is checked, so that the comparison's cost stays out of the measured
    // time.
    const auto now = Clock::now();
    const std::optional<size_t> size = reads_.take_read(slot, progress_.read);
    if (!size)
        return;
    if (*size > 0) {
        if (!mismatch_ && !check_echo(slot.data, *size))
            return;
        echoed_ += *size;
        echoed_at_ = now;
    }
    if (stopping() || !reads_.may_go_on(slot))
        return;
    // An echo may come in several reads. If 512 of 1024 bytes are back and the write has not
    // completed, the read is queued again; should the write then report 512 taken, complete_write
    // ends the round trip and this read stays waiting for the next one.
    if (active_ && echoed_ < echo_length() && !reads_.submit(slot))
        return;
    end_round_trip_if_done();
}

bool LatencyEngine::check_echo(const uint8_t* data, size_t size) {
    // Between round trips nothing is awaited, so any byte then counts as surplus. Within one, 600
    // bytes against 512 awaited have the first 512 compared, and a wrong byte among them is
    // reported ahead of the surplus at index 512.
    const size_t awaited = active_ ? echo_length() - std::min(echo_length(), echoed_) : 0;
    const size_t checked = std::min(size, awaited);
    const long long bad =
        settings_.pattern->first_mismatch(data, checked, pattern_offset_ + echoed_);
    if (bad >= 0) {
        report_mismatch(data, size, static_cast<size_t>(bad), false);
        return false;
    }
    if (size > awaited) {
        report_mismatch(data, size, checked, true);
        return false;
    }
    return true;
}

// `at` is the bad byte's index in `data`, whose first byte is byte `echoed_`
// of the echo awaited; `unexpected`: the echo was already whole.
void LatencyEngine::report_mismatch(const uint8_t* data, size_t size, size_t at, bool unexpected) {
    const size_t from = at > kDumpContext ? at - kDumpContext : 0;
    const size_t to = std::min(size, at + kDumpContext + 1);
    LoopMismatch mismatch;
    mismatch.offset = echoes_before_ + echoed_ + at;
    mismatch.unexpected = unexpected;
    mismatch.received = data[at];
    mismatch.dump_offset = mismatch.offset - (at - from);
    mismatch.received_bytes.assign(data + from, data + to);
    // What was awaited there: this echo's bytes, none past its end.
    const size_t echo_end = std::max(echoed_, echo_length()) - echoed_;
    if (from < echo_end) {
        mismatch.expected_bytes.resize(std::min(to, echo_end) - from);
        settings_.pattern->fill(mismatch.expected_bytes.data(), mismatch.expected_bytes.size(),
                                pattern_offset_ + echoed_ + from);
    }
    if (!unexpected)
        mismatch.expected = mismatch.expected_bytes[at - from];
    // The round trip in flight follows those that ended.
    const unsigned long long round_trip = round_trips_ + 1ULL;
    const std::string text =
        format("echo mismatch in round trip %llu at ", round_trip) +
        (unexpected ? stream_surplus(mismatch.offset, mismatch.received, "the whole echo")
                    : stream_mismatch(mismatch.offset, mismatch.received, mismatch.expected));
    mismatch_ = std::move(mismatch);
    faults_.fail(Outcome::VerifyFailed, text);
}

void LatencyEngine::end_round_trip_if_done() {
    // Called from both completions, because either can be the last.
    if (!active_ || !write_done_ || echoed_ < accepted_)
        return;
    active_ = false;
    // A write the device took nothing of ends without a sample: no echo belongs to it, so
    // echoed_at_ would not be its own.
    if (accepted_ > 0) {
        const double seconds = std::chrono::duration<double>(echoed_at_ - sent_at_).count();
        latency_.add(seconds, 1);
        interval_latency_.add(seconds, 1);
        ++round_trips_;
        ++progress_.round_trips;
        progress_.bytes += accepted_;
        echoes_before_ += accepted_;
    }
    // Advances by what the device took, not by what was sent, after a short write too.
    pattern_offset_ = settings_.pattern->next_transfer_offset(pattern_offset_ + accepted_);
}

} // namespace pipegauge
