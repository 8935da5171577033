// SPDX-License-Identifier: GPL-3.0-or-later
// Line splitting, decoding, cutting of long lines and showing of control
// characters in the runner's input, byte by byte: the same stream must give
// the same lines however the reads happen to cut it.
#include "bandwidth/linesplitter.h"

#include <QRegularExpression>
#include <QtTest>

// Each case feeds a byte stream to a fresh LineSplitter and compares the lines it returns with a
// written-out list. The two table-driven tests hand their rows to check_every_cut, which runs
// split_in_pieces over many divisions of the same bytes, so a row covers state carried between
// reads as well as the splitting itself. The last two tests drive a splitter directly, because
// there it matters which feed() call returns a line, or because the stream is too large to hold in
// a row.
class TestLineSplitter : public QObject {
    Q_OBJECT

    static QStringList
    split_in_pieces(const QByteArray& codec, const QList<QByteArray>& pieces,
                    qsizetype bound = bandwidth::LineSplitter::default_max_line_bytes) {
        // The splitter keeps state between feeds, such as a pending CR or half a character, so
        // each division of the stream needs one of its own.
        bandwidth::LineSplitter splitter(codec, bound);
        QStringList lines;
        for (const QByteArray& piece : pieces)
            lines += splitter.feed(piece);
        // finish() must come after the last piece: it hands out what no line end has completed, as
        // "d" in "a\r\nb\rc\nd".
        lines += splitter.finish();
        // Qt's decoder gives one or more U+FFFD for a broken sequence, depending
        // on where the reads cut it; what counts is that it shows as replaced and
        // that the text around it is intact.
        lines.replaceInStrings(QRegularExpression(QStringLiteral("\uFFFD+")),
                               QStringLiteral("\uFFFD"));
        return lines;
    }

    // The stream in one piece, byte by byte, and cut in two at every place.
    static void check_every_cut(const QByteArray& codec, const QByteArray& bytes,
                                const QStringList& lines,
                                qsizetype bound = bandwidth::LineSplitter::default_max_line_bytes) {
        // A failing QCOMPARE returns only from this helper, not from the test that called it.
        // Callers therefore make this call their last statement.
        QCOMPARE(split_in_pieces(codec, {bytes}, bound), lines);
        // With empty input this list stays empty, so feed() is never called and finish() alone
        // must return no line.
        QList<QByteArray> single_bytes;
        for (char byte : bytes)
            single_bytes.append(QByteArray(1, byte));
        QCOMPARE(split_in_pieces(codec, single_bytes, bound), lines);
        // The cuts run from 1 to size - 1, so neither half is empty. This puts a boundary between
        // CR and LF and inside each multi-byte character of the row.
        for (int cut = 1; cut < bytes.size(); ++cut)
            QCOMPARE(split_in_pieces(codec, {bytes.left(cut), bytes.mid(cut)}, bound), lines);
    }

    // Builds the expected text of a shortened line: for bound 8 and cut 1 it ends in " [line cut
    // at 8 bytes: 1 more byte not shown]". The arguments are filled into the literal before it is
    // joined to kept, so a percent sign in kept is left alone.
    static QString cut_line(const QString& kept, qsizetype bound, qint64 cut) {
        return kept + QStringLiteral(" [line cut at %1 bytes: %2 more %3 not shown]")
                          .arg(bound)
                          .arg(cut)
                          .arg(cut == 1 ? "byte" : "bytes");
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
        // The LF ends "a" and the CR ends an empty line; only CR followed by LF counts as a single
        // end.
        QTest::newRow("lf cr is two ends")
            << utf8 << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
        // The first CR stands alone and ends "a"; the second pairs with the LF and ends one empty
        // line, not two.
        QTest::newRow("cr cr lf") << utf8 << QByteArray("a\r\r\nb") << QStringList{"a", "", "b"};
        // Read as LF, CR LF, CR, "x" LF, LF: three empty lines, then "x", then one more empty
        // line. The final LF opens no further line.
        QTest::newRow("empty lines")
            << utf8 << QByteArray("\n\r\n\rx\n\n") << QStringList{"", "", "", "x", ""};
        QTest::newRow("last line without end")
            << utf8 << QByteArray("first\nlast") << QStringList{"first", "last"};
        // The CR is still waiting for a possible LF when the input stops, so finish() must give
        // "a" once and add no empty line.
        QTest::newRow("cr at the very end") << utf8 << QByteArray("a\r") << QStringList{"a"};
        QTest::newRow("nothing") << utf8 << QByteArray() << QStringList{};
        QTest::newRow("multi-byte characters")
            << utf8 << QByteArray("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n")
            << QStringList{QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")};
        // The two bad bytes may decode to two replacement characters; split_in_pieces folds a run
        // of them into the one expected here.
        QTest::newRow("invalid bytes")
            << utf8 << QByteArray("ok\xff\xfeok\nafter\n")
            << QStringList{QStringLiteral("ok\uFFFDok"), QStringLiteral("after")};
        // The first two bytes of a three-byte character are followed by LF. The decoder must give
        // up on the character without swallowing the line end, or "a" and "b" would merge.
        QTest::newRow("broken sequence before a line end")
            << utf8 << QByteArray("a\xe2\x82\nb\n")
            << QStringList{QStringLiteral("a\uFFFD"), QStringLiteral("b")};
        QTest::newRow("output ends inside a character")
            << utf8 << QByteArray("x\xe2\x82") << QStringList{QStringLiteral("x\uFFFD")};
        // The incomplete character both settles the waiting CR as a lone one and forms a last line
        // of its own, which appears only because finish() flushes the decoder.
        QTest::newRow("output ends inside a character after a cr")
            << utf8 << QByteArray("x\r\xe2\x82")
            << QStringList{QStringLiteral("x"), QStringLiteral("\uFFFD")};
        QTest::newRow("single-byte codec")
            << QByteArray("ISO-8859-1") << QByteArray("caf\xe9\r\n\xff")
            << QStringList{QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("\xc3\xbf")};
        // The mark is tested at the start of the stream, where decoders commonly drop it, and
        // again on a later line. The literal is split before "a" because a hex escape would
        // otherwise take that letter as another digit.
        QTest::newRow("byte-order mark is kept, as an escape")
            << utf8
            << QByteArray("\xef\xbb\xbf"
                          "a\n\xef\xbb\xbf")
            << QStringList{QStringLiteral("\\ufeffa"), QStringLiteral("\\ufeff")};

        // A view draws nothing for a control character, or splits the line at it.
        QTest::newRow("NUL, ESC, BEL, BS, DEL")
            << utf8 << QByteArray("a\0b\x1b[1mc\ad\be\x7f\n", 13)
            << QStringList{QStringLiteral("a\\x00b\\x1b[1mc\\x07d\\x08e\\x7f")};
        QTest::newRow("other C0 controls; TAB is kept")
            << utf8 << QByteArray("\x01\t\x0b\x0c\x1f\n")
            << QStringList{QStringLiteral("\\x01\t\\x0b\\x0c\\x1f")};
        // U+00A0 is the first code point after the C1 range, so it marks the upper edge: it stays
        // as it is while U+0085 and U+009B become escapes.
        QTest::newRow("C1 controls") << utf8
                                     << QByteArray("a\xc2\x85\xc2\x9b\xc2\xa0"
                                                   "b\n")
                                     << QStringList{QStringLiteral("a\\x85\\x9b\u00A0b")};
        QTest::newRow("line and paragraph separators stay in their line")
            << utf8
            << QByteArray("a\xe2\x80\xa8"
                          "b\xe2\x80\xa9"
                          "c\n")
            << QStringList{QStringLiteral("a\\u2028b\\u2029c")};
        QTest::newRow("what a text document takes for frame boundaries")
            << utf8 << QByteArray("\xef\xb7\x90x\xef\xb7\x91\n")
            << QStringList{QStringLiteral("\\ufdd0x\\ufdd1")};
        // Bidirectional controls would reorder the line, so that it showed
        // something other than what it holds; format characters show as nothing.
        QTest::newRow("right-to-left override does not reverse the rest")
            << utf8
            << QByteArray("verify failed: 0 \xe2\x80\xae"
                          "sknab\xe2\x80\xac\n")
            << QStringList{QStringLiteral("verify failed: 0 \\u202esknab\\u202c")};
        QTest::newRow("embeddings and overrides")
            << utf8
            << QByteArray("\xe2\x80\xaa"
                          "a\xe2\x80\xab"
                          "b\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae\n")
            << QStringList{QStringLiteral("\\u202aa\\u202bb\\u202c\\u202d\\u202e")};
        QTest::newRow("isolates and marks")
            << utf8
            << QByteArray("\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xe2\x80\x8e\xe2\x80"
                          "\x8f\xd8\x9c\n")
            << QStringList{QStringLiteral("\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c")};
        QTest::newRow("zero-width characters and the soft hyphen")
            << utf8
            << QByteArray("0\xe2\x80\x8b"
                          "1\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0\xc2\xad"
                          "2\n")
            << QStringList{QStringLiteral("0\\u200b1\\u200c\\u200d\\u2060\\xad2")};
        // These take two UTF-16 units each in a QString, so they have to be judged as whole code
        // points. Each gives one escape of eight digits, not two escapes for its surrogates.
        QTest::newRow("tag characters, beyond the Basic Multilingual Plane")
            << utf8 << QByteArray("ok\xf3\xa0\x80\x81\xf3\xa0\x81\x81\xf3\xa0\x81\xbf\n")
            << QStringList{QStringLiteral("ok\\U000e0001\\U000e0041\\U000e007f")};
        QTest::newRow("other characters beyond it stay as they are")
            << utf8 << QByteArray("\xf0\x9f\x98\x80\xf0\x9d\x84\x9e\n")
            << QStringList{QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9d\x84\x9e")};
        QTest::newRow("right-to-left letters are not controls")
            << utf8 << QByteArray("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d 1\n")
            << QStringList{QString::fromUtf8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d 1")};
        // Byte 0x85 decodes to U+0085 and is escaped, while 0xe9 decodes to a letter and is kept:
        // the choice is made on decoded characters, not on raw bytes.
        QTest::newRow("control characters in a single-byte codec")
            << QByteArray("ISO-8859-1") << QByteArray("\x1b\x85\xe9\n")
            << QStringList{QString::fromUtf8("\\x1b\\x85\xc3\xa9")};
    }

    void every_cut_gives_the_same_lines() {
        QFETCH(QByteArray, codec);
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, lines);
        check_every_cut(codec, bytes, lines);
    }

    // A small bound, so a few bytes show where the cut falls and what it says.
    void long_lines_are_cut_data() {
        QTest::addColumn<QByteArray>("codec");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("lines");
        const QByteArray utf8("UTF-8");
        // Must equal the bound that long_lines_are_cut passes to check_every_cut, since it also
        // appears in the expected text.
        const int bound = 8;
        // The bound is inclusive and the line end does not count towards it: eight bytes and an LF
        // pass uncut.
        QTest::newRow("as long as the bound")
            << utf8 << QByteArray("12345678\n") << QStringList{"12345678"};
        QTest::newRow("one byte past the bound")
            << utf8 << QByteArray("123456789\n") << QStringList{cut_line("12345678", bound, 1)};
        // Sixteen bytes before the CR LF, eight kept and eight counted as cut. The count starts
        // afresh with the next line.
        QTest::newRow("far past the bound, the next line whole")
            << utf8 << QByteArray("1234567890abcdef\r\nnext\n")
            << QStringList{cut_line("12345678", bound, 8), "next"};
        QTest::newRow("cut line without a line end")
            << utf8 << QByteArray("123456789") << QStringList{cut_line("12345678", bound, 1)};
        QTest::newRow("cut line ended by a lone CR")
            << utf8 << QByteArray("123456789\rb")
            << QStringList{cut_line("12345678", bound, 1), "b"};
        // Byte 8 is the first half of the character, so the whole character is dropped: 7 bytes
        // are kept, and its 2 bytes plus "xy" make 4 cut.
        QTest::newRow("bound inside a two-byte character")
            << utf8 << QByteArray("1234567\xc3\xa9xy\n")
            << QStringList{cut_line("1234567", bound, 4)};
        // The character covers bytes 6 to 9. Keeping none of it leaves 5 bytes, fewer than the
        // bound, and counts all 4 of its bytes as cut.
        QTest::newRow("bound inside a four-byte character")
            << utf8 << QByteArray("12345\xf0\x9f\x98\x80\n")
            << QStringList{cut_line("12345", bound, 4)};
        QTest::newRow("character ending at the bound")
            << utf8 << QByteArray("123456\xc3\xa9x\n")
            << QStringList{cut_line(QString::fromUtf8("123456\xc3\xa9"), bound, 1)};
        // An invalid byte is no unfinished character, so 0xff is kept as the eighth byte and only
        // 0xfe is counted as cut.
        QTest::newRow("invalid bytes at the bound")
            << utf8 << QByteArray("1234567\xff\xfe\n")
            << QStringList{cut_line(QStringLiteral("1234567\uFFFD"), bound, 1)};
        // The bound counts bytes of the stream, not of the text shown: ESC is one byte although
        // its escape takes four characters. Eight bytes reach the end of "red", and the closing
        // sequence is the 4 cut.
        QTest::newRow("control characters of a cut line are shown")
            << utf8 << QByteArray("\x1b[31mred\x1b[0m\n")
            << QStringList{cut_line(QStringLiteral("\\x1b[31mred"), bound, 4)};
        // Each accented letter is one byte in this codec, so "caf" and five of the six letters fit
        // in 8 bytes, though they would take 13 in UTF-8.
        QTest::newRow("single-byte codec")
            << QByteArray("ISO-8859-1") << QByteArray("caf\xe9\xe9\xe9\xe9\xe9\xe9\n")
            << QStringList{cut_line(
                   QString::fromUtf8("caf\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), bound, 1)};
    }

    void long_lines_are_cut() {
        QFETCH(QByteArray, codec);
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, lines);
        check_every_cut(codec, bytes, lines, 8);
    }

    // A count past what 32 bits hold: a line of more than 4 GiB, fed in pieces
    // as the runner reads them.
    void cut_count_of_an_endless_line() {
        const qsizetype bound = bandwidth::LineSplitter::default_max_line_bytes;
        bandwidth::LineSplitter splitter("UTF-8");
        const QByteArray piece(16 << 20, 'x');
        // 260 pieces of 16 MiB make 4,362,076,160 bytes, just past the 4,294,967,296 at which a
        // 32-bit count would wrap.
        const int pieces = 260;
        for (int i = 0; i < pieces; ++i)
            QCOMPARE(splitter.feed(piece), QStringList{});
        // The cast comes before the multiplication, so the product is computed in 64 bits.
        const qint64 total = qint64(piece.size()) * pieces;
        // The LF completes the long line and reports the total less the bound. "after" shows that
        // the splitter goes back to keeping text afterwards.
        QCOMPARE(splitter.feed("\nafter\n"),
                 (QStringList{cut_line(QString(bound, QLatin1Char('x')), bound, total - bound),
                              "after"}));
    }

    // A line comes out with the read that completes it, not later; only a CR
    // that a read ends with waits for the next byte.
    void lines_come_out_as_soon_as_they_end() {
        bandwidth::LineSplitter splitter("UTF-8");
        QCOMPARE(splitter.feed("a\nb"), QStringList{"a"});
        // "c" joins the "b" left from the previous read, but the line is held because an LF may
        // still follow the CR.
        QCOMPARE(splitter.feed("c\r"), QStringList{});
        QCOMPARE(splitter.feed("\n"), QStringList{"bc"});
        QCOMPARE(splitter.feed("d\r"), QStringList{});
        // Any byte other than LF settles the CR as a line end of its own: "d" comes out now, and
        // "e" begins the next line.
        QCOMPARE(splitter.feed("e"), QStringList{"d"});
        // Half a character gives nothing yet; the next read must complete it behind the "e"
        // already held.
        QCOMPARE(splitter.feed("\xc3"), QStringList{});
        QCOMPARE(splitter.feed("\xa9\n"), QStringList{QString::fromUtf8("e\xc3\xa9")});
        // The last line ended with LF, so nothing is held and finish() must not invent an empty
        // line.
        QCOMPARE(splitter.finish(), QStringList{});
    }
};

// No application object is created; the splitter is called directly and these tests need no event
// loop.
QTEST_APPLESS_MAIN(TestLineSplitter)
#include "tst_linesplitter.moc"
