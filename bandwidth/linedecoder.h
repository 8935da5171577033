// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace bandwidth {

// Decodes whole lines of a child's output with one text encoding. The line
// splitter cuts the byte stream at its line ends before decoding, which is
// safe for every encoding a POSIX locale can name: their multi-byte
// characters never contain the bytes of CR or LF.
class LineDecoder {
public:
    // `encoding` names the encoding; empty: the locale's. An unknown name falls
    // back to UTF-8.
    explicit LineDecoder(const QByteArray& encoding = {});
    ~LineDecoder();

    LineDecoder(const LineDecoder&) = delete;
    LineDecoder& operator=(const LineDecoder&) = delete;

    // The text of one line. Bytes that do not decode become U+FFFD, and so do
    // the bytes of a character the line ends inside.
    QString decode(const QByteArray& line) const;

    // How many of the leading bytes of `bytes` make whole characters: the size
    // less the start of a character that goes on past the end. Only UTF-8 is
    // looked into; for other encodings, the size.
    decltype(QByteArray().size()) whole_characters(const QByteArray& bytes) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace bandwidth
