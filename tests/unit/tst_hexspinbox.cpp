#include "app/hexspinbox.h"

#include <QLineEdit>
#include <QtTest>

namespace {

// Opens the two conversions for direct calls.
class ProbeSpinBox : public HexSpinBox {
public:
    using HexSpinBox::lineEdit;
    using HexSpinBox::textFromValue;
    using HexSpinBox::valueFromText;
};

} // namespace

class TestHexSpinBox : public QObject {
    Q_OBJECT

private slots:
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
};

QTEST_MAIN(TestHexSpinBox)
#include "tst_hexspinbox.moc"
