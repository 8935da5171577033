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

using Size = decltype(QString().size()); // int on Qt 5

// A character a view draws as nothing or as an empty box, or that changes how
// the rest of the line is drawn: controls, the separators that split a line,
// and every format character (Unicode's category Cf): the bidirectional
// embeddings, overrides, isolates and marks, which reorder what follows them,
// and the zero-width ones, the soft hyphen, the byte-order mark and the tag
// characters, which show as nothing.
bool needs_sign(char32_t c) {
    if (c < 0x20)
        return c != U'\t';
    if ((c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
        return true;
    // QTextCursor takes these two for frame boundaries.
    if (c == 0xFDD0 || c == 0xFDD1)
        return true;
    // The soft hyphen is the first format character: plain text costs no lookup.
    return c >= 0xAD && QChar::category(uint(c)) == QChar::Other_Format;
}

// As C and Python write the character: two, four or eight lower-case hex
// digits. Written in place: a line of control bytes is thousands of escapes.
void append_escape(QString& shown, char32_t c) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    const int count = c <= 0xFF ? 2 : c <= 0xFFFF ? 4 : 8;
    shown += QLatin1Char('\\');
    shown += QLatin1Char(count == 2 ? 'x' : count == 4 ? 'u' : 'U');
    for (int shift = 4 * (count - 1); shift >= 0; shift -= 4)
        shown += QChar(digits[(c >> shift) & 0xF]);
}

} // namespace

QString LineSplitter::visible(const QString& text) {
    QString shown;
    Size copied = 0; // text before this is in `shown` already
    const Size size = text.size();
    for (Size i = 0; i < size;) {
        const Size at = i;
        char32_t c = text.at(i++).unicode();
        // The tag characters and the other format characters beyond the
        // Basic Multilingual Plane come as surrogate pairs.
        if (QChar::isHighSurrogate(c) && i < size && text.at(i).isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text.at(i++).unicode());
        if (!needs_sign(c))
            continue;
        if (copied == 0)
            shown.reserve(size + 16);
        shown.append(text.constData() + copied, at - copied);
        append_escape(shown, c);
        copied = i;
    }
    if (copied == 0)
        return text; // the usual case: no copy
    shown.append(text.constData() + copied, size - copied);
    return shown;
}

} // namespace bandwidth
