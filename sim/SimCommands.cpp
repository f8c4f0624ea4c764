/*
 * Answers the simulated instrument's command lines. Reply walks the Commands table and passes the
 * whole line to the first handler whose prefix it starts with. Each handler accepts only its exact
 * forms and returns an empty array for anything else, which Reply turns into the unknown-command
 * reply. A recognised command with a malformed value gets the bad-argument reply instead. Setters
 * change FConfig, the switch byte, the attenuation or the serial, and every service-mode setter
 * except SN acts only while InService() holds; replies then report the value in force rather than
 * echo the request.
 */
#include "sim/SimInstrument.h"

#include <algorithm>
#include <cctype>

// The command handlers: one line in, one reply line out (without terminator); an empty reply
// means the line is not a command.

namespace
{

// Reply sends UnknownReply for any line that no handler accepts; handlers return BadArgumentReply
// themselves when the command is known but its value is malformed.
const QByteArray UnknownReply = "!Unknown command";
const QByteArray BadArgumentReply = "!Bad argument";

// True when s has minLen to maxLen characters and each one is a hexadecimal digit; the uchar cast
// keeps negative char values away from isxdigit, which is undefined for them.
bool IsHex(const QByteArray &s, int minLen, int maxLen)
{
    if (s.size() < minLen || s.size() > maxLen)
        return false;
    return std::all_of(s.begin(), s.end(), [](char ch) { return std::isxdigit(uchar(ch)); });
}

// A six-character text field: longer input is cut, shorter is padded with leading zeros.
QByteArray SixChars(const QByteArray &text)
{
    return text.left(6).rightJustified(6, '0');
}

} // namespace

// No prefix here is the start of another, so a line reaches at most one handler whatever the
// order; MU and MC share ModeRemote, and S1 to S4 share ResetCounter, which reads the channel from
// the prefix's digit.
const TSimInstrument::TCommand TSimInstrument::Commands[] = {
    {"I", &TSimInstrument::Identify},      {"M?", &TSimInstrument::ModeQuery},
    {"ML", &TSimInstrument::ModeLocal},    {"MU", &TSimInstrument::ModeRemote},
    {"MC", &TSimInstrument::ModeRemote},   {"MS", &TSimInstrument::ModeService},
    {"UC", &TSimInstrument::ChannelCmd},   {"US", &TSimInstrument::SwitchCmd},
    {"UM", &TSimInstrument::Measured},     {"UP", &TSimInstrument::GetSet},
    {"UF", &TSimInstrument::GetFactory},   {"UJ", &TSimInstrument::UserSet},
    {"UT", &TSimInstrument::Temperature},  {"UL", &TSimInstrument::UserLimit},
    {"UA", &TSimInstrument::Attenuation},  {"UE", &TSimInstrument::UserStore},
    {"UO", &TSimInstrument::Output},       {"SP", &TSimInstrument::ServiceSet},
    {"SL", &TSimInstrument::ServiceLimit}, {"SE", &TSimInstrument::ServiceStore},
    {"SN", &TSimInstrument::SerialCmd},    {"SA", &TSimInstrument::Dac},
    {"SC", &TSimInstrument::Calibration},  {"SM", &TSimInstrument::Monitor},
    {"S1", &TSimInstrument::ResetCounter}, {"S2", &TSimInstrument::ResetCounter},
    {"S3", &TSimInstrument::ResetCounter}, {"S4", &TSimInstrument::ResetCounter},
};

QByteArray TSimInstrument::Reply(const QByteArray &line)
{
    for (const TCommand &cmd : Commands) {
        if (line.startsWith(cmd.Prefix)) {
            QByteArray r = (this->*cmd.Handler)(line);
            // An empty handler result means the line only looked like this command, e.g. "UA12",
            // and it is answered like an unknown one.
            return r.isEmpty() ? UnknownReply : r;
        }
    }
    return UnknownReply;
}

QByteArray TSimInstrument::Identify(const QByteArray &line)
{
    if (line != "I")
        return {};
    // The identity is colon separated, e.g. "I:KTX-Q:14:123456"; ParseStartup refuses colons in
    // the type, firmware and serial, so the parts stay apart.
    return "I:" + FOptions.DeviceType + ":" + FOptions.Firmware + ":" + FSerial;
}

QByteArray TSimInstrument::ModeQuery(const QByteArray &line)
{
    return line == "M?" ? QByteArray("M") + ModeLetter() : QByteArray();
}

QByteArray TSimInstrument::ModeLocal(const QByteArray &line)
{
    if (line != "ML")
        return {};
    if (!FFaults.ErrorMode)
        FMode = Local;
    return QByteArray("M") + ModeLetter();
}

QByteArray TSimInstrument::ModeRemote(const QByteArray &line)
{
    if (line.size() != 2)
        return {};
    if (!FFaults.ErrorMode)
        FMode = Remote;
    return QByteArray("M") + ModeLetter();
}

// A wrong access code leaves the mode as it was; the reply tells which mode that is. In error
// mode no mode command changes anything.
QByteArray TSimInstrument::ModeService(const QByteArray &line)
{
    if (line.mid(2) == FOptions.AccessCode && !FFaults.ErrorMode)
        FMode = Service;
    return QByteArray("M") + ModeLetter();
}

QByteArray TSimInstrument::ChannelCmd(const QByteArray &line)
{
    if (line.size() != 3)
        return {};
    // '9' acts on every channel, a digit that Channel accepts toggles that one channel, and '?' or
    // any other digit only reports.
    const char n = line[2];
    if (n == '9') {
        // With any channel on, "UC9" switches every channel off; with none on, it switches on each
        // channel that MaySwitchOn allows.
        bool anyOn = false;
        for (int c = 1; c <= FChannelCount; ++c)
            anyOn = anyOn || FChannels[c - 1].On;
        for (int c = 1; c <= FChannelCount; ++c)
            FChannels[c - 1].On = !anyOn && MaySwitchOn(c);
    } else if (const int c = Channel(n, FChannelCount)) {
        TChannel &ch = FChannels[c - 1];
        ch.On = !ch.On && MaySwitchOn(c);
    } else if (n != '?' && !std::isdigit(uchar(n))) {
        return {};
    }
    // The reply is "UC", then '1' or '0' for OutputAllowed(), then each channel's state byte
    // through Hex with width 2, in channel order.
    QByteArray r = "UC";
    r += OutputAllowed() ? '1' : '0';
    for (int c = 1; c <= FChannelCount; ++c)
        r += Hex(ChannelState(c), 2);
    return r;
}

QByteArray TSimInstrument::SwitchCmd(const QByteArray &line)
{
    if (line.size() != 3)
        return {};
    const char n = line[2];
    // 'S' saves the current switch byte as the stored one; digits 1 to 8 flip bits 0 to 7, e.g.
    // "US3" flips 0x04.
    if (n == 'S')
        FStoredSwitches = FSwitches;
    else if (n >= '1' && n <= '8')
        FSwitches ^= quint8(1u << (n - '1'));
    else if (n != '?')
        return {};
    // Runs for queries too, so the byte reported is the one left after Enforce.
    Enforce();
    return "US" + Hex(FSwitches, 2);
}

// A channel or parameter the instrument lacks reads as zero, which the program ignores.
QByteArray TSimInstrument::Measured(const QByteArray &line)
{
    if (line.size() != 4 || !std::isdigit(uchar(line[2])) || !std::isdigit(uchar(line[3])))
        return {};
    const int c = Channel(line[2], FChannelCount);
    const int p = line[3] - '0';
    int v = (c && p >= 1 && p <= 8) ? MeasuredRaw(c, p) : 0;
    if (p == 1 && v < 0)
        v = 256 - v; // the cooler current's sign: 256 + magnitude
    // Values are clamped to 0..0xFFFF before formatting; a cooler current of -5 becomes 261
    // (0x105).
    return line + Hex(std::clamp(v, 0, 0xFFFF), 4);
}

// Formats parameter p of channel c (0 for none) from cfg: p 0 is the module serial text, p 1 is
// decimal, p 9 is the live channel's operating-time counter rather than a cfg value, and any other
// p is Hex with width 4.
QByteArray TSimInstrument::SetParamText(const TConfig &cfg, int c, int p) const
{
    if (p == 0)
        return c ? cfg.ModuleSerial[c - 1] : QByteArray("000000");
    const int v = c ? cfg.Params[c - 1][p] : 0;
    if (p == 1)
        return QByteArray::number(v);
    if (p == 9) // a 32-bit counter on the wire: it stops at its largest value
        return Hex(c ? std::min<qint64>(FChannels[c - 1].OpTime, 0xFFFFFFFF) : 0, 8);
    return Hex(v, 4);
}

QByteArray TSimInstrument::GetSet(const QByteArray &line)
{
    if (line.size() != 4 || !std::isdigit(uchar(line[2])) || !std::isdigit(uchar(line[3])))
        return {};
    return line + SetParamText(FConfig, Channel(line[2], FChannelCount), line[3] - '0');
}

QByteArray TSimInstrument::GetFactory(const QByteArray &line)
{
    if (line.size() != 4 || !std::isdigit(uchar(line[2])) || !std::isdigit(uchar(line[3])))
        return {};
    const int p = line[3] - '0';
    if (p == 9)
        return line + Hex(0, 8); // a counter has no factory value
    return line + SetParamText(FFactory, Channel(line[2], FChannelCount), p);
}

// The operator's output level: I_SET (ACC) or IPD_HP_SET (APC). Other parameters stay put.
QByteArray TSimInstrument::UserSet(const QByteArray &line)
{
    // The value must be 1 to 4 hex digits even for parameters that are then ignored; the reply
    // replaces the requested value with the one in force, so the sender can see a refused change.
    if (line.size() < 5 || !std::isdigit(uchar(line[2])) || !std::isdigit(uchar(line[3])))
        return {};
    const QByteArray value = line.mid(4);
    if (!IsHex(value, 1, 4))
        return BadArgumentReply;
    const int c = Channel(line[2], FChannelCount);
    const int p = line[3] - '0';
    if (c && (p == 4 || p == 5))
        FConfig.Params[c - 1][p] = value.toInt(nullptr, 16);
    return line.left(4) + SetParamText(FConfig, c, p);
}

// Outside service mode the value stays and the reply shows the one in force.
QByteArray TSimInstrument::ServiceSet(const QByteArray &line)
{
    if (line.size() < 5 || !std::isdigit(uchar(line[2])) || !std::isdigit(uchar(line[3])))
        return {};
    const QByteArray value = line.mid(4);
    const int c = Channel(line[2], FChannelCount);
    const int p = line[3] - '0';
    // Validation comes before the mode check, so a malformed value gets the bad-argument reply
    // even outside service mode: parameter 1 takes only "0" or "1", 2 to 7 take 1 to 4 hex digits,
    // and 0, 8 and 9 are not checked and 8 and 9 are never stored.
    if (p == 1 && value != "0" && value != "1")
        return BadArgumentReply;
    if (p >= 2 && p <= 7 && !IsHex(value, 1, 4))
        return BadArgumentReply;
    if (c && InService()) {
        if (p == 0)
            FConfig.ModuleSerial[c - 1] = SixChars(value);
        else if (p >= 1 && p <= 7)
            FConfig.Params[c - 1][p] = value.toInt(nullptr, 16);
    }
    return line.left(4) + SetParamText(FConfig, c, p);
}

QByteArray TSimInstrument::Temperature(const QByteArray &line)
{
    if (line != "UT")
        return {};
    QByteArray r = "UT" + Hex(HeatSinkCelsius(), 2);
    // Firmware versions starting with '1', such as the startup default "14", also report the
    // output power in tenths.
    if (FOptions.Firmware.startsWith('1'))
        r += Hex(OutputPowerTenths(), 3);
    return r;
}

QByteArray TSimInstrument::UserLimit(const QByteArray &line)
{
    return line == "UL" ? "UL" + Hex(FConfig.PowerLimit, 2) : QByteArray();
}

QByteArray TSimInstrument::ServiceLimit(const QByteArray &line)
{
    const QByteArray value = line.mid(2);
    if (value != "?") {
        if (!IsHex(value, 1, 2))
            return BadArgumentReply;
        if (InService())
            FConfig.PowerLimit = value.toInt(nullptr, 16);
    }
    return "SL" + Hex(FConfig.PowerLimit, 2);
}

QByteArray TSimInstrument::Attenuation(const QByteArray &line)
{
    if (line.size() > 3)
        return {};
    // "UA" reads, "UAS" saves the current attenuation as the stored one, and "UA" plus a digit
    // sets it to 0 to 9.
    if (line.size() == 3) {
        const char n = line[2];
        if (n == 'S')
            FStoredAttenuation = FAttenuation;
        else if (std::isdigit(uchar(n)))
            FAttenuation = n - '0';
        else
            return {};
    }
    return "UA" + QByteArray::number(FAttenuation);
}

QByteArray TSimInstrument::UserStore(const QByteArray &line)
{
    if (line != "UE")
        return {};
    if (FFaults.StoreFail)
        return "UE0";
    FStored = FConfig;
    return "UE1";
}

// The service store needs service mode; elsewhere it fails like a broken memory would.
QByteArray TSimInstrument::ServiceStore(const QByteArray &line)
{
    if (line != "SE")
        return {};
    if (FFaults.StoreFail || !InService())
        return "SE0";
    FStored = FConfig;
    return "SE1";
}

QByteArray TSimInstrument::Output(const QByteArray &line)
{
    return line == "UO" ? QByteArray("UO") : QByteArray();
}

// The device serial is written straight into memory; "SN" alone reads it.
QByteArray TSimInstrument::SerialCmd(const QByteArray &line)
{
    // This setter does not check for service mode: "SN42" stores "000042", and "SN12345678" stores
    // "123456".
    if (line.size() > 2)
        FSerial = SixChars(line.mid(2));
    return "SN" + SixChars(FSerial);
}

QByteArray TSimInstrument::ResetCounter(const QByteArray &line)
{
    if (line.size() != 3 || line[2] != '#')
        return {};
    // line[1] is the prefix's digit; the counter and the on-time are cleared only for a channel
    // that Channel accepts and only in service mode, but the line is echoed back either way.
    const int c = Channel(line[1], FChannelCount);
    if (c && InService()) {
        FChannels[c - 1].OpTime = 0;
        FChannels[c - 1].OnMs = 0;
    }
    return line;
}

QByteArray TSimInstrument::Dac(const QByteArray &line)
{
    if (line.size() < 4 || !std::isdigit(uchar(line[2])))
        return {};
    const int n = line[2] - '0';
    const QByteArray value = line.mid(3);
    if (value != "?") {
        if (!IsHex(value, 1, 3))
            return BadArgumentReply;
        if (InService())
            FConfig.Dac[n] = value.toInt(nullptr, 16);
    }
    return line.left(3) + Hex(FConfig.Dac[n], 3);
}

QByteArray TSimInstrument::Calibration(const QByteArray &line)
{
    const QByteArray value = line.mid(2);
    if (value != "?") {
        // The first three of the six hex digits are the reference and the last three the raw
        // reading; "SC3E8200" gives 1000 and 512.
        if (!IsHex(value, 6, 6))
            return BadArgumentReply;
        if (InService()) {
            FConfig.CalRef = value.left(3).toInt(nullptr, 16);
            FConfig.CalRaw = value.mid(3).toInt(nullptr, 16);
        }
    }
    return "SC" + Hex(FConfig.CalRef, 3) + Hex(FConfig.CalRaw, 3);
}

// The monitor reads the output power through its calibration point (reference, raw).
QByteArray TSimInstrument::Monitor(const QByteArray &line)
{
    if (line != "SM?")
        return {};
    // Scales the output power by CalRaw/CalRef, and max(1, …) avoids dividing by zero when CalRef
    // is 0; 500 tenths with raw 512 and reference 1000 gives 256, and results are capped at 0xFFF.
    const qint64 raw = qint64(OutputPowerTenths()) * FConfig.CalRaw / std::max(1, FConfig.CalRef);
    return "SM" + Hex(std::min<qint64>(raw, 0xFFF), 3);
}
