// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/hexspinbox.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QValidator>
#include <QtTest>

namespace {

// Opens the two conversions for direct calls.
class ProbeSpinBox : public HexSpinBox {
public:
    using HexSpinBox::lineEdit;
    using HexSpinBox::textFromValue;
    using HexSpinBox::validate;
    using HexSpinBox::valueFromText;
};

} // namespace

class TestHexSpinBox : public QObject {
    Q_OBJECT

private slots:
#ifdef Q_OS_WIN
    // The boxes shown here belong on the offscreen platform that the tests'
    // environment names. Under Wine that name must be passed as WINEQT_*: on
    // the Windows platform, each box hidden on a display without a window
    // manager waited 2 s for it.
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    }
#endif

    void text_from_value_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0 << "00";
        QTest::newRow("five") << 5 << "05";
        QTest::newRow("ten") << 10 << "0A";
        QTest::newRow("ab") << 171 << "AB";
        QTest::newRow("max") << 255 << "FF";
    }
    void text_from_value() {
        QFETCH(int, value);
        QFETCH(QString, text);
        ProbeSpinBox box;
        QCOMPARE(box.textFromValue(value), text);
        box.setValue(value);
        QCOMPARE(box.text(), "0x" + text);
    }

    void value_from_text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::newRow("prefixed upper") << "0x1F" << 31;
        QTest::newRow("bare upper") << "1F" << 31;
        QTest::newRow("prefixed lower") << "0x1f" << 31;
        QTest::newRow("zero") << "0x00" << 0;
        QTest::newRow("bare lower max") << "ff" << 255;
        QTest::newRow("single digit") << "a" << 10;
        // Not a hex number: the value stays what it was (42, set below).
        QTest::newRow("garbage") << "zz" << 42;
        QTest::newRow("upper-case prefix is not a prefix") << "0X1F" << 42;
        QTest::newRow("empty") << "" << 42;
    }
    void value_from_text() {
        QFETCH(QString, text);
        QFETCH(int, value);
        ProbeSpinBox box;
        box.setValue(42);
        QCOMPARE(box.valueFromText(text), value);
    }

    void new_instance_shows_zero() {
        HexSpinBox box;
        QCOMPARE(box.value(), 0);
        QCOMPARE(box.text(), QStringLiteral("0x00"));
        QCOMPARE(box.minimum(), 0);
        QCOMPARE(box.maximum(), 255);
        QVERIFY(!box.wrapping());
    }

    void stepping_stops_at_both_ends() {
        HexSpinBox box;
        box.setValue(255);
        box.stepBy(1);
        QCOMPARE(box.value(), 255);
        box.setValue(0);
        box.stepBy(-1);
        QCOMPARE(box.value(), 0);
        box.stepBy(1);
        QCOMPARE(box.text(), QStringLiteral("0x01"));
    }

    void typed_text_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("shown");
        QTest::newRow("lower case") << "ff" << 255 << "0xFF";
        QTest::newRow("mixed") << "aB" << 171 << "0xAB";
        QTest::newRow("above range refused") << "1FF" << 0x1F << "0x1F";
        QTest::newRow("not hex refused") << "g" << 7 << "0x07";
    }
    void typed_text() {
        QFETCH(QString, typed);
        QFETCH(int, value);
        QFETCH(QString, shown);
        ProbeSpinBox box;
        box.setValue(7);
        box.show();
        box.lineEdit()->selectAll();
        // Typing replaces the digits after the fixed prefix.
        box.lineEdit()->setText(QStringLiteral("0x"));
        box.lineEdit()->setCursorPosition(2);
        QTest::keyClicks(box.lineEdit(), typed);
        QTest::keyClick(box.lineEdit(), Qt::Key_Return);
        QCOMPARE(box.value(), value);
        QCOMPARE(box.text(), shown);
    }

    // The box accepts a text exactly when valueFromText reads a byte from it;
    // whatever it refuses leaves the value as it was (42, set below).
    void validation_matches_reading_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("value");
        QTest::newRow("prefixed") << "0x1F" << int(QValidator::Acceptable) << 31;
        QTest::newRow("bare") << "1f" << int(QValidator::Acceptable) << 31;
        QTest::newRow("leading zeros") << "0x00FF" << int(QValidator::Acceptable) << 255;
        QTest::newRow("prefix only") << "0x" << int(QValidator::Intermediate) << 42;
        QTest::newRow("empty") << "" << int(QValidator::Intermediate) << 42;
        QTest::newRow("plus sign") << "0x+1F" << int(QValidator::Invalid) << 42;
        QTest::newRow("minus sign") << "0x-1" << int(QValidator::Invalid) << 42;
        QTest::newRow("second upper-case prefix") << "0x0X1F" << int(QValidator::Invalid) << 42;
        QTest::newRow("second prefix") << "0x0x1F" << int(QValidator::Invalid) << 42;
        QTest::newRow("upper-case prefix alone") << "0X1F" << int(QValidator::Invalid) << 42;
        QTest::newRow("leading blank") << "0x 1F" << int(QValidator::Invalid) << 42;
        QTest::newRow("trailing blank") << "0x1F " << int(QValidator::Invalid) << 42;
        QTest::newRow("not hex") << "0x1G" << int(QValidator::Invalid) << 42;
        QTest::newRow("too many digits for int")
            << "0xFFFFFFFFFF" << int(QValidator::Invalid) << 42;
    }
    void validation_matches_reading() {
        QFETCH(QString, text);
        QFETCH(int, state);
        QFETCH(int, value);
        ProbeSpinBox box;
        box.setValue(42);
        QString checked = text;
        int pos = int(checked.size());
        QCOMPARE(int(box.validate(checked, pos)), state);
        QCOMPARE(box.valueFromText(text), value);
    }

    // Edits that the box used to show while its value silently stayed a
    // leftover one: the refused characters never reach the text, and what is
    // shown after Return is the value. The first Backspace leaves "0xF", which
    // the box tracks as 0x0F; a refused edit after the second leaves that.
    void refused_edits_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("shown");
        QTest::newRow("typed plus sign") << "+1F"
                                         << "" << 0x1F << "0x1F";
        QTest::newRow("typed minus sign") << "-1"
                                          << "" << 0x01 << "0x01";
        QTest::newRow("pasted upper-case prefix") << ""
                                                  << "0X1F" << 0x0F << "0x0F";
        QTest::newRow("pasted blank") << ""
                                      << " 1F" << 0x0F << "0x0F";
        QTest::newRow("pasted digits") << ""
                                       << "3c" << 0x3C << "0x3C";
    }
    void refused_edits() {
        QFETCH(QString, typed);
        QFETCH(QString, pasted);
        QFETCH(int, value);
        QFETCH(QString, shown);
        ProbeSpinBox box;
        box.setValue(0xFF);
        box.show();
        box.lineEdit()->end(false);
        QTest::keyClick(box.lineEdit(), Qt::Key_Backspace);
        QTest::keyClick(box.lineEdit(), Qt::Key_Backspace);
        QCOMPARE(box.lineEdit()->text(), QStringLiteral("0x"));
        if (!typed.isEmpty())
            QTest::keyClicks(box.lineEdit(), typed);
        if (!pasted.isEmpty())
            box.lineEdit()->insert(pasted);
        QCOMPARE(
            box.lineEdit()->text().indexOf(QRegularExpression(QStringLiteral("[^0-9A-Fa-fx]"))),
            -1);
        QTest::keyClick(box.lineEdit(), Qt::Key_Return);
        QCOMPARE(box.value(), value);
        QCOMPARE(box.text(), shown);
    }
};

QTEST_MAIN(TestHexSpinBox)
#include "tst_hexspinbox.moc"
