/*
 * A spin box whose integer value is shown with FDecimals implied decimal places. textFromValue
 * divides by 10^FDecimals, and RawOf parses typed text back to that integer. validate,
 * valueFromText and fixup all go through RawOf and hold the result to the spin box's range.
 */
#include "ui/service/LevelSpinBox.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

namespace
{

// FDecimals is clamped to 0..6, so the largest power used is 1000000; an n of 0 or less gives 1.
qint64 PowerOfTen(int n)
{
    qint64 p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

} // namespace

void TLevelSpinBox::SetDecimals(int decimals)
{
    // Only the notation changes, not the integer: a value of 1234 shows as "12.34" with 2 decimals
    // and as "123.4" after SetDecimals(1).
    FDecimals = std::clamp(decimals, 0, 6);
    setValue(value()); // shows the present value in the new notation
}

QString TLevelSpinBox::LevelText(int value) const
{
    return textFromValue(value);
}

QString TLevelSpinBox::textFromValue(int value) const
{
    QLocale loc = locale();
    // Group separators are left out because RawOf refuses them, and the shown text must parse back
    // to the same value.
    loc.setNumberOptions(loc.numberOptions() | QLocale::OmitGroupSeparator);
    if (FDecimals == 0)
        return loc.toString(value);
    return loc.toString(double(value) / double(PowerOfTen(FDecimals)), 'f', FDecimals);
}

std::optional<qint64> TLevelSpinBox::RawOf(const QString &text) const
{
    const QString t = text.trimmed();
    const QString point = locale().decimalPoint();
    const qsizetype at = t.indexOf(point);
    // Text with more digits after the point than FDecimals is refused rather than rounded: with 2
    // decimals "1.234" fails, while "1.23" gives 123.
    if (at >= 0 && t.size() - at - point.size() > FDecimals)
        return std::nullopt;
    // Plain notation only: no exponent, no group separators.
    for (QChar c : t)
        if (!c.isDigit() && QString(c) != point && QString(c) != locale().negativeSign() &&
            QString(c) != locale().positiveSign())
            return std::nullopt;
    QLocale loc = locale();
    loc.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = loc.toDouble(t, &ok);
    if (!ok || !std::isfinite(v) || std::fabs(v) > 1e15)
        return std::nullopt;
    return std::llround(v * double(PowerOfTen(FDecimals)));
}

int TLevelSpinBox::valueFromText(const QString &text) const
{
    const auto raw = RawOf(text);
    // Unparseable text yields minimum(); a parsed value outside the range is clamped to it.
    return raw ? int(std::clamp<qint64>(*raw, minimum(), maximum())) : minimum();
}

QValidator::State TLevelSpinBox::validate(QString &input, int &) const
{
    const QString t = input.trimmed();
    if (t.isEmpty() || t == locale().negativeSign() || t == locale().positiveSign())
        return QValidator::Intermediate;
    // A number beyond the range is kept while typing; fixup brings it into range.
    if (const auto raw = RawOf(t))
        return *raw >= minimum() && *raw <= maximum() ? QValidator::Acceptable
                                                      : QValidator::Intermediate;
    // Half a decimal number ("12.") while it is typed.
    const QString point = locale().decimalPoint();
    if (FDecimals > 0 && t.endsWith(point) && RawOf(t.chopped(point.size())))
        return QValidator::Intermediate;
    return QValidator::Invalid;
}

void TLevelSpinBox::fixup(QString &input) const
{
    // Example with range 0..1000 and 1 decimal: "250" parses to 2500, is clamped to 1000 and is
    // shown as "100.0".
    if (const auto raw = RawOf(input))
        input = textFromValue(int(std::clamp<qint64>(*raw, minimum(), maximum())));
    else
        QSpinBox::fixup(input);
}
