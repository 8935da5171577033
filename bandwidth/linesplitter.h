// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "bandwidth/linedecoder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace bandwidth {

// Turns a byte stream that arrives in arbitrary pieces into text lines, fit to
// be shown in a text view.
//
// A line ends at LF, CR or CR LF (one end). A CR that is the last byte seen so
// far may be the first half of CR LF, so its line is held back until the next
// byte (or the end of the stream) decides. Each line is decoded whole, so a
// character whose bytes are split between two pieces still comes out whole;
// bytes that do not decode become U+FFFD.
//
// A line longer than the bound is cut: only its first bytes are kept (fewer
// when the bound falls inside a UTF-8 character), the rest is counted and
// dropped as it arrives, and the line says how much was cut. So however long a
// line runs, the splitter holds no more than the bound, and a text view is
// never handed a line it takes seconds to lay out.
//
// Control and format characters are shown as escapes, not passed on: a view
// would draw nothing for them, some (a paragraph separator, say) would even
// split the line, and the bidirectional ones would reorder it, so that it
// showed something other than what it holds.
class LineSplitter {
public:
    // Far above any line a tester writes, which is a hundred bytes or so.
    static constexpr qsizetype default_max_line_bytes = 4096;

    // `encoding` names the text encoding; empty: the locale's.
    explicit LineSplitter(const QByteArray& encoding = {},
                          qsizetype max_line_bytes = default_max_line_bytes);

    LineSplitter(const LineSplitter&) = delete;
    LineSplitter& operator=(const LineSplitter&) = delete;

    // The lines that this piece completes, without their line ends, in order.
    QStringList feed(const QByteArray& bytes);

    // The end of the stream: the held-back line, or the last line when it has no
    // end. Bytes of an unfinished character count as one undecodable character.
    QStringList finish();

    // `text` with each control and format character written as an escape
    // that every font draws, as C and Python write it: C0 controls but TAB,
    // DEL and C1 controls as "\x1b", line and paragraph separators (and the two
    // characters a text document takes for frame boundaries) as "\u2029", and
    // every format character (Unicode's category Cf: bidirectional controls,
    // zero-width characters, the soft hyphen, the byte-order mark) as "\u202e"
    // or, beyond the Basic Multilingual Plane (the tag characters), as
    // "\U000e0041". Hex digits are lower case; a backslash the text holds
    // itself stays as it is.
    static QString visible(const QString& text);

private:
    void take(const char* bytes, qsizetype size);
    QString end_line();

    const LineDecoder decoder_;
    const qsizetype max_line_bytes_;
    QByteArray kept_;      // the first bytes of the line being read
    qint64 cut_bytes_ = 0; // bytes of that line dropped past the bound
    QString held_;         // a whole line, ended by the CR seen last
    bool cr_pending_ = false;
};

} // namespace bandwidth
