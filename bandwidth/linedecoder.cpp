// SPDX-License-Identifier: GPL-3.0-or-later
#include "bandwidth/linedecoder.h"

#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>
#else
#include <QTextCodec>
#endif

namespace bandwidth {

namespace {

using Size = decltype(QByteArray().size()); // int on Qt 5

// How many bytes at the end of `bytes` start a UTF-8 sequence that still lacks
// bytes; 0 when the data ends on a whole character (or on invalid bytes).
Size unfinished_utf8_tail(const QByteArray& bytes) {
    const Size size = bytes.size();
    for (Size back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<uchar>(bytes.at(size - back));
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: its lead byte is further back
        const Size length = (byte & 0xE0) == 0xC0   ? 2
                            : (byte & 0xF0) == 0xE0 ? 3
                            : (byte & 0xF8) == 0xF0 ? 4
                                                    : 1;
        return length > back ? back : 0;
    }
    return 0;
}

} // namespace

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)

struct LineDecoder::Impl {
    explicit Impl(const QByteArray& encoding) {
        // Stateless: nothing is carried into the next line. A byte-order mark
        // is a character like any other here; nothing of a line is dropped.
        const auto flags =
            QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;
        // Outside Windows, Qt 6 takes the locale's encoding to be UTF-8, but
        // names its decoder for it "Locale", which would hide that.
#ifdef Q_OS_WIN
        const auto locale = QStringConverter::System;
#else
        const auto locale = QStringConverter::Utf8;
#endif
        decoder = encoding.isEmpty() ? QStringDecoder(locale, flags)
                                     : QStringDecoder(encoding.constData(), flags);
        if (!decoder.isValid())
            decoder = QStringDecoder(QStringConverter::Utf8, flags);
        const char* name = decoder.name();
        utf8 = name && QByteArray(name).compare("UTF-8", Qt::CaseInsensitive) == 0;
    }
    QString decode(const char* bytes, Size size) {
        return decoder.decode(QByteArrayView(bytes, size));
    }
    QStringDecoder decoder;
    bool utf8 = false;
};

#else

struct LineDecoder::Impl {
    explicit Impl(const QByteArray& encoding) {
        codec =
            encoding.isEmpty() ? QTextCodec::codecForLocale() : QTextCodec::codecForName(encoding);
        if (!codec)
            codec = QTextCodec::codecForName("UTF-8");
        utf8 = codec->mibEnum() == 106;
    }
    QString decode(const char* bytes, Size size) const {
        // A state of its own for each line: nothing is carried into the next
        // one, and a byte-order mark is kept as a character.
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        QString text = codec->toUnicode(bytes, size, &state);
        if (state.remainingChars > 0)
            text += QChar(QChar::ReplacementCharacter);
        return text;
    }
    QTextCodec* codec = nullptr;
    bool utf8 = false;
};

#endif

LineDecoder::LineDecoder(const QByteArray& encoding) : impl_(std::make_unique<Impl>(encoding)) {}

LineDecoder::~LineDecoder() = default;

QString LineDecoder::decode(const QByteArray& line) const {
    // The bytes of a character the line ends inside count as one character,
    // however many of them there are.
    const Size whole = whole_characters(line);
    QString text = impl_->decode(line.constData(), whole);
    if (whole < line.size())
        text += QChar(QChar::ReplacementCharacter);
    return text;
}

Size LineDecoder::whole_characters(const QByteArray& bytes) const {
    return impl_->utf8 ? bytes.size() - unfinished_utf8_tail(bytes) : bytes.size();
}

} // namespace bandwidth
