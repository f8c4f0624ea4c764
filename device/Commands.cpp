/*
 * Spells each instrument command line as a QString: a fixed prefix followed by decimal digits or
 * upper-case hex fields. Every function here is pure and shares no state, and none of them sends
 * anything.
 */
#include "device/Commands.h"

#include <algorithm>
#include <cmath>

namespace Commands
{

QString Decimal(int value)
{
    return QString::number(value);
}

QString Hex(int value, int digits)
{
    // The quint32 cast turns a negative int into its two's complement, so Hex(-1, 4) gives
    // "FFFFFFFF". rightJustified pads but never cuts, so Hex(0x12345, 4) gives "12345".
    return QString::number(quint32(value), 16).toUpper().rightJustified(digits, u'0');
}

QString Hex(qint64 value, int digits)
{
    // The same rule at 64 bits: Hex(qint64(-1), 4) gives sixteen F's.
    return QString::number(quint64(value), 16).toUpper().rightJustified(digits, u'0');
}

QString TenthsField(double mA)
{
    const double tenths = mA * 10.0;
    // Past 2^63 the value has no 64-bit integer.
    if (!std::isfinite(tenths) || std::fabs(tenths) >= 9.2e18)
        return {};
    const double nearest = std::nearbyint(tenths);
    // A product within a billionth, relative, of a whole count snaps to it, so 40.9999999999
    // becomes 41 and gives "0029". Any other fraction is truncated toward zero: 4.15 mA is 41.5
    // tenths, which becomes 41, and -0.15 mA becomes -1, which gives "FFFFFFFFFFFFFFFF".
    const double cut = std::fabs(tenths - nearest) <= 1e-9 * std::max(1.0, std::fabs(tenths))
                           ? nearest
                           : std::trunc(tenths);
    return Hex(qint64(cut), 4);
}

bool Sendable(const QString &text)
{
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        // Latin-1 characters such as "é" (U+00E9) pass, while "€" (U+20AC), a tab or a CR are
        // refused.
        return u < 0x20 || u == 0x7F || u > 0xFF;
    });
}

QString NotSendableMessage(const QString &subject)
{
    return subject + QStringLiteral(" contains a character that cannot be sent to the instrument: "
                                    "control characters are refused (CR, LF, anything below a "
                                    "blank, DEL), and so are characters outside its 8-bit code. "
                                    "Nothing was sent.");
}

QString Identify()
{
    return QStringLiteral("I");
}

QString ModeQuery()
{
    return QStringLiteral("M?");
}

QString ToLocal()
{
    return QStringLiteral("ML");
}

QString ToRemote(const QString &deviceType)
{
    // A type too short to tell is treated like any other.
    return deviceType.size() >= 4 && deviceType[3] == u'D' ? QStringLiteral("MC") : ToUsbControl();
}

QString ToUsbControl()
{
    return QStringLiteral("MU");
}

QString ToService(const QString &accessCode)
{
    return QStringLiteral("MS") + accessCode;
}

bool IsModeCommand(const QString &line)
{
    // Matches any line beginning with 'M', including the query "M?".
    return line.startsWith(u'M');
}

bool IsServiceRequest(const QString &line)
{
    // "MS" alone or "MS" followed by any code both count.
    return line.startsWith(QStringLiteral("MS"));
}

QString ChannelState()
{
    return QStringLiteral("UC?");
}

QString ToggleSld(int sld)
{
    // ToggleSld(AllSlds) gives "UC9".
    return QStringLiteral("UC") + Decimal(sld);
}

QString SwitchState()
{
    return QStringLiteral("US?");
}

QString ToggleSwitch(int number)
{
    return QStringLiteral("US") + Decimal(number);
}

QString StoreSwitches()
{
    return QStringLiteral("USS");
}

QString SwitchRequest(const QString &suffix)
{
    return QStringLiteral("US") + suffix;
}

QString Temperature()
{
    return QStringLiteral("UT");
}

QString UserPowerLimit()
{
    return QStringLiteral("UL");
}

QString UoQuery()
{
    return QStringLiteral("UO");
}

QString Measured(int channel, int param)
{
    // The numbers are joined without a separator: Measured(2, 3) gives "UM23".
    return QStringLiteral("UM") + Decimal(channel) + Decimal(param);
}

QString SetParam(int channel, int param)
{
    return QStringLiteral("UP") + Decimal(channel) + Decimal(param);
}

QString FactoryParam(int channel, int param)
{
    return QStringLiteral("UF") + Decimal(channel) + Decimal(param);
}

QString SetLevel(int channel, int param, int level)
{
    // SetLevel(1, 2, 300) gives "UJ12012C", since 300 is 0x12C padded to four digits.
    return QStringLiteral("UJ") + Decimal(channel) + Decimal(param) + Hex(level, 4);
}

QString StoreLevels()
{
    return QStringLiteral("UE");
}

QString WriteParam(int channel, int param, const QString &field)
{
    return QStringLiteral("SP") + Decimal(channel) + Decimal(param) + field;
}

QString SetSerial(const QString &serial)
{
    return QStringLiteral("SN") + serial;
}

QString StoreConfiguration()
{
    return QStringLiteral("SE");
}

QString ResetCounter(int counter)
{
    // ResetCounter(3) gives "S3#".
    return QStringLiteral("S") + Decimal(counter) + u'#';
}

QString Attenuation()
{
    return QStringLiteral("UA");
}

QString SetAttenuation(const QString &step)
{
    // SetAttenuation("5") gives "UA5\r\nUAS". The CR LF that SendLine adds then ends the second
    // line.
    return QStringLiteral("UA") + step + QStringLiteral("\r\nUAS");
}

QString DacValue(int n)
{
    return QStringLiteral("SA") + Decimal(n) + u'?';
}

QString SetDacValue(int n, int value)
{
    // SetDacValue(2, 255) gives "SA20FF".
    return QStringLiteral("SA") + Decimal(n) + Hex(value, 3);
}

QString Calibration()
{
    return QStringLiteral("SC?");
}

QString SetCalibration(int reference, int raw)
{
    // SetCalibration(16, 4095) gives "SC010FFF".
    return QStringLiteral("SC") + Hex(reference, 3) + Hex(raw, 3);
}

QString MonitorRaw()
{
    return QStringLiteral("SM?");
}

QString PowerLimit()
{
    return QStringLiteral("SL?");
}

QString SetPowerLimit(const QString &field)
{
    return QStringLiteral("SL") + field;
}

} // namespace Commands
