// SPDX-License-Identifier: GPL-3.0-or-later
// The batched log feed of the window: what each tick of the 50 ms timer
// appends to the log view.
#include "app/usbtestapp.h"

#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

class TestFeed : public QObject {
    Q_OBJECT

    // Each append of the log view is one edit of its document.
    static int appends_over_ticks(USBTestApp& window, int ticks) {
        QSignalSpy edits(window.log_output->document(), &QTextDocument::contentsChanged);
        QSignalSpy tick(window._bw_log_timer, &QTimer::timeout);
        while (tick.count() < ticks) {
            if (!tick.wait(1000))
                return -1;
        }
        return static_cast<int>(edits.count());
    }

    static QStringList paragraph_lines(const USBTestApp& window) {
        return window.log_output->toPlainText().split(QLatin1Char('\n'));
    }

private slots:
    void lines_of_one_tick_are_one_append() {
        USBTestApp window;
        window.log_output->clear();
        window._bw_enqueue(QStringLiteral("one"));
        window._bw_enqueue(QStringLiteral("two"));
        window._bw_enqueue(QStringLiteral("three"));
        QCOMPARE(window.log_output->toPlainText(), QString()); // nothing before the tick
        QCOMPARE(appends_over_ticks(window, 3), 1);
        QCOMPARE(paragraph_lines(window), (QStringList{"one", "two", "three"}));
        QVERIFY(window._bw_log_buf.isEmpty());
    }

    // More than lays out quickly is spread over the next ticks, in order: at
    // most 2000 lines or 32 KiB of text per append (less while the window
    // learns how fast it lays out, or on a loaded machine), and at least one
    // line.
    void large_amounts_are_spread_over_ticks_data() {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("fewest_appends");
        QTest::newRow("many short lines") << 5000 << 5 << 3;
        // 8 lines of 4000 characters and their line feeds fit in 32 KiB.
        QTest::newRow("long lines") << 20 << 4000 << 3;
        QTest::newRow("a line longer than an append takes") << 2 << 100000 << 2;
    }
    void large_amounts_are_spread_over_ticks() {
        QFETCH(int, lines);
        QFETCH(int, length);
        QFETCH(int, fewest_appends);
        USBTestApp window;
        window.log_output->clear();
        QTextDocument* document = window.log_output->document();
        QList<int> seen;
        int blocks_before = 0;
        connect(document, &QTextDocument::contentsChanged, document, [&] {
            seen << document->blockCount() - blocks_before;
            blocks_before = document->blockCount();
        });
        QStringList queued;
        for (int i = 0; i < lines; ++i)
            queued << QString::number(i).leftJustified(length, QLatin1Char('x'));
        for (const QString& line : queued)
            window._bw_enqueue(line);
        QTRY_VERIFY(window._bw_log_buf.isEmpty());
        QVERIFY2(seen.size() >= fewest_appends, qPrintable(QString::number(seen.size())));
        for (int append : seen) {
            QVERIFY(append >= 1 && append <= USBTestApp::kMaxLinesPerAppend);
            QVERIFY(append == 1 ||
                    append * qint64(length + 1) <= USBTestApp::kMaxCharactersPerAppend);
        }
        QCOMPARE(paragraph_lines(window), queued);
    }

    void tick_with_nothing_queued_adds_nothing() {
        USBTestApp window;
        window.log(QStringLiteral("before"));
        const int blocks = window.log_output->document()->blockCount();
        QCOMPARE(appends_over_ticks(window, 3), 0);
        QCOMPARE(window.log_output->document()->blockCount(), blocks);
    }

    void single_empty_line_is_one_empty_append() {
        USBTestApp window;
        window.log_output->clear();
        window.log(QStringLiteral("before"));
        window._bw_enqueue(QString());
        QCOMPARE(appends_over_ticks(window, 2), 1);
        QCOMPARE(window.log_output->document()->blockCount(), 2);
        QCOMPARE(window.log_output->document()->lastBlock().text(), QString());
    }

    // Markup in a line is shown as the text it is.
    void lines_are_shown_as_plain_text() {
        USBTestApp window;
        window.log_output->clear();
        window._bw_enqueue(QStringLiteral("<b>bold</b> &amp; <img src=x>"));
        QCOMPARE(appends_over_ticks(window, 2), 1);
        QCOMPARE(window.log_output->toPlainText(), QStringLiteral("<b>bold</b> &amp; <img src=x>"));
    }

    // "Clear Log" empties the view, not the queue: what was queued before the
    // press comes after what the press writes.
    void lines_queued_before_clear_come_after_it() {
        USBTestApp window;
        window.log(QStringLiteral("old"));
        window._bw_enqueue(QStringLiteral("queued"));
        window.clear_log();
        const QString written_by_clear = window.log_output->toPlainText();
        QVERIFY(!written_by_clear.contains(QLatin1String("old")));
        QCOMPARE(appends_over_ticks(window, 2), 1);
        const QString expected = written_by_clear.isEmpty()
                                     ? QStringLiteral("queued")
                                     : written_by_clear + QStringLiteral("\nqueued");
        QCOMPARE(window.log_output->toPlainText(), expected);
    }
};

QTEST_MAIN(TestFeed)
#include "tst_feed.moc"
