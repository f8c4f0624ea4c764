/*
 * Drives the instrument with text commands over a serial line, or emulates one when the port name
 * starts with the emulation prefix. Outgoing lines go through SendLine; incoming bytes gather in
 * FRx through Pump and WaitFor, and GetLine takes them. Query joins these into one exchange, with
 * retries and a time-out that marks the driver disconnected. ParseString routes each reply by its
 * first two characters to the Read methods, which update the driver's fields and channel tables
 * and call the optional hooks. A field that does not convert ends the decoding through
 * TConvertError, and FBusy counts running exchanges through TBusyGuard.
 */
#include "uSLDriverUnit.h"

#include "Protocol.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThread>

using Protocol::DigitAt;
using Protocol::HexField;

namespace
{

// A reply field that does not convert; ends the decoding of that reply inside ParseString.
struct TConvertError {
};

// Each caller of Hex and Digit in this file runs under ParseString's try block, which catches the
// TConvertError these throw on a bad field.
int Hex(const QString &s, int pos, int len)
{
    const auto v = HexField(s, pos, len);
    if (!v)
        throw TConvertError{};
    return *v;
}

int Digit(const QString &s, int pos)
{
    const auto v = DigitAt(s, pos);
    if (!v)
        throw TConvertError{};
    return *v;
}

// Counts nested exchanges so ticks running inside Query can see the line is taken.
class TBusyGuard
{
public:
    // The count goes back down on every way out of the scope, early returns and exceptions
    // included.
    explicit TBusyGuard(int &n) : FN(n) { ++FN; }
    ~TBusyGuard() { --FN; }

private:
    int &FN;
};

} // namespace

TSLDriver::TSLDriver()
{
    // Channels 1..4 always exist whatever ChannelCount says, so a channel number checked against
    // 1..4 never meets a null pointer.
    for (int c = 1; c <= 4; ++c)
        Channels[c] = std::make_unique<TSLDChannel>();
    ErrLog(QStringLiteral("Created"));
}

TSLDriver::~TSLDriver()
{
    ErrLog(QStringLiteral("Destroy"));
}

void TSLDriver::ShowMessage(const QString &text)
{
    if (FMessageHook)
        FMessageHook(text);
}

void TSLDriver::ProcessEvents()
{
    if (FProcessEventsHook)
        FProcessEventsHook();
}

QString TSLDriver::ErrLogPath() const
{
    // Without a set path, the log sits beside the executable with its suffix replaced by ".err";
    // with no QCoreApplication, the executable's path is read from the /proc/self/exe link.
    if (!FErrLogPath.isEmpty())
        return FErrLogPath;
    const QString exe = QCoreApplication::instance()
                            ? QCoreApplication::applicationFilePath()
                            : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    const QFileInfo fi(exe);
    return fi.path() + u'/' + fi.completeBaseName() + QStringLiteral(".err");
}

void TSLDriver::ErrLog(const QString &s)
{
    // Nothing is logged while ErrLog_fl is off. An entry is the local short date, long time, the
    // text and " !EOL\r\n", written as Latin-1.
    if (!ErrLog_fl)
        return;
    const QLocale loc;
    const QDateTime now = QDateTime::currentDateTime();
    const QString line = loc.toString(now.date(), QLocale::ShortFormat) + u' ' +
                         loc.toString(now.time(), QLocale::LongFormat) + u' ' + s +
                         QStringLiteral(" !EOL\r\n");
    // One whole entry per write, so a crash never leaves half an entry. A log that cannot be
    // written loses the entry; the exchange it describes goes on.
    QFile f(ErrLogPath());
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(line.toLatin1());
}

// Returns false when the port is closed, when the queue size fails for a reason other than a lost
// device, or once the device is lost. A lost device still has its remaining bytes appended to FRx
// before the false.
bool TSLDriver::Pump()
{
    if (!FPort.IsOpen())
        return false;
    const int n = FPort.BytesQueued();
    if (n < 0 && !FPort.Lost()) {
        ErrLog(QStringLiteral("GetLineErr ") + FPort.ErrorString() + QStringLiteral("; ") +
               QString::number(errno));
        return false;
    }
    FRx += FPort.ReadQueued();
    return !FPort.Lost();
}

// ms is one budget counted from entry, not a limit per wait. The first Pump lets bytes that are
// already queued satisfy pred with no wait at all. The loop ends on pred, on time running out, or
// when the port closes or is lost.
template <typename Pred> void TSLDriver::WaitFor(int ms, Pred pred)
{
    QElapsedTimer t;
    t.start();
    Pump();
    while (!pred() && FPort.IsOpen() && !FPort.Lost()) {
        const qint64 left = ms - t.elapsed();
        if (left <= 0)
            break;
        if (FPort.WaitReadable(int(left)))
            Pump();
    }
}

QString TSLDriver::Loggable(const QString &line)
{
    return Protocol::MaskSecret(line);
}

void TSLDriver::Open(const QString &ComName)
{
    ErrLog(QStringLiteral("Open_Begin"));
    // Closing first resets Remote and Connected before any reopen.
    Close();
    CommPort = ComName;
    QString probe;
    if (ComName.startsWith(QStringLiteral("Tobrenka"))) {
        Emul = true;
        // The channel count comes from the digit at position 9 of the name, and defaults to 1 when
        // that is not a digit.
        const auto n = DigitAt(ComName, 9);
        ChannelCount = n ? *n : 1;
        Connected = true;
    } else {
        Emul = false;
        if (!FPort.Open(ComName)) {
            ShowMessage(QStringLiteral("Can't open ") + ComName + QStringLiteral("  \r") +
                        FPort.ErrorString());
            return;
        }
        TBusyGuard busy(FBusy);
        // Old bytes are cleared so they cannot count toward the 7-byte probe. "I" gets 200 ms for
        // a line end; with fewer than 7 bytes, what arrived is kept as the probe and "I" gets a
        // second try of 500 ms. A second reply of at least 7 bytes replaces that probe.
        FRx.clear();
        const auto lineEnd = [this] { return FRx.contains('\n'); };
        SendLine("I");
        WaitFor(200, lineEnd);
        if (FRx.size() < 7) {
            probe = GetLine();
            SendLine("I");
            WaitFor(500, lineEnd);
        }
        if (FRx.size() >= 7)
            probe = GetLine();
        else
            ShowMessage(QStringLiteral("No valid device in ") + ComName);
        // Connected is set even when no valid reply came; Initialize decides from the probe, and
        // an empty probe makes it query "I" itself.
        Connected = true;
    }
    Initialize(probe);
    ProceedComand(QStringLiteral("M?"));
    ErrLog(QStringLiteral("Open_End"));
}

void TSLDriver::Close()
{
    ErrLog(QStringLiteral("Close_berin"));
    if (FPort.IsOpen()) {
        // "ML" goes out and 10 ms pass before the port is released; any input left over is thrown
        // away.
        SendLine("ML");
        QThread::msleep(10);
        FRx.clear();
        // A port that cannot be closed is reported; the driver counts as closed all the same.
        if (!FPort.Close())
            ShowMessage(FPort.ErrorString());
    }
    // The flags are reset even when no port was open, as in emulation.
    Remote = false;
    Connected = false;
    ErrLog(QStringLiteral("Close_End"));
}

void TSLDriver::SendLine(const QByteArray &s)
{
    // Emulation sends nothing. Outside remote mode, pending input is read, logged and thrown away
    // before each send. A failed write is only logged, so Query then waits out its rounds.
    if (Emul || !FPort.IsOpen())
        return;
    if (!Remote)
        GetLine();
    const QByteArray line = s + "\r\n";
    ErrLog(QStringLiteral("SendLine ") + Loggable(QString::fromLatin1(line)));
    if (!FPort.Write(line))
        ErrLog(FPort.ErrorString());
}

QString TSLDriver::GetLine()
{
    // Emulation returns a lone line end. Otherwise the result is everything gathered so far,
    // possibly several lines or part of one, and FRx is emptied.
    if (Emul)
        return QStringLiteral("\n");
    if (!FPort.IsOpen())
        return {};
    Pump();
    const QString got = QString::fromLatin1(FRx);
    FRx.clear();
    ErrLog(QStringLiteral("GetLine ") + got);
    return got;
}

QString TSLDriver::Query(const QString &s)
{
    if (Emul)
        return {};
    TBusyGuard busy(FBusy);
    // Delay is set per command by Protocol::QueryDelay and sizes the first two rounds.
    // ProcessEvents runs the host's hook mid-exchange, where FBusy shows the line is taken.
    Delay = Protocol::QueryDelay(s);
    // A late reply to an earlier command must not be taken for this one's.
    if (FPort.IsOpen())
        GetLine();
    SendLine(s.toLatin1());
    ProcessEvents();

    const auto lineEnd = [this] { return FRx.contains('\n'); };
    QString reply;
    // A round waits for a line end, then appends whatever arrived, so a reply split across rounds
    // is joined; it reports whether the joined reply holds a line end.
    const auto round = [&](int ms) {
        WaitFor(ms, lineEnd);
        reply += GetLine();
        return reply.contains(u'\n');
    };
    // The second round runs only if the first got no line end.
    if (round(Delay) || round(Delay))
        return reply;
    // A third round of 11 * 100 = 1100 ms runs only while still connected. After all rounds fail,
    // Remote and Connected are cleared and the partial reply is returned.
    if (Connected && round(11 * 100))
        return reply;
    Remote = false;
    Connected = false;
    return reply;
}

void TSLDriver::ReplyTimedOut(const QString &received)
{
    ErrLog(QStringLiteral("timeout ") + received);
    Remote = false;
    Connected = false;
}

void TSLDriver::ProceedComand(const QString &s)
{
    ParseString(Query(s));
}

void TSLDriver::SwitchPower(int AChannel)
{
    ParseString(Query(QStringLiteral("UC") + QString::number(AChannel)));
}

void TSLDriver::ParseString(const QString &s)
{
    // Emulated replies are not decoded, except that one whose second character is '0' goes to
    // Initialize; the events still fire.
    if (Emul) {
        if (s.size() >= 2 && s[1] == u'0')
            Initialize(s);
        emit ReplyDecoded(s);
        if (FOnParseString)
            FOnParseString(s);
        return;
    }
    // A reply shorter than two characters is logged and dropped with no event.
    if (s.size() < 2) {
        ErrLog(QStringLiteral("Inint") + s);
        return;
    }
    try {
        const QChar c1 = s[0], c2 = s[1];
        // Replies starting with '!' are only logged.
        if (c1 == u'!') {
            ErrLog(s);
        } else if (c1 == u'I') {
            Initialize(s);
        } else if (c1 == u'M') {
            ReadRemote(s);
        } else if (c1 == u'U' || c1 == u'N') {
            switch (c2.unicode()) {
            case 'A':
                if (s.size() >= 3)
                    Attenuation = Digit(s, 3);
                break;
            case 'C':
                ReadChannelState(s);
                break;
            case 'E':
                ReadStoreResult(s);
                break;
            case 'F':
                ReadParametr(s, true, true);
                break;
            case 'J':
            case 'P':
                ReadParametr(s, true, false);
                break;
            case 'L':
                OutputPowerMonitorLimit = Hex(s, 3, 2);
                break;
            case 'M':
                ReadParametr(s, false, false);
                break;
            case 'S':
                ReadSwitchState(s);
                break;
            case 'T': {
                const int t = Hex(s, 3, 2);
                RadiatorTemperature = t >= 128 ? -t : t;
                // Output power comes only from version "1..." devices: three hex digits at 5 in
                // tenths, so "0FA" = 250 gives 25.0.
                if (Version.startsWith(u'1'))
                    OutputPower = float(Hex(s, 5, 3)) / 10.0f;
                break;
            }
            default:
                break;
            }
        } else if (c1 == u'S') {
            switch (c2.unicode()) {
            case 'A': {
                const int n = Digit(s, 3);
                AttenuatorDACvalues[n] = Hex(s, 4, 3);
                break;
            }
            case 'C': {
                // Both fields convert before either is stored, so a bad field leaves both values
                // unchanged.
                const int raw = Hex(s, 6, 3);
                const int ref = Hex(s, 3, 3);
                OutputPowerMonitorRAW_CAL = raw;
                OutputPowerMonitorRefValue = ref;
                break;
            }
            case 'E':
                ReadStoreResult(s);
                break;
            case 'L':
                OutputPowerMonitorLimit = Hex(s, 3, 2);
                if (FOnGetPowerLimit)
                    FOnGetPowerLimit(this);
                break;
            case 'M':
                OutputPowerMonitorRAW = Hex(s, 3, 3);
                break;
            case 'N':
                Serial = Protocol::TextField(s, 3, 6);
                break;
            case 'P':
                ReadParametr(s, true, false);
                break;
            default:
                break;
            }
        }
    } catch (const TConvertError &) {
        // A malformed reply must not end the program: log it and skip its event.
        ErrLog(QStringLiteral("ParseString ") + s);
        return;
    }
    // The events fire only after decoding without a conversion error, including replies whose
    // letters match no case.
    emit ReplyDecoded(s);
    if (FOnParseString)
        FOnParseString(s);
}

void TSLDriver::Initialize(const QString &ss)
{
    // An empty argument makes it query "I" itself. An empty result changes nothing, but
    // FOnInitialize still fires.
    const QString r = ss.isEmpty() ? Query(QStringLiteral("I")) : ss;
    if (!r.isEmpty()) {
        const Protocol::TIdentification id = Protocol::DecodeIdentification(r);
        if (id.Rejected) {
            ErrLog(QStringLiteral("Inint") + r);
            Remote = false;
            Connected = false;
        } else {
            DeviceType = id.DeviceType;
            ChannelCount = id.ChannelCount;
            Version = id.Version;
            Serial = id.Serial;
            // A count outside 1..4 is kept in ChannelCount but disconnects the driver.
            if (ChannelCount < 1 || ChannelCount > 4) {
                ShowMessage(QStringLiteral(
                    "Unsupported device. Please download the appropriate software and "
                    "instructions for your unit from the Kestrova website."));
                Remote = false;
                Connected = false;
            } else {
                Connected = true;
            }
        }
    }
    if (FOnInitialize)
        FOnInitialize(this);
}

void TSLDriver::ReadStoreResult(const QString &s)
{
    // A digit at position 3 other than zero means the store succeeded.
    EEPROMconfigurationStored = Digit(s, 3) != 0;
    ShowMessage(EEPROMconfigurationStored ? QStringLiteral("Saved")
                                          : QStringLiteral("Saving error"));
}

void TSLDriver::ReadRemote(const QString &s)
{
    // Decoding sets all three flags from the second letter; an unknown letter is logged and the
    // flags stay as they were. FOnModeChanged fires only when some flag changed, so a repeated
    // reply fires nothing.
    const bool oldRemote = Remote, oldService = ServiceMode, oldError = ErrorMode;
    switch (s[1].unicode()) {
    case 'L':
        Remote = false, ServiceMode = false, ErrorMode = false;
        break;
    case 'U':
        Remote = true, ServiceMode = false, ErrorMode = false;
        break;
    case 'S':
        Remote = true, ServiceMode = true, ErrorMode = false;
        break;
    case 'E':
        Remote = true, ServiceMode = false, ErrorMode = true;
        break;
    default:
        ErrLog(QStringLiteral("ReadRemote ") + s);
        break;
    }
    if ((Remote != oldRemote || ServiceMode != oldService || ErrorMode != oldError) &&
        FOnModeChanged)
        FOnModeChanged(this);
}

void TSLDriver::ReadChannelState(const QString &s)
{
    // Only digit 1 at position 3 clears DisabledByInterlock; any other digit sets it.
    DisabledByInterlock = Digit(s, 3) != 1;
    // Channel c's byte sits at 2c + 2: channel 1 at 4..5, channel 2 at 6..7. A bad byte for a
    // later channel throws after the earlier channels were updated.
    for (int c = 1; c <= ChannelCount && c <= 4; ++c)
        Channels[c]->SetState(uint8_t(Hex(s, 2 * c + 2, 2)));
}

void TSLDriver::ReadSwitchState(const QString &s)
{
    SwitchesState = SwitchesStateFromByte(uint8_t(Hex(s, 3, 2)));
    if (FOnSwitch)
        FOnSwitch(this);
}

void TSLDriver::ReadParametr(const QString &s, bool ASet, bool AFactory)
{
    if (s.isEmpty())
        return;
    // Bad fields here are logged and return without throwing, so ParseString still fires its
    // events for such a reply. A channel outside 1..4 is dropped silently.
    const auto c = DigitAt(s, 3), p = DigitAt(s, 4);
    if (!c || !p) {
        ErrLog(QStringLiteral("ReadParametr ") + s);
        return;
    }
    if (*c < 1 || *c > 4)
        return;
    TSLDChannel &ch = *Channels[*c];
    if (ASet) {
        TChannelParametr &e = ch.SetParams[*p == 8 ? 8 : *p];
        std::optional<int> v;
        // Entry 1 is one digit at 5, entry 9 eight hex digits, entry 8 nothing, and every other
        // entry four hex digits; AFactory picks which value is stored.
        switch (*p) {
        case 0:
            // A module's serial is text: it lives in the entry's format pattern.
            e.Mask = s.mid(4, 6);
            break;
        case 1:
            v = DigitAt(s, 5);
            break;
        case 9:
            v = HexField(s, 5, 8);
            break;
        case 8:
            break;
        default:
            v = HexField(s, 5, 4);
            break;
        }
        if (*p >= 1 && *p != 8) {
            if (!v) {
                ErrLog(QStringLiteral("ReadParametr ") + s);
                return;
            }
            (AFactory ? e.FactoryValue : e.Value) = *v;
        }
        // This fires for every set entry, 0 and 8 included.
        if (FOnGetSetParam)
            FOnGetSetParam(this);
        return;
    }
    // Measured parameters 1..8 are four hex digits at 5 and call no hook.
    if (*p < 1 || *p > 8)
        return;
    const auto v = HexField(s, 5, 4);
    if (!v) {
        ErrLog(QStringLiteral("ReadParametr ") + s);
        return;
    }
    // The cooler current is the one signed value.
    ch.Params[*p].Value = *p == 1 && *v > 255 ? 256 - *v : *v;
}

QString TSLDriver::FormatParamStr(int AChannel, int AParam, bool ASet, bool AFactory) const
{
    if (AChannel < 1 || AChannel > 4)
        return {};
    const TSLDChannel &ch = *Channels[AChannel];
    // The set table serves ASet or AFactory, and the factory value only when AFactory is set.
    // Out-of-range indices give an empty string: 0..9 for set, 1..8 for measured.
    if (ASet || AFactory) {
        if (AParam < 0 || AParam > 9)
            return {};
        const TChannelParametr &e = ch.SetParams[AParam];
        return FormatFloat(e.Mask, double(AFactory ? e.FactoryValue : e.Value) * e.Kt);
    }
    if (AParam < 1 || AParam > 8)
        return {};
    const TChannelParametr &e = ch.Params[AParam];
    return FormatFloat(e.Mask, double(e.Value) * e.Kt);
}

double TSLDriver::MeasParam(int AChannel, int AParam, bool ASet)
{
    // An invalid channel or parameter returns 0 without sending anything. Otherwise channel 2,
    // measured parameter 7 sends "UM27". When no reply arrives, the value already in the table is
    // returned, scaled.
    if (AChannel < 1 || AChannel > 4 || AParam < 0 || AParam > (ASet ? 9 : 8) ||
        (!ASet && AParam < 1))
        return 0;
    ParseString(Query((ASet ? QStringLiteral("UP") : QStringLiteral("UM")) +
                      QString::number(AChannel) + QString::number(AParam)));
    const TSLDChannel &ch = *Channels[AChannel];
    const TChannelParametr &e = ASet ? ch.SetParams[AParam] : ch.Params[AParam];
    return double(e.Value) * e.Kt;
}

QString TSLDriver::MeasParamStr(int AChannel, int AParam, bool ASet)
{
    // The query runs first; the range check is repeated only to return an empty string for invalid
    // input.
    const double v = MeasParam(AChannel, AParam, ASet);
    if (AChannel < 1 || AChannel > 4 || AParam < 0 || AParam > (ASet ? 9 : 8) ||
        (!ASet && AParam < 1))
        return {};
    const TSLDChannel &ch = *Channels[AChannel];
    return FormatFloat((ASet ? ch.SetParams[AParam] : ch.Params[AParam]).Mask, v);
}
