// SPDX-License-Identifier: GPL-3.0-or-later
#include "bandwidth/linesplitter.h"

#include <algorithm>
#include <cstring>

namespace bandwidth {

LineSplitter::LineSplitter(const QByteArray& encoding, qsizetype max_line_bytes)
    : decoder_(encoding), max_line_bytes_(max_line_bytes) {}

QStringList LineSplitter::feed(const QByteArray& bytes) {
    QStringList lines;
    const char* const data = bytes.constData();
    const char* const data_end = data + bytes.size();
    const char* run_start = data;
    if (cr_pending_ && run_start != data_end) {
        // The held line ends here; an LF right after its CR is part of that end.
        cr_pending_ = false;
        lines.append(held_);
        held_.clear();
        if (*run_start == '\n')
            ++run_start;
    }
    // Line ends are looked for with memchr, whose speed a flood of output or
    // one endless line needs; each search covers the rest of the piece only
    // once, whatever mix of CR and LF the lines end with.
    const auto find = [data_end](const char* from, char c) {
        const void* found = std::memchr(from, c, std::size_t(data_end - from));
        return found ? static_cast<const char*>(found) : data_end;
    };
    const char* next_lf = find(run_start, '\n');
    const char* next_cr = find(run_start, '\r');
    for (;;) {
        const char* const line_end = std::min(next_lf, next_cr);
        take(run_start, line_end - run_start);
        if (line_end == data_end)
            break;
        run_start = line_end + 1;
        if (*line_end == '\r') {
            if (run_start == data_end) {
                // Cannot tell CR from CR LF yet: hold the line until more arrives.
                held_ = end_line();
                cr_pending_ = true;
                break;
            }
            if (*run_start == '\n')
                ++run_start;
        }
        lines.append(end_line());
        if (next_lf < run_start)
            next_lf = find(run_start, '\n');
        if (next_cr < run_start)
            next_cr = find(run_start, '\r');
    }
    return lines;
}

QStringList LineSplitter::finish() {
    QStringList lines;
    if (cr_pending_) {
        lines.append(held_);
        held_.clear();
        cr_pending_ = false;
    }
    if (!kept_.isEmpty() || cut_bytes_ > 0)
        lines.append(end_line());
    return lines;
}

void LineSplitter::take(const char* bytes, qsizetype size) {
    using Size = decltype(kept_.size()); // int on Qt 5; the bound fits in it
    const auto taken = Size(std::min(size, std::max<qsizetype>(0, max_line_bytes_ - kept_.size())));
    kept_.append(bytes, taken);
    cut_bytes_ += size - taken;
}

QString LineSplitter::end_line() {
    if (cut_bytes_ > 0) {
        // A character the bound falls inside goes with the cut part, whole.
        const auto whole = decoder_.whole_characters(kept_);
        cut_bytes_ += kept_.size() - whole;
        kept_.truncate(whole);
    }
    QString line = visible(decoder_.decode(kept_));
    if (cut_bytes_ > 0) {
        line += QStringLiteral(" [line cut at %1 bytes: %2 more %3 not shown]")
                    .arg(max_line_bytes_)
                    .arg(cut_bytes_)
                    .arg(cut_bytes_ == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"));
    }
    kept_.clear();
    cut_bytes_ = 0;
    return line;
}

namespace {

bool needs_sign(char16_t c) {
    return c < 0x20 ? c != u'\t'
                    : (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
                          // QTextCursor takes these two for frame boundaries.
                          c == 0xFDD0 || c == 0xFDD1;
}

} // namespace

QString LineSplitter::visible(const QString& text) {
    const auto first =
        std::find_if(text.begin(), text.end(), [](QChar c) { return needs_sign(c.unicode()); });
    if (first == text.end())
        return text; // the usual case: no copy
    QString shown(text.constData(), decltype(text.size())(first - text.begin()));
    for (auto it = first; it != text.end(); ++it) {
        const char16_t c = it->unicode();
        if (!needs_sign(c))
            shown += *it;
        else if (c <= 0xFF)
            shown += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else
            shown += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    }
    return shown;
}

} // namespace bandwidth
