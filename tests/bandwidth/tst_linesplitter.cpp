// Line splitting and decoding of the runner's input, byte by byte: the same
// stream must give the same lines however the reads happen to cut it.
#include "linesplitter.h"

#include <QRegularExpression>
#include <QtTest>

class TestLineSplitter : public QObject {
    Q_OBJECT

    static QStringList split_in_pieces(const QByteArray& codec, const QList<QByteArray>& pieces) {
        LineSplitter splitter(codec);
        QStringList lines;
        for (const QByteArray& piece : pieces)
            lines += splitter.feed(piece);
        lines += splitter.finish();
        // Qt's decoder gives one or more U+FFFD for a broken sequence, depending
        // on where the reads cut it; what counts is that it shows as replaced and
        // that the text around it is intact.
        lines.replaceInStrings(QRegularExpression(QStringLiteral("\uFFFD+")),
                               QStringLiteral("\uFFFD"));
        return lines;
    }

private slots:
    void every_cut_gives_the_same_lines_data() {
        QTest::addColumn<QByteArray>("codec");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("lines");
        const QByteArray utf8("UTF-8");
        QTest::newRow("lf") << utf8 << QByteArray("one\ntwo\n") << QStringList{"one", "two"};
        QTest::newRow("crlf") << utf8 << QByteArray("one\r\ntwo\r\n") << QStringList{"one", "two"};
        QTest::newRow("lone cr") << utf8 << QByteArray("one\rtwo\r") << QStringList{"one", "two"};
        QTest::newRow("mixed") << utf8 << QByteArray("a\r\nb\rc\nd")
                               << QStringList{"a", "b", "c", "d"};
        QTest::newRow("lf cr is two ends")
            << utf8 << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
        QTest::newRow("cr cr lf") << utf8 << QByteArray("a\r\r\nb") << QStringList{"a", "", "b"};
        QTest::newRow("empty lines")
            << utf8 << QByteArray("\n\r\n\rx\n\n") << QStringList{"", "", "", "x", ""};
        QTest::newRow("last line without end")
            << utf8 << QByteArray("first\nlast") << QStringList{"first", "last"};
        QTest::newRow("cr at the very end") << utf8 << QByteArray("a\r") << QStringList{"a"};
        QTest::newRow("nothing") << utf8 << QByteArray() << QStringList{};
        QTest::newRow("multi-byte characters")
            << utf8 << QByteArray("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n")
            << QStringList{QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")};
        QTest::newRow("invalid bytes")
            << utf8 << QByteArray("ok\xff\xfeok\nafter\n")
            << QStringList{QStringLiteral("ok\uFFFDok"), QStringLiteral("after")};
        QTest::newRow("broken sequence before a line end")
            << utf8 << QByteArray("a\xe2\x82\nb\n")
            << QStringList{QStringLiteral("a\uFFFD"), QStringLiteral("b")};
        QTest::newRow("output ends inside a character")
            << utf8 << QByteArray("x\xe2\x82") << QStringList{QStringLiteral("x\uFFFD")};
        QTest::newRow("output ends inside a character after a cr")
            << utf8 << QByteArray("x\r\xe2\x82")
            << QStringList{QStringLiteral("x"), QStringLiteral("\uFFFD")};
        QTest::newRow("single-byte codec")
            << QByteArray("ISO-8859-1") << QByteArray("caf\xe9\r\n\xff")
            << QStringList{QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("\xc3\xbf")};
    }

    void every_cut_gives_the_same_lines() {
        QFETCH(QByteArray, codec);
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, lines);

        QCOMPARE(split_in_pieces(codec, {bytes}), lines);
        QList<QByteArray> single_bytes;
        for (char byte : bytes)
            single_bytes.append(QByteArray(1, byte));
        QCOMPARE(split_in_pieces(codec, single_bytes), lines);
        for (int cut = 1; cut < bytes.size(); ++cut)
            QCOMPARE(split_in_pieces(codec, {bytes.left(cut), bytes.mid(cut)}), lines);
    }

    // A line comes out with the read that completes it, not later; only a CR
    // that a read ends with waits for the next byte.
    void lines_come_out_as_soon_as_they_end() {
        LineSplitter splitter("UTF-8");
        QCOMPARE(splitter.feed("a\nb"), QStringList{"a"});
        QCOMPARE(splitter.feed("c\r"), QStringList{});
        QCOMPARE(splitter.feed("\n"), QStringList{"bc"});
        QCOMPARE(splitter.feed("d\r"), QStringList{});
        QCOMPARE(splitter.feed("e"), QStringList{"d"});
        QCOMPARE(splitter.feed("\xc3"), QStringList{});
        QCOMPARE(splitter.feed("\xa9\n"), QStringList{QString::fromUtf8("e\xc3\xa9")});
        QCOMPARE(splitter.finish(), QStringList{});
    }
};

QTEST_APPLESS_MAIN(TestLineSplitter)
#include "tst_linesplitter.moc"
