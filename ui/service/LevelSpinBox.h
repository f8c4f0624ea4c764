#pragma once
// TLevelSpinBox: a whole-number field for a raw level that shows it in its unit (a level counted
// in tenths shows one decimal), and accepts a typed value outside its range, bringing it to the
// nearer end when the field is left instead of refusing the keystroke.

#include <QSpinBox>
#include <optional>

class TLevelSpinBox : public QSpinBox
{
public:
    using QSpinBox::QSpinBox;

    // The raw value is shown divided by 10^decimals, with that many decimals.
    void SetDecimals(int decimals);
    int Decimals() const { return FDecimals; }
    // A raw value as the field shows it.
    QString LevelText(int value) const;

protected:
    QString textFromValue(int value) const override;
    int valueFromText(const QString &text) const override;
    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;

private:
    // The raw value of a typed number, when it is one with no more decimals than shown.
    std::optional<qint64> RawOf(const QString &text) const;

    int FDecimals = 0;
};
