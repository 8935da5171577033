// SPDX-License-Identifier: GPL-3.0-or-later
// The window without USB devices: controls, layout, the log view's rules and the
// start checks that need no device. (libusb lists no devices on a machine
// without USB and without the emulator's preload library.)
#include "app/hexspinbox.h"
#include "app/usbtestapp.h"

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

namespace {

// Describes a row by what its widgets show: labels and buttons by their text, anything else by its
// class name. The class name is that of the most derived Q_OBJECT class, which is how "HexSpinBox"
// is told from "QSpinBox". Each item must hold a widget: a spacer or nested layout gives a null
// pointer, which the last branch would dereference.
QStringList row_texts(QLayout* row) {
    QStringList texts;
    for (int i = 0; i < row->count(); ++i) {
        QWidget* widget = row->itemAt(i)->widget();
        if (auto* label = qobject_cast<QLabel*>(widget))
            texts << label->text();
        else if (auto* button = qobject_cast<QPushButton*>(widget))
            texts << button->text();
        else
            texts << QString::fromLatin1(widget->metaObject()->className());
    }
    return texts;
}

// Returns one string per text block, empty blocks included. A document has at least one block, so
// an empty view gives one empty string and not an empty list.
QStringList blocks(const QTextEdit* view) {
    QStringList lines;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
        lines << b.text();
    return lines;
}

} // namespace

// Each test builds its own window, so the log starts with the line the constructor writes when it
// finds no devices.
class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void initial_state() {
        USBTestApp window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Tallyloop"));
        QCOMPARE(window.size(), QSize(800, 600));
        // No event loop has run yet, so this line can only come from a device search made during
        // construction.
        QCOMPARE(window.log_output->toPlainText(), QStringLiteral("No USB devices found"));
        QVERIFY(window.log_output->isReadOnly());
        QVERIFY(!window.device);
        QVERIFY(!window.endpoint_in && !window.endpoint_out);

        QCOMPARE(window.device_selector->count(), 1);
        QCOMPARE(window.device_selector->currentText(), QStringLiteral("Select a USB device"));
        QCOMPARE(window.wr_endpoint_selector->currentText(),
                 QStringLiteral("Select a write endpoint"));
        QCOMPARE(window.rd_endpoint_selector->currentText(),
                 QStringLiteral("Select a read endpoint"));
        // The placeholder carries no data, so reading it as a device pointer gives null.
        QVERIFY(!window.device_selector->currentData().isValid());

        // The bar's maximum is independent of the spin box before a run: 100 here, against 10000
        // below.
        QCOMPARE(window.progress_bar->text(), QStringLiteral("0/100 (0%)"));
        // text() includes the prefix, so this checks the wording and the value together.
        QCOMPARE(window.max_tests_spinbox->text(), QStringLiteral("Max Tests: 10000"));
        QCOMPARE(window.max_tests_spinbox->minimum(), 1);
        QCOMPARE(window.max_tests_spinbox->maximum(), 5000000);
        QCOMPARE(window.test_mode_combo->currentText(), QStringLiteral("Random Test"));
        QCOMPARE(window.test_mode_combo->count(), 2);
        QCOMPARE(window.test_mode_combo->itemText(1), QStringLiteral("Fixed Value Test"));
        QCOMPARE(window.fixed_value_spin->text(), QStringLiteral("0xFF"));
        QCOMPARE(window.fixed_value_spin->value(), 255);
        // The log timer repeats from construction on, before any bandwidth test has started.
        QVERIFY(window._bw_log_timer->isActive());
        QCOMPARE(window._bw_log_timer->interval(), 50);
        QVERIFY(!window._bw_log_timer->isSingleShot());
        QVERIFY(!window.test_thread);
    }

    void six_rows_in_order() {
        USBTestApp window;
        QLayout* main = window.centralWidget()->layout();
        QVERIFY(qobject_cast<QVBoxLayout*>(main));
        // Checked before the loop below, which would otherwise follow a null item if a row were
        // missing.
        QCOMPARE(main->count(), 6);
        const QList<QStringList> expected = {
            {"USB Devices:", "QComboBox", "Refresh Devices"},
            {"Endpoints:", "QComboBox", "QComboBox"},
            {"Test Write/Read Consistency", "QSpinBox", "QComboBox", "HexSpinBox"},
            {"QProgressBar"},
            {"Bandwidth Write Test", "Bandwidth Read Test"},
            {"QTextEdit", "Clear Log"},
        };
        for (int row = 0; row < 6; ++row)
            QCOMPARE(row_texts(main->itemAt(row)->layout()), expected[row]);
        // Both endpoint selectors read "QComboBox" in the row texts, so only comparing pointers
        // shows that write comes before read.
        QCOMPARE(main->itemAt(1)->layout()->itemAt(1)->widget(), window.wr_endpoint_selector);
        QCOMPARE(main->itemAt(1)->layout()->itemAt(2)->widget(), window.rd_endpoint_selector);
        QCOMPARE(main->itemAt(2)->layout()->itemAt(2)->widget(), window.test_mode_combo);
    }

    // Tab walks the controls row by row, left to right, as they are laid out.
    void tab_order_follows_the_rows() {
        USBTestApp window;
        const QList<QWidget*> controls = {window.device_selector,
                                          window.refresh_button,
                                          window.wr_endpoint_selector,
                                          window.rd_endpoint_selector,
                                          window.test_random_button,
                                          window.max_tests_spinbox,
                                          window.test_mode_combo,
                                          window.fixed_value_spin,
                                          window.test_write_bandwidth_button,
                                          window.test_read_bandwidth_button,
                                          window.log_output,
                                          window.log_clear_button};
        // The chain is a ring through the window: start there, or a rotation
        // would go unseen.
        QList<QWidget*> order;
        // The ring leads back to the window, which ends the loop.
        for (QWidget* widget = window.nextInFocusChain(); widget != &window;
             widget = widget->nextInFocusChain()) {
            // The chain also holds widgets not listed above, such as labels and the line edits
            // inside spin boxes, so these are skipped.
            if (controls.contains(widget))
                order << widget;
        }
        QCOMPARE(order, controls);
    }

    // Every message shows exactly as worded, however much it looks like HTML.
    void log_shows_text_as_it_is_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("bold tags") << "<b>x</b> y" << QStringList{"<b>x</b> y"};
        QTest::newRow("image") << "<img src=\"/usr/share/pixmaps/debian-logo.png\">"
                               << QStringList{"<img src=\"/usr/share/pixmaps/debian-logo.png\">"};
        // Read as HTML, "&amp;" would turn into a plain "&".
        QTest::newRow("entity") << "a &amp; b < c" << QStringList{"a &amp; b < c"};
        QTest::newRow("html document") << "<html><body><p>hi</p></body></html>"
                                       << QStringList{"<html><body><p>hi</p></body></html>"};
        QTest::newRow("line breaks") << "one\ntwo" << QStringList{"one", "two"};
        // The break at the start yields an empty block of its own, and the blank after it is kept.
        QTest::newRow("leading break") << "\n read data:" << QStringList{"", " read data:"};
        QTest::newRow("blanks kept") << "  a   b  " << QStringList{"  a   b  "};
    }
    // Runs once per data row. The message goes in after two known lines, so the comparison also
    // shows that it starts a new block and leaves earlier ones alone: "one\ntwo" gives four blocks
    // in all.
    void log_shows_text_as_it_is() {
        QFETCH(QString, message);
        QFETCH(QStringList, lines);
        USBTestApp window;
        window.log(QStringLiteral("first"));
        window.append_log(message);
        const QStringList expected = QStringList{"No USB devices found", "first"} + lines;
        QCOMPARE(blocks(window.log_output), expected);
    }

    void clear_log_without_device_leaves_view_empty() {
        USBTestApp window;
        window.log(QStringLiteral("something"));
        window.log_clear_button->click();
        // Compared as plain text because blocks() would still return one empty string here.
        QCOMPARE(window.log_output->toPlainText(), QString());
    }

    void consistency_start_needs_both_endpoints() {
        USBTestApp window;
        // Any value other than 100 will do: the last check then shows that a refused start leaves
        // the bar's maximum untouched.
        window.max_tests_spinbox->setValue(7);
        window.test_random_button->click();
        QCOMPARE(blocks(window.log_output).last(),
                 QStringLiteral("Error: Please select valid IN and OUT endpoints."));
        QVERIFY(!window.test_thread);
        QCOMPARE(window.progress_bar->text(), QStringLiteral("0/100 (0%)"));
    }

    void close_before_any_test_closes_at_once() {
        USBTestApp window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // close() returns true only if the window accepts the close event, so this would fail if
        // closing were put off to wait for a thread.
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
    }
};

// The test class is defined in this source file, so its moc output has to be included after it.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
