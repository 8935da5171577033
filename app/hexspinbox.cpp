// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/hexspinbox.h"

#include "usb/hextext.h"

#include <QRegularExpression>

HexSpinBox::HexSpinBox(QWidget* parent) : QSpinBox(parent) {
    setPrefix(QStringLiteral("0x"));
    setDisplayIntegerBase(16);
    setRange(0, 255);
}

QString HexSpinBox::textFromValue(int value) const {
    return QString::fromStdString(usb::hex_digits(static_cast<unsigned>(value), 2)).toUpper();
}

std::optional<int> HexSpinBox::parse(const QString& text) {
    QString digits = text;
    if (digits.startsWith(QLatin1String("0x")))
        digits.remove(0, 2);
    // Only hex digits count: QString::toInt would also take signs, blanks and a
    // second "0X" prefix.
    static const QRegularExpression hex_digits(QStringLiteral("^[0-9A-Fa-f]+$"));
    if (!hex_digits.match(digits).hasMatch())
        return std::nullopt;
    bool ok = false;
    const int parsed = digits.toInt(&ok, 16);
    return ok ? std::optional<int>(parsed) : std::nullopt;
}

int HexSpinBox::valueFromText(const QString& text) const {
    // Text that is no hex number leaves the value as it is.
    return parse(text).value_or(value());
}

// QSpinBox's own check takes signs and a "0X" that valueFromText refuses, so the
// box would show text whose value is silently a leftover one. Typing is held to
// exactly what valueFromText reads.
QValidator::State HexSpinBox::validate(QString& text, int& pos) const {
    Q_UNUSED(pos)
    if (text.isEmpty() || text == prefix())
        return QValidator::Intermediate; // digits still to come
    const std::optional<int> parsed = parse(text);
    if (!parsed || *parsed > maximum())
        return QValidator::Invalid;
    return *parsed < minimum() ? QValidator::Intermediate : QValidator::Acceptable;
}
