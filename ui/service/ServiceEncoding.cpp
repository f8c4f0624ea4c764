/*
 * Converts the service window's typed text into the forms sent to the instrument. Decimal integers
 * and tenths become fixed-width upper-case hex, serial text is checked for characters the line
 * cannot carry, and spin box text becomes an int. OmRows maps each OM row number to its control's
 * name and to how its value is encoded, and OmRow finds a row by number. Each encoder returns a
 * TEncoded pair: either success with the text to send, or failure with a message for the operator.
 */
#include "ServiceEncoding.h"

#include <climits>
#include <cmath>

namespace ServiceEncoding
{

const TOmRow OmRows[9] = {
    {0, "OMSerialEdit", TSetKind::AsTyped},
    {1, "OMModeComboBox", TSetKind::ModeIndex},
    {2, "OMTemperatureEdit", TSetKind::IntegerHex},
    {3, "OMLimitEdit", TSetKind::Tenths},
    {4, "OMCurrentEdit", TSetKind::Tenths},
    {5, "OmHPEdit", TSetKind::IntegerHex},
    {6, "OMLPEdit", TSetKind::IntegerHex},
    {7, "OmPdLimitEdit", TSetKind::IntegerHex},
    {9, "OMOPTimeEdit", TSetKind::None},
};

// Linear search through the nine entries; a row number with no entry, such as 8, gives null, and
// callers then do nothing.
const TOmRow *OmRow(int row)
{
    for (const TOmRow &r : OmRows)
        if (r.Row == row)
            return &r;
    return nullptr;
}

QString HexN(int value, int digits)
{
    // The unsigned cast shows negatives in two's complement, so -1 with 4 digits gives FFFFFFFF.
    // rightJustified pads but never truncates, so a value wider than digits keeps every digit; 255
    // with 4 digits gives 00FF.
    return QString::number(quint32(value), 16).toUpper().rightJustified(digits, u'0');
}

QString HexN(qint64 value, int digits)
{
    return QString::number(quint64(value), 16).toUpper().rightJustified(digits, u'0');
}

TEncoded IntegerHex(const QString &text, int digits)
{
    bool ok = false;
    // Base 10 only; surrounding spaces are ignored, and anything else unparsable is refused with
    // the message below.
    const int v = text.trimmed().toInt(&ok, 10);
    if (!ok)
        return {false, QStringLiteral("'%1' is not a valid integer value").arg(text)};
    return {true, HexN(v, digits)};
}

TEncoded TenthsHex(const QString &text, const QLocale &locale)
{
    // The copy leaves the caller's locale unchanged. Rejecting group separators makes text such as
    // 1,000 fail in an English locale rather than read as 1000.
    QLocale loc(locale);
    loc.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = loc.toDouble(text.trimmed(), &ok);
    const double tenths = v * 10.0;
    // Past 2^63 the value has no 64-bit integer; refuse it like a malformed number.
    if (!ok || !std::isfinite(tenths) || std::fabs(tenths) >= 9.2e18)
        return {false, QStringLiteral("'%1' is not a valid floating point value").arg(text)};
    // A typed decimal such as 4.1 is not exact in binary; 40.99999... must still give 41.
    const double nearest = std::nearbyint(tenths);
    // Worked values: 4.1 gives 40.999..., which lies within the tolerance of 41 and becomes 41,
    // sent as 0029. 4.15 gives about 41.5, far from both neighbours, so it is cut toward zero to
    // 41; -4.15 gives -41.
    const double cut = std::fabs(tenths - nearest) <= 1e-9 * std::max(1.0, std::fabs(tenths))
                           ? nearest
                           : std::trunc(tenths);
    return {true, HexN(qint64(cut), 4)};
}

int SpinValue(const QString &text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    // Text that does not parse yields 0, not an error.
    return ok ? v : 0;
}

TEncoded LineText(const QString &text)
{
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        // Only printable 8-bit characters pass. Anything below space, DEL, and everything above
        // 0xFF is refused; an empty string passes.
        if (u < 0x20 || u == 0x7F || u > 0xFF)
            return {false, QStringLiteral("The serial number contains a character that cannot be "
                                          "sent to the instrument (a control character such as "
                                          "CR or LF, or a character outside its 8-bit code). "
                                          "Nothing was sent.")};
    }
    return {true, text};
}

} // namespace ServiceEncoding
