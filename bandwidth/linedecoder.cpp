#include "streamdecoder.h"

#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>

namespace {

// QStringDecoder keeps the bytes of an unfinished character in its state but
// has no public way to ask for them.
class Decoder : public QStringDecoder {
public:
    using QStringDecoder::QStringDecoder;
    bool pending() const { return state.remainingChars > 0; }
};

// How many bytes at the end of `bytes` start a UTF-8 sequence that still lacks
// bytes; 0 when the data ends on a whole character (or on invalid bytes).
qsizetype unfinished_utf8_tail(const QByteArray& bytes) {
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<uchar>(bytes.at(size - back));
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: its lead byte is further back
        const qsizetype length = (byte & 0xE0) == 0xC0   ? 2
                                 : (byte & 0xF0) == 0xE0 ? 3
                                 : (byte & 0xF8) == 0xF0 ? 4
                                                         : 1;
        return length > back ? back : 0;
    }
    return 0;
}

} // namespace

// Qt 6's stateful UTF-8 decoder swallows the byte that follows an unfinished
// sequence (a line end, say), so UTF-8 is decoded here in whole characters,
// carrying an unfinished one over to the next piece. Other encodings go
// through QStringDecoder.
struct StreamDecoder::Impl {
    explicit Impl(const QByteArray& encoding)
        : decoder(encoding.isEmpty() ? Decoder(QStringConverter::System)
                                     : Decoder(encoding.constData())) {
        if (!decoder.isValid())
            decoder = Decoder(QStringConverter::Utf8);
        const char* name = decoder.name();
        utf8 = name && QByteArray(name).compare("UTF-8", Qt::CaseInsensitive) == 0;
    }
    Decoder decoder;
    bool utf8 = false;
    QByteArray carry; // UTF-8 only: the start of an unfinished character
};

QString StreamDecoder::decode(const QByteArray& bytes) {
    if (!impl->utf8)
        return impl->decoder.decode(bytes);
    const QByteArray data = impl->carry + bytes;
    const qsizetype tail = unfinished_utf8_tail(data);
    impl->carry = data.right(tail);
    return QString::fromUtf8(data.constData(), data.size() - tail);
}

bool StreamDecoder::hasPendingBytes() const {
    return impl->utf8 ? !impl->carry.isEmpty() : impl->decoder.pending();
}

#else
#include <QTextCodec>
#include <QTextDecoder>

struct StreamDecoder::Impl {
    explicit Impl(const QByteArray& encoding) {
        QTextCodec* codec =
            encoding.isEmpty() ? QTextCodec::codecForLocale() : QTextCodec::codecForName(encoding);
        if (!codec)
            codec = QTextCodec::codecForName("UTF-8");
        decoder.reset(codec->makeDecoder());
    }
    std::unique_ptr<QTextDecoder> decoder;
};

QString StreamDecoder::decode(const QByteArray& bytes) {
    return impl->decoder->toUnicode(bytes);
}

bool StreamDecoder::hasPendingBytes() const {
    return impl->decoder->needsMoreData();
}
#endif

StreamDecoder::StreamDecoder(const QByteArray& encoding) : impl(std::make_unique<Impl>(encoding)) {}

StreamDecoder::~StreamDecoder() = default;
