#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// Decodes a byte stream that arrives in pieces with one text encoding, keeping
// its state between pieces so that a character split across two pieces comes
// out whole. Bytes that do not decode become U+FFFD.
class StreamDecoder {
public:
    // `encoding` names the encoding; empty: the locale's. An unknown name falls
    // back to UTF-8.
    explicit StreamDecoder(const QByteArray& encoding = {});
    ~StreamDecoder();

    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    QString decode(const QByteArray& bytes);

    // True while the first bytes of a character wait for the rest of it.
    bool hasPendingBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
