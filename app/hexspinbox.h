#pragma once

#include <QSpinBox>

// A spin box for one byte, shown and read as "0x" and two upper-case hex digits.
class HexSpinBox : public QSpinBox {
    Q_OBJECT

public:
    explicit HexSpinBox(QWidget* parent = nullptr);

protected:
    QString textFromValue(int value) const override;
    int valueFromText(const QString& text) const override;
};
