#include "app/hexspinbox.h"

#include <QRegularExpression>

HexSpinBox::HexSpinBox(QWidget* parent) : QSpinBox(parent) {
    setPrefix(QStringLiteral("0x"));
    setDisplayIntegerBase(16);
    setRange(0, 255);
}

QString HexSpinBox::textFromValue(int value) const {
    return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

int HexSpinBox::valueFromText(const QString& text) const {
    QString digits = text;
    if (digits.startsWith(QLatin1String("0x")))
        digits.remove(0, 2);
    // Only hex digits count: QString::toInt would also take signs, blanks and a
    // second "0X" prefix. Text that is no hex number leaves the value as it is.
    static const QRegularExpression hexDigits(QStringLiteral("^[0-9A-Fa-f]+$"));
    bool ok = false;
    const int parsed = hexDigits.match(digits).hasMatch() ? digits.toInt(&ok, 16) : 0;
    return ok ? parsed : value();
}
