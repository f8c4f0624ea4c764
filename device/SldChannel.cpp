/*
 * Builds each channel's two parameter tables from constant definition lists, converts the
 * channel-state and switch bytes to and from their flag structs, and formats numbers by a digit
 * pattern. The constructor places each definition at its own Index, so the Index field picks the
 * slot, not the position in the list. Switch lookups go through one table of member pointers
 * indexed by switch number minus one, and SwitchesStateToByte builds on it, so reading and writing
 * share one bit order. FormatFloat stands apart from the rest and is driven only by its mask and
 * value.
 */
#include "device/SldChannel.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

namespace
{

// One row of a parameter table: Index is the slot in the channel's array, Factor turns the raw
// value into the displayed one, and Mask is the FormatFloat pattern.
struct TParamDef {
    int Index;
    const char *Name;
    double Factor;
    const char *Unit;
    const char *Mask;
};

// Measured parameters, read with "UM" c p.
constexpr TParamDef MeasuredDefs[] = {
    {1, "I_TEC", 0.01, "A", "0.00"},        {2, "LIMIT", 0.01, "mA", "##0.00"},
    {3, "IPD_HP_SET", 0.1, "uA", "#000.0"}, {4, "IPD_LP_SET", 0.1, "uA", "#000.0"},
    {5, "T_REAL", 1.0, "Ohm", "#0000"},     {6, "I_REAL", 0.01, "mA", "##0.00"},
    {7, "IPD_REAL", 0.1, "uA", "#000.0"},   {8, "T_SET", 1.0, "Ohm", "#0000"},
};

// Set parameters, read with "UP"/"UF" c p; entry 8 stays empty.
constexpr TParamDef SetDefs[] = {
    {0, "SERIAL", 1.0, "", "000000"},         {1, "ACC", 1.0, "", "0"},
    {2, "T_SET", 1.0, "Ohm", "#0000"},        {3, "LIMIT", 0.1, "mA", "##0.0"},
    {4, "I_SET", 0.1, "mA", "##0.0"},         {5, "IPD_HP_SET", 1.0, "uA", "#000"},
    {6, "IPD_LP_SET", 1.0, "uA", "#000"},     {7, "IPD_LIMIT", 1.0, "uA", "#000"},
    {9, "OP_TIME", 1.0, "s", "############"},
};

// Value and FactoryValue keep their zero defaults until a reply fills them.
TChannelParameter Make(const TParamDef &d)
{
    TChannelParameter p;
    p.Name = QString::fromLatin1(d.Name);
    p.Index = d.Index;
    p.Factor = d.Factor;
    p.Unit = QString::fromLatin1(d.Unit);
    p.Mask = QString::fromLatin1(d.Mask);
    return p;
}

// Only '0' and '#' stand for digits in a mask; '.' and every other character are literal text.
bool IsPlaceholder(QChar c)
{
    return c == u'0' || c == u'#';
}

} // namespace

// The bits fill the fields in declaration order, bit 0 ENABLED through bit 7 SLD_ERROR; for
// example 0x21 sets ENABLED and SLD_ON.
TChannelState ChannelStateFromByte(uint8_t b)
{
    return {bool(b & 0x01), bool(b & 0x02), bool(b & 0x04), bool(b & 0x08),
            bool(b & 0x10), bool(b & 0x20), bool(b & 0x40), bool(b & 0x80)};
}

uint8_t ChannelStateToByte(const TChannelState &s)
{
    // Listed in the struct's declaration order, so a byte passed through ChannelStateFromByte and
    // back comes out unchanged.
    const bool f[] = {s.ENABLED,  s.TEC_ON, s.TEMP_GOOD, s.TEC_ERROR,
                      s.ACC_MODE, s.SLD_ON, s.LIMIT,     s.SLD_ERROR};
    uint8_t b = 0;
    for (int k = 0; k < 8; ++k)
        b |= uint8_t(f[k]) << k;
    return b;
}

TSwitchesState SwitchesStateFromByte(uint8_t b)
{
    return {bool(b & 0x01), bool(b & 0x02), bool(b & 0x04), bool(b & 0x08),
            bool(b & 0x10), bool(b & 0x20), bool(b & 0x40), bool(b & 0x80)};
}

uint8_t SwitchesStateToByte(const TSwitchesState &s)
{
    uint8_t b = 0;
    // Goes through SwitchIsOn, so switch n lands on bit n - 1 in the order of SwitchFlags.
    for (int n = 1; n <= SwitchCount; ++n)
        b |= uint8_t(SwitchIsOn(s, n)) << (n - 1);
    return b;
}

namespace
{

// Must stay in TSwitchesState's field order: SwitchesStateFromByte fills by declaration order,
// SwitchesStateToByte reads through this table, and the two agree only while the orders match.
constexpr bool TSwitchesState::*SwitchFlags[SwitchCount] = {
    &TSwitchesState::CHANNEL1_ENABLED,  &TSwitchesState::CHANNEL2_ENABLED,
    &TSwitchesState::CHANNEL3_ENABLED,  &TSwitchesState::CHANNEL4_ENABLED,
    &TSwitchesState::INTERLOCK_ENABLED, &TSwitchesState::RC_ENABLED,
    &TSwitchesState::EM_ENABLED,        &TSwitchesState::PM_ENABLED};

constexpr const char *SwitchNames[SwitchCount] = {
    "SLD1 ENABLE", "SLD2 ENABLE",    "SLD3 ENABLE",         "SLD4 ENABLE",
    "INTERLOCK",   "REMOTE CONTROL", "EXTERNAL MODULATION", "POWER MONITOR"};

} // namespace

// Numbers outside 1..8 read as off instead of indexing past the table.
bool SwitchIsOn(const TSwitchesState &s, int number)
{
    return number >= 1 && number <= SwitchCount && s.*SwitchFlags[number - 1];
}

const char *SwitchName(int number)
{
    // Numbers outside 1..8 give an empty string, never a null pointer.
    return number >= 1 && number <= SwitchCount ? SwitchNames[number - 1] : "";
}

std::vector<int> SwitchNumbers(int channelCount)
{
    std::vector<int> numbers;
    // Channel enables are capped at 4: channelCount 2 gives 1, 2, 5, 6, 7, 8, and 0 or a negative
    // count gives only 5..8.
    for (int n = 1; n <= std::min(channelCount, 4); ++n)
        numbers.push_back(n);
    for (int n = 5; n <= SwitchCount; ++n)
        numbers.push_back(n);
    return numbers;
}

TSLDChannel::TSLDChannel()
{
    // Slot 0 of Params and slot 8 of SetParams have no definition and keep the default-constructed
    // parameter.
    for (const auto &d : MeasuredDefs)
        Params[d.Index] = Make(d);
    for (const auto &d : SetDefs)
        SetParams[d.Index] = Make(d);
}

void TSLDChannel::SetState(uint8_t b)
{
    State = ChannelStateFromByte(b);
}

QString FormatFloat(const QString &mask, double value)
{
    // The mask is split at its first '.'; a mask without one has no decimals.
    const int dot = mask.indexOf(u'.');
    const QString intMask = dot < 0 ? mask : mask.left(dot);
    const QString fracMask = dot < 0 ? QString() : mask.mid(dot + 1);

    // decimals counts the fraction placeholders; lastZero is the position of the last '0' among
    // them, the fewest fraction digits always kept. "0.0#" gives decimals 2 and lastZero 1.
    int decimals = 0, lastZero = 0;
    for (QChar c : fracMask) {
        if (IsPlaceholder(c)) {
            ++decimals;
            if (c == u'0')
                lastZero = decimals;
        }
    }

    // NaN and infinities format as zero.
    if (!std::isfinite(value))
        value = 0;
    const QString digits = QString::number(std::fabs(value), 'f', decimals);
    const int point = digits.indexOf(u'.');
    QString intDigits = point < 0 ? digits : digits.left(point);
    QString fracDigits = point < 0 ? QString() : digits.mid(point + 1);
    // A lone integer zero is dropped here so that '#' can leave it out; a '0' placeholder puts it
    // back later.
    if (intDigits == u"0")
        intDigits.clear();
    // A value that rounds to zero, such as -0.004 with two decimals, gets no minus sign.
    const bool zero = intDigits.isEmpty() && fracDigits.count(u'0') == fracDigits.size();
    const bool negative = value < 0 && !zero;
    // With "0.0#" and 1.50 the fraction "50" is cut to "5", since lastZero 1 keeps only one digit.
    while (fracDigits.size() > lastZero && fracDigits.endsWith(u'0'))
        fracDigits.chop(1);

    // Integer part: placeholders take digits from the right; surplus digits go to the leftmost.
    int firstPlaceholder = -1;
    for (int i = 0; i < intMask.size(); ++i) {
        if (IsPlaceholder(intMask[i])) {
            firstPlaceholder = i;
            break;
        }
    }
    QString intOut;
    int next = intDigits.size() - 1;
    // Walking the mask from the right, each placeholder takes the next digit from the right; once
    // the digits run out, '0' pads with a zero and '#' adds nothing.
    for (int i = intMask.size() - 1; i >= 0; --i) {
        const QChar c = intMask[i];
        if (!IsPlaceholder(c)) {
            intOut.prepend(c);
            continue;
        }
        if (next >= 0)
            intOut.prepend(intDigits[next--]);
        else if (c == u'0')
            intOut.prepend(u'0');
        // At the leftmost placeholder every remaining digit is put in at once, so a value wider
        // than the mask is never cut: "#0" with 123 gives '3', then '2', then the leftover "1",
        // giving "123".
        if (i == firstPlaceholder && next >= 0) {
            intOut.prepend(intDigits.left(next + 1));
            next = -1;
        }
    }
    // A mask with no integer placeholders still shows the integer digits, ahead of its literal
    // text.
    if (firstPlaceholder < 0 && next >= 0)
        intOut.prepend(intDigits);

    QString fracOut;
    int used = 0;
    // Fraction placeholders fill from the left; placeholders past the kept digits add nothing, and
    // literal characters are copied.
    for (QChar c : fracMask) {
        if (!IsPlaceholder(c))
            fracOut.append(c);
        else if (used < fracDigits.size())
            fracOut.append(fracDigits[used++]);
    }

    QString out = negative ? QStringLiteral("-") : QString();
    out += intOut;
    // The default locale's separator goes in only when at least one fraction digit was written:
    // "0.##" with 2.0 keeps no fraction digits and gives "2".
    if (used > 0)
        out += QLocale().decimalPoint();
    out += fracOut;
    return out;
}
