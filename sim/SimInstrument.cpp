/*
 * Implements the simulated instrument's state, clocks and physics; the command handlers live
 * elsewhere. The constructor seeds a factory configuration and then power-cycles. Advance moves
 * the clocks, and Feed passes one line to Reply and then applies the reply faults. Enforce runs
 * after every fault change, time step, power cycle and fed line, and switches off any SLD that
 * MaySwitchOn no longer allows. ChannelState, MeasuredRaw, OutputPowerTenths, HeatSinkCelsius and
 * Describe compute their values on demand from switches, configuration, channel clocks and faults.
 */
#include "sim/SimInstrument.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

constexpr int AmbientOhm = 10000; // thermistor at 25 °C; higher resistance is colder
constexpr int TecDrive = 200;     // 2.00 A: what the cooler pushes while settling
constexpr int TecMax = 255;       // the widest magnitude the signed wire encoding carries
constexpr int HeatSinkCelsius = 25;
const QByteArray DeviceMessage = "!Device message";
const QByteArray GarbageReply = "Z?\xFE#@~%";

} // namespace

TSimInstrument::TSimInstrument(const TSimOptions &options) : FOptions(options)
{
    // A non-negative Channels overrides the device type but is capped at MaxChannels; the default
    // "KTX-Q" gives 4.
    FChannelCount = options.Channels >= 0 ? std::min(options.Channels, int(MaxChannels))
                                          : ChannelCountOf(options.DeviceType);
    FSerial = options.Serial;
    // With no stored byte given, every channel bit is set: 3 channels give (1 << 3) - 1 = 0x07.
    FStoredSwitches = options.StoredSwitches >= 0 ? quint8(options.StoredSwitches)
                                                  : quint8((1u << FChannelCount) - 1);
    for (int i = 0; i < MaxChannels; ++i) {
        auto &p = FFactory.Params[i];
        // Channels 1 and 3 (even i) start with Params[1] == 1, which CurrentRaw treats as ACC; the
        // thermistor set point 12000 lies above AmbientOhm.
        p = {0, (i % 2 == 0) ? 1 : 0, 12000, 2000, 1500, 150, 50, 300, 0, 0};
        FFactory.ModuleSerial[i] = "SLD00" + QByteArray::number(i + 1);
        FChannels[i].OpTime = 3725 * (i + 1);
    }
    for (int n = 0; n < 10; ++n)
        FFactory.Dac[n] = n * 400;
    FFactory.CalRef = 1000;
    FFactory.CalRaw = 512;
    // PowerCycle copies FStored into the working configuration, so the instrument starts with
    // factory values.
    FStored = FFactory;
    PowerCycle();
}

int TSimInstrument::ChannelCountOf(const QByteArray &deviceType)
{
    static const struct {
        char Letter;
        int Count;
    } letters[] = {{'S', 1}, {'E', 1}, {'D', 2}, {'T', 3}, {'Q', 4}};
    // The count depends only on the last letter; an empty type or an unknown letter gives 0.
    if (deviceType.isEmpty())
        return 0;
    for (const auto &l : letters)
        if (deviceType.back() == l.Letter)
            return l.Count;
    return 0;
}

QByteArray TSimInstrument::Hex(qint64 value, int width)
{
    // For example, Hex(10, 2) gives "0A"; longer values are not truncated.
    return QByteArray::number(value, 16).toUpper().rightJustified(width, '0');
}

int TSimInstrument::Channel(char digit, int count)
{
    // '3' with count 2 gives 0, as does any non-digit.
    const int c = digit - '0';
    return (c >= 1 && c <= count) ? c : 0;
}

void TSimInstrument::SetFaults(const TSimFaults &faults)
{
    FFaults = faults;
    Enforce();
}

void TSimInstrument::PowerCycle()
{
    // Every SLD goes off and the TEC clocks restart, so channels must settle again before
    // switching on.
    FMode = FOptions.StartRemote ? Remote : Local;
    FSwitches = FStoredSwitches;
    FAttenuation = FStoredAttenuation;
    FConfig = FStored;
    for (auto &ch : FChannels) {
        ch.On = false;
        ch.TecMs = 0;
    }
    Enforce();
}

void TSimInstrument::Advance(qint64 ms)
{
    if (ms <= 0)
        return;
    // Clocks stop at the end of their range rather than wrap ("advance" takes any count).
    const auto add = [](qint64 &to, qint64 v) {
        // Saturating add: the result is clamped to the qint64 maximum instead of overflowing.
        to = to > std::numeric_limits<qint64>::max() - v ? std::numeric_limits<qint64>::max()
                                                         : to + v;
    };
    add(FNowMs, ms);
    for (int c = 1; c <= FChannelCount; ++c) {
        TChannel &ch = FChannels[c - 1];
        if (Enabled(c) && !(FFaults.TecError & (1u << (c - 1))))
            add(ch.TecMs, ms);
        if (ch.On) {
            add(ch.OnMs, ms);
            // Whole seconds move into OpTime and the remainder stays: OnMs 2500 adds 2 and leaves
            // 500.
            add(ch.OpTime, ch.OnMs / 1000);
            ch.OnMs %= 1000;
        }
    }
    Enforce();
}

// An SLD stays on only while everything that allowed it to switch on still holds.
void TSimInstrument::Enforce()
{
    for (int c = 1; c <= FChannelCount; ++c) {
        TChannel &ch = FChannels[c - 1];
        // A disabled or TEC-faulted channel loses its settling progress, so re-enabling it waits
        // the full settle time again.
        if (!Enabled(c) || (FFaults.TecError & (1u << (c - 1))))
            ch.TecMs = 0;
        if (ch.On && !MaySwitchOn(c))
            ch.On = false;
    }
}

bool TSimInstrument::TempGood(int c) const
{
    const unsigned bit = 1u << (c - 1);
    // A negative SettleSeconds counts as 0; the default of 3 gives 3000 ms.
    const qint64 settleMs = std::llround(std::max(0.0, FOptions.SettleSeconds) * 1000);
    return Enabled(c) && !(FFaults.TecError & bit) && !(FFaults.NoSettle & bit) &&
           FChannels[c - 1].TecMs >= settleMs;
}

bool TSimInstrument::MaySwitchOn(int c) const
{
    return TempGood(c) && OutputAllowed() && !(FFaults.SldError & (1u << (c - 1)));
}

quint8 TSimInstrument::ChannelState(int c) const
{
    if (c < 1 || c > FChannelCount)
        return 0;
    const unsigned bit = 1u << (c - 1);
    const TChannel &ch = FChannels[c - 1];
    bool limited = false;
    // Called only for the limit flag, which CurrentRaw computes even while the SLD is off.
    CurrentRaw(c, &limited);
    // Bits: 0x01 enabled, 0x02 TEC running, 0x04 temperature good, 0x08 TEC error, 0x10 ACC mode,
    // 0x20 on, 0x40 at current limit, 0x80 SLD error.
    quint8 s = 0;
    if (Enabled(c))
        s |= 0x01;
    if (Enabled(c) && !(FFaults.TecError & bit))
        s |= 0x02;
    if (TempGood(c))
        s |= 0x04;
    if (FFaults.TecError & bit)
        s |= 0x08;
    if (FConfig.Params[c - 1][1] == 1)
        s |= 0x10;
    if (ch.On)
        s |= 0x20;
    if (ch.On && limited)
        s |= 0x40;
    if (FFaults.SldError & bit)
        s |= 0x80;
    return s;
}

// ACC mode drives the set current; APC mode drives whatever current gives the photodiode set
// point (1 uA of photodiode current per mA). Either way the current limit caps it.
int TSimInstrument::CurrentRaw(int c, bool *limited) const
{
    const auto &p = FConfig.Params[c - 1];
    // Units are 0.01 mA. With the defaults, ACC wants 1500 * 10 = 15000 and the cap is 20000, so
    // it is not limited; APC wants 150 * 100 = 15000.
    const int want = p[1] == 1 ? p[4] * 10 : p[5] * 100;
    const int cap = p[3] * 10;
    if (limited)
        *limited = want >= cap;
    if (!FChannels[c - 1].On)
        return 0;
    return std::min({want, cap, 0xFFFF});
}

int TSimInstrument::MeasuredRaw(int c, int p) const
{
    if (c < 1 || c > FChannelCount)
        return 0;
    const auto &set = FConfig.Params[c - 1];
    const unsigned bit = 1u << (c - 1);
    const bool tecRuns = Enabled(c) && !(FFaults.TecError & bit);
    const qint64 settleMs = std::llround(std::max(0.0, FOptions.SettleSeconds) * 1000);
    double progress = 0;
    if (tecRuns)
        progress = settleMs == 0 ? 1.0 : std::min(1.0, double(FChannels[c - 1].TecMs) / settleMs);
    if (FFaults.NoSettle & bit)
        progress = std::min(progress, 0.5);
    const int current = CurrentRaw(c);
    switch (p) {
    case 1: {
        if (!tecRuns)
            return 0;
        // The sign of the drive follows the set point relative to ambient. With the defaults
        // (12000, current 15000), steady = 50 + 15 = 65, so the value falls linearly from 200 to
        // 65 as progress goes from 0 to 1.
        const int drive = set[2] >= AmbientOhm ? TecDrive : -TecDrive;
        if (FFaults.NoSettle & bit)
            return drive;
        const double steady = (set[2] - AmbientOhm) / 40.0 + current / 1000.0;
        const double v = steady + (drive - steady) * (1 - progress);
        return std::clamp(int(std::lround(v)), -TecMax, TecMax);
    }
    case 2:
        return set[3] * 10;
    case 3:
        return set[5] * 10;
    case 4:
        return set[6] * 10;
    case 5:
        // Resistance moves from ambient toward the set point; half-settled with a set point of
        // 12000 gives 11000.
        return int(std::lround(AmbientOhm + (set[2] - AmbientOhm) * progress));
    case 6:
        return current;
    case 7:
        return current / 10;
    case 8:
        return set[2];
    default:
        return 0;
    }
}

int TSimInstrument::OutputPowerTenths() const
{
    int sum = 0; // 0.1 mW per mA of SLD current
    for (int c = 1; c <= FChannelCount; ++c)
        sum += CurrentRaw(c) / 100;
    return std::min(sum * (10 - FAttenuation) / 10, 0xFFF);
}

int TSimInstrument::HeatSinkCelsius() const
{
    int on = 0;
    for (int c = 1; c <= FChannelCount; ++c)
        on += FChannels[c - 1].On ? 1 : 0;
    // The heat sink warms 2 °C per SLD that is on.
    return ::HeatSinkCelsius + 2 * on;
}

std::vector<QByteArray> TSimInstrument::Feed(const QByteArray &line)
{
    if (line.isEmpty())
        return {};
    // Lines already crossing when ClearReceived ran are skipped here, so they are not recorded.
    if (FForget > 0)
        --FForget;
    else
        FReceived.push_back(line);
    // The command takes effect before any reply fault applies, which is why noreply still changes
    // state.
    QByteArray r = Reply(line);
    Enforce();
    if (FFaults.NoReply) {
        FUnanswered.push_back(line);
        return {};
    }
    // Garbage wins over NReply.
    if (FFaults.Garbage)
        r = GarbageReply;
    else if (FFaults.NReply && r.startsWith('U'))
        r[0] = 'N';
    std::vector<QByteArray> out;
    // BangBefore sends the device message and then the reply; BangInstead sends only the message.
    if (FFaults.Bang != TSimFaults::BangOff)
        out.push_back(DeviceMessage + "\r\n");
    if (FFaults.Bang != TSimFaults::BangInstead)
        out.push_back(r + "\r\n");
    return out;
}

QString TSimInstrument::Describe() const
{
    QString s = QStringLiteral("mode %1 switches %2 stored %3 output %4 attenuation %5 t=%6ms")
                    .arg(QChar(ModeLetter()))
                    .arg(QString::fromLatin1(Hex(FSwitches, 2)))
                    .arg(QString::fromLatin1(Hex(FStoredSwitches, 2)))
                    .arg(OutputAllowed() ? "allowed" : "disabled")
                    .arg(FAttenuation)
                    .arg(FNowMs);
    for (int c = 1; c <= FChannelCount; ++c)
        s += QStringLiteral(" ch%1 %2 %3mA")
                 .arg(c)
                 .arg(QString::fromLatin1(Hex(ChannelState(c), 2)))
                 .arg(MeasuredRaw(c, 6) / 100.0);
    return s;
}
