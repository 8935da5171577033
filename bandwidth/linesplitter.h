#pragma once

#include "streamdecoder.h"

#include <QString>
#include <QStringList>

// Turns a byte stream that arrives in arbitrary pieces into text lines.
//
// Bytes are decoded with one decoder kept for the whole stream, so a character
// whose bytes are split between two pieces still comes out whole; bytes that do
// not decode become U+FFFD. A line ends at LF, CR or CR LF (one end). A CR that
// is the last character seen so far may be the first half of CR LF, so its line
// is held back until the next character (or the end of the stream) decides.
class LineSplitter {
public:
    // `encoding` names the text encoding; empty: the locale's.
    explicit LineSplitter(const QByteArray& encoding = {});

    LineSplitter(const LineSplitter&) = delete;
    LineSplitter& operator=(const LineSplitter&) = delete;

    // The lines that this piece completes, without their line ends, in order.
    QStringList feed(const QByteArray& bytes);

    // The end of the stream: the held-back line, or the last line when it has no
    // end. Bytes of an unfinished character count as one undecodable character.
    QStringList finish();

private:
    StreamDecoder decoder;
    QString partial;         // text of the line being read
    bool cr_pending = false; // `partial` is a whole line ended by a CR seen last
};
