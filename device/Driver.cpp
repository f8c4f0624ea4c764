#include "device/Driver.h"

#include "device/Commands.h"
#include "device/LocalTime.h"
#include "device/Protocol.h"
#include "device/RecordFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QThread>
#include <algorithm>

using Protocol::DigitAt;
using Protocol::HexField;

namespace
{

// A reply field that does not convert; ends the decoding of that reply inside ParseString.
struct TConvertError {
};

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

} // namespace

TDriver::TDriver()
{
    qRegisterMetaType<TDeviceModelPtr>();
    ErrLog(QStringLiteral("Created"));
}

TDriver::~TDriver()
{
    // Whoever listened may be gone already; a log that fails now is told to no one.
    blockSignals(true);
    ErrLog(QStringLiteral("Destroy"));
}

void TDriver::EmitDecoded(const QString &s)
{
    NoteReading();
    emit ReplyDecoded(s);
    if (isSignalConnected(QMetaMethod::fromSignal(&TDriver::ReplyDecodedWith)))
        emit ReplyDecodedWith(s, std::make_shared<const TDeviceModel>(FModel));
}

void TDriver::NoteReading()
{
    const bool reading = FModel.Connected && FModel.Remote;
    if (reading == FReading)
        return;
    FReading = reading;
    emit ReadingChanged(reading);
}

void TDriver::ShowMessage(const QString &text, TMessageKind kind)
{
    if (FQuiet > 0)
        return;
    // Working on another thread than its own (a self test's): the message is told where the
    // driver lives, once that thread gets to it.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, text, kind] { emit Message(text, kind); }, Qt::QueuedConnection);
        return;
    }
    emit Message(text, kind);
}

TLineLease TDriver::TryLease()
{
    return FLine->Free() ? TLineLease(FLine) : TLineLease();
}

TLineLease TDriver::HoldForExchange()
{
    return TLineLease(FLine);
}

QString TDriver::ErrLogPath() const
{
    if (!FErrLogPath.isEmpty())
        return FErrLogPath;
    const QString exe = QCoreApplication::instance()
                            ? QCoreApplication::applicationFilePath()
                            : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    const QFileInfo fi(exe);
    return fi.path() + u'/' + fi.completeBaseName() + QStringLiteral(".err");
}

void TDriver::ErrLog(const QString &s)
{
    if (!FErrLogEnabled)
        return;
    const QString line =
        DateTimeText(QDateTime::currentDateTime()) + u' ' + s + QStringLiteral(" !EOL\r\n");
    // Each entry whole or not at all. A log that cannot be written loses the entry and the
    // exchange it describes goes on; the operator hears of it once, and the log itself says
    // where entries are missing once it takes them again.
    TRecordFile log(ErrLogPath());
    log.SetRotation(ErrLogMaxBytes, ErrLogKept);
    if (!FErrLogFailure.isEmpty()) {
        const QString gap = DateTimeText(QDateTime::currentDateTime()) +
                            QStringLiteral(" ErrLog entries lost: ") + FErrLogFailure +
                            QStringLiteral(" !EOL\r\n");
        if (!log.Append(gap.toLatin1()))
            return;
        FErrLogFailure.clear();
    }
    if (log.Append(line.toLatin1()))
        return;
    FErrLogFailure = log.Error();
    ShowMessage(QStringLiteral("Unable to write to %1\n%2").arg(log.Path(), FErrLogFailure));
}

bool TDriver::Pump()
{
    if (!FPort.IsOpen())
        return false;
    FPort.ClearError();
    FRx += FPort.ReadQueued();
    if (!FPort.FailedCall().isEmpty() && !FPort.Lost()) {
        ErrLog(QStringLiteral("GetLineErr ") + FPort.ErrorString() + QStringLiteral("; ") +
               FPort.FailedCall() + QStringLiteral(" errno ") + QString::number(FPort.ErrorCode()));
        return false;
    }
    return !FPort.Lost();
}

template <typename Pred> void TDriver::WaitFor(int ms, Pred pred)
{
    QElapsedTimer t;
    t.start();
    Pump();
    while (!pred() && FPort.IsOpen() && !FPort.Lost() && !FPort.Woken()) {
        const qint64 left = ms - t.elapsed();
        if (left <= 0)
            break;
        if (FPort.WaitReadable(int(left)))
            Pump();
    }
}

QString TDriver::Loggable(const QString &line)
{
    return Protocol::MaskSecret(line);
}

void TDriver::Open(const QString &PortName)
{
    ErrLog(QStringLiteral("Open_Begin"));
    Close();
    FModel.CommPort = PortName;
    QString probe;
    if (PortName.startsWith(QStringLiteral("Tobrenka"))) {
        FModel.Emul = true;
        const auto n = DigitAt(PortName, 9);
        FModel.ChannelCount = n ? *n : 1;
        FModel.Connected = true;
    } else {
        FModel.Emul = false;
        if (!FPort.Open(PortName)) {
            FModel.LinkFailure = {FPort.ErrorString(), FPort.ErrorCode(), true};
            QString text = QStringLiteral("Can't open ") + PortName + QStringLiteral("  \r") +
                           FPort.ErrorString();
            // What to do about it, as a sentence of its own.
            if (QString hint = PortOpenHint(FPort.ErrorCode()); !hint.isEmpty())
                text += u'\r' + hint.left(1).toUpper() + hint.mid(1) + u'.';
            ShowMessage(text, TMessageKind::Warning);
            return;
        }
        probe = Probe(PortName);
        FModel.Connected = true;
    }
    Initialize(probe);
    Transact(Commands::ModeQuery());
    NoteReading();
    ErrLog(QStringLiteral("Open_End"));
}

QString TDriver::Probe(const QString &PortName)
{
    const TLineLease hold = HoldForExchange();
    FRx.clear();
    SendLine(Commands::Identify().toLatin1());
    WaitFor(200, [this] { return FRx.contains('\n'); });
    if (FRx.size() >= 7) {
        // A reply the first bound cut short is awaited to its line end, or its tail would be
        // taken for the reply to "M?".
        if (!FRx.contains('\n'))
            WaitFor(500, [this] { return FRx.contains('\n'); });
        return GetLine();
    }
    const QString first = GetLine();
    // Every "I" is answered by one line. A slow device answers the first after the second has
    // gone out: both answers are collected here, or the second would be taken for the reply to
    // "M?". An unfinished line from the first wait continues in what follows.
    const qsizetype owed = 2 - first.count(u'\n');
    const QByteArray partial = first.mid(first.lastIndexOf(u'\n') + 1).toLatin1();
    WriteCommand(Commands::Identify().toLatin1());
    WaitFor(500, [this, owed] { return FRx.size() >= 7 && FRx.count('\n') >= owed; });
    if (FRx.size() >= 7)
        return QString::fromLatin1(partial) + GetLine();
    ShowMessage(QStringLiteral("No valid device in ") + PortName, TMessageKind::Warning);
    return first;
}

void TDriver::Close()
{
    CloseLine(true);
}

void TDriver::Release()
{
    CloseLine(false);
}

void TDriver::CloseLine(bool handBack)
{
    ErrLog(QStringLiteral("Close_berin"));
    if (FPort.IsOpen()) {
        if (handBack) {
            SendLine(Commands::ToLocal().toLatin1());
            QThread::msleep(10);
        }
        FRx.clear();
        // A port that cannot be closed is reported; the driver counts as closed all the same.
        if (!FPort.Close())
            ShowMessage(FPort.ErrorString(), TMessageKind::Warning);
    }
    FModel.Remote = false;
    FModel.Connected = false;
    FModel.LinkFailure = {};
    NoteReading();
    ErrLog(QStringLiteral("Close_End"));
}

void TDriver::SendLine(const QByteArray &s)
{
    if (FModel.Emul || !FPort.IsOpen())
        return;
    if (!FModel.Remote)
        GetLine();
    WriteCommand(s);
}

void TDriver::WriteCommand(const QByteArray &s)
{
    if (FModel.Emul || !FPort.IsOpen())
        return;
    const QByteArray line = s + "\r\n";
    ErrLog(QStringLiteral("SendLine ") + Loggable(QString::fromLatin1(line)));
    emit LineSent(Loggable(QString::fromLatin1(s)));
    if (!FPort.Write(line))
        ErrLog(FPort.ErrorString());
}

QString TDriver::GetLine()
{
    if (FModel.Emul)
        return QStringLiteral("\n");
    if (!FPort.IsOpen())
        return {};
    Pump();
    const QString got = QString::fromLatin1(FRx);
    FRx.clear();
    ErrLog(QStringLiteral("GetLine ") + got);
    emit Received(got);
    return got;
}

QString TDriver::Peek()
{
    if (FModel.Emul)
        return {};
    Pump();
    return QString::fromLatin1(FRx);
}

QString TDriver::Query(const QString &s)
{
    return Exchange(s, false);
}

QString TDriver::QueryFullBound(const QString &s)
{
    return Exchange(s, true);
}

QString TDriver::Exchange(const QString &s, bool fullBound)
{
    FAnswered = false;
    if (FModel.Emul)
        return {};
    const TLineLease hold = HoldForExchange();
    FModel.Delay = Protocol::QueryDelay(s);
    // A late reply to an earlier command must not be taken for this one's.
    if (FPort.IsOpen())
        GetLine();
    SendLine(s.toLatin1());
    if (QThread::currentThread() == thread())
        emit AwaitingReply();

    // got: received and not yet judged. Each complete line is either s's own reply, which ends
    // the wait and is returned with whatever followed it, or is decoded (or logged) at once
    // while the wait goes on. A device message may come right before the reply: after one, the
    // wait lasts one more Delay at most.
    QString got;
    bool anyLine = false;
    QElapsedTimer t;
    t.start();
    qint64 end = 2 * FModel.Delay;
    qint64 afterMessage = -1;
    const auto ownReplyIn = [&] {
        got += GetLine();
        int lf;
        while ((lf = int(got.indexOf(u'\n'))) >= 0) {
            const QString line = got.left(lf + 1);
            const Protocol::TReplyFit fit = Protocol::FitReply(s, line);
            if (fit == Protocol::TReplyFit::Own)
                return true;
            anyLine = true;
            if (fit == Protocol::TReplyFit::NotReply)
                afterMessage = t.elapsed() + FModel.Delay;
            got.remove(0, lf + 1);
            ParseString(line);
        }
        return false;
    };
    const auto limit = [&] { return afterMessage >= 0 ? std::min(end, afterMessage) : end; };
    bool extended = false;
    for (;;) {
        WaitFor(int(std::max<qint64>(0, limit() - t.elapsed())),
                [this] { return FRx.contains('\n'); });
        if (ownReplyIn()) {
            FAnswered = true;
            break;
        }
        if (!FPort.IsOpen() || FPort.Lost() || FPort.Woken())
            break;
        if (t.elapsed() < limit())
            continue;
        // Nothing yet after both waits: eleven rounds of 100 ms more while connected.
        if (extended || afterMessage >= 0 || !(FModel.Connected || fullBound))
            break;
        extended = true;
        end += 11 * 100;
    }
    // Only a device that sent no line at all is lost here; one that answered with lines that
    // are no reply is judged by its callers (a window's time-out, an empty data-log field).
    if (!FAnswered && !anyLine)
        MarkLost(FPort.Lost() ? QStringLiteral("the port is gone (%1)").arg(FPort.ErrorString())
                              : QStringLiteral("the instrument does not answer"));
    return got;
}

void TDriver::ReplyTimedOut(const QString &received)
{
    // The entry names what came in place of the reply, line by line as it came (an echoed
    // access code masked), or says that nothing came.
    QString came;
    for (qsizetype from = 0; from < received.size();) {
        const qsizetype lf = received.indexOf(u'\n', from);
        const qsizetype end = lf < 0 ? received.size() : lf + 1;
        came += Loggable(received.mid(from, end - from));
        from = end;
    }
    ErrLog(QStringLiteral("timeout ") + (came.isEmpty() ? QStringLiteral("(nothing came)") : came));
    MarkLost(QStringLiteral("the instrument does not answer"));
}

void TDriver::MarkLost(const QString &reason)
{
    FModel.Remote = false;
    FModel.Connected = false;
    if (FModel.LinkFailure.Reason.isEmpty())
        FModel.LinkFailure = {reason, 0, false};
    NoteReading();
}

bool TDriver::Transact(const QString &s, QString *reply)
{
    const QString got = Query(s);
    if (reply)
        *reply = got;
    const bool answered = FAnswered;
    const bool decoded = ParseString(got);
    if (FModel.Emul)
        return true;
    return answered && decoded && Protocol::Answers(s, got, std::clamp(FModel.ChannelCount, 0, 4));
}

void TDriver::SwitchPower(int AChannel)
{
    Transact(Commands::ToggleSld(AChannel));
}

bool TDriver::ParseString(const QString &s)
{
    if (FModel.Emul) {
        if (s.size() >= 2 && s[1] == u'0')
            Initialize(s);
        EmitDecoded(s);
        return true;
    }
    if (s.size() < 2) {
        ErrLog(QStringLiteral("Inint") + s);
        return false;
    }
    bool taken = true;
    try {
        const QChar c1 = s[0], c2 = s[1];
        if (c1 == u'!') {
            ErrLog(s);
            taken = false;
        } else if (c1 == u'I') {
            Initialize(s);
            taken = FModel.Connected;
        } else if (c1 == u'M') {
            taken = ReadRemote(s);
        } else if (c1 == u'U' || c1 == u'N') {
            switch (c2.unicode()) {
            case 'A':
                if (s.size() >= 3)
                    FModel.Attenuation = Digit(s, 3);
                break;
            case 'C':
                ReadChannelState(s);
                break;
            case 'E':
                ReadStoreResult(s);
                break;
            case 'F':
                taken = ReadParameter(s, true, true);
                break;
            case 'J':
            case 'P':
                taken = ReadParameter(s, true, false);
                break;
            case 'L':
                FModel.OutputPowerMonitorLimit = Hex(s, 3, 2);
                break;
            case 'M':
                taken = ReadParameter(s, false, false);
                break;
            case 'S':
                ReadSwitchState(s);
                break;
            case 'T': {
                const int t = Hex(s, 3, 2);
                FModel.RadiatorTemperature = t >= 128 ? -t : t;
                if (FModel.Version.startsWith(u'1'))
                    FModel.OutputPower = float(Hex(s, 5, 3)) / 10.0f;
                break;
            }
            default:
                taken = false;
                break;
            }
        } else if (c1 == u'S') {
            switch (c2.unicode()) {
            case 'A': {
                const int n = Digit(s, 3);
                FModel.AttenuatorDACvalues[n] = Hex(s, 4, 3);
                break;
            }
            case 'C':
                // Fields decode in order: the raw value stays when the reference fails.
                FModel.OutputPowerMonitorRAW_CAL = Hex(s, 6, 3);
                FModel.OutputPowerMonitorRefValue = Hex(s, 3, 3);
                break;
            case 'E':
                ReadStoreResult(s);
                break;
            case 'L':
                FModel.OutputPowerMonitorLimit = Hex(s, 3, 2);
                emit PowerLimitRead();
                break;
            case 'M':
                FModel.OutputPowerMonitorRAW = Hex(s, 3, 3);
                break;
            case 'N':
                FModel.Serial = Protocol::TextField(s, 3, 6);
                break;
            case 'P':
                taken = ReadParameter(s, true, false);
                break;
            default:
                taken = false;
                break;
            }
        } else {
            taken = false;
        }
    } catch (const TConvertError &) {
        // A malformed reply must not end the program: log it and skip its event.
        ErrLog(QStringLiteral("ParseString ") + s);
        return false;
    }
    EmitDecoded(s);
    return taken;
}

void TDriver::Initialize(const QString &ss)
{
    const QString r = ss.isEmpty() ? Query(Commands::Identify()) : ss;
    if (!r.isEmpty()) {
        const Protocol::TIdentification id = Protocol::DecodeIdentification(r);
        if (id.Rejected) {
            ErrLog(QStringLiteral("Inint") + r);
            MarkLost(QStringLiteral("no valid device answered"));
        } else {
            FModel.DeviceType = id.DeviceType;
            FModel.ChannelCount = id.ChannelCount;
            FModel.Version = id.Version;
            FModel.Serial = id.Serial;
            if (FModel.ChannelCount < 1 || FModel.ChannelCount > 4) {
                ShowMessage(QStringLiteral(
                                "Unsupported device. Please download the appropriate software and "
                                "instructions for your unit from the Kestrova website."),
                            TMessageKind::Warning);
                MarkLost(QStringLiteral("unsupported device %1").arg(FModel.DeviceType));
            } else {
                FModel.Connected = true;
                FModel.LinkFailure = {};
            }
        }
    }
    NoteReading();
    emit Initialized();
}

void TDriver::ReadStoreResult(const QString &s)
{
    FModel.EEPROMconfigurationStored = Digit(s, 3) != 0;
    ShowMessage(FModel.EEPROMconfigurationStored ? QStringLiteral("Saved")
                                                 : QStringLiteral("Saving error"),
                FModel.EEPROMconfigurationStored ? TMessageKind::Info : TMessageKind::Warning);
}

bool TDriver::ReadRemote(const QString &s)
{
    const bool oldRemote = FModel.Remote, oldService = FModel.ServiceMode,
               oldError = FModel.ErrorMode;
    switch (s[1].unicode()) {
    case 'L':
        FModel.Remote = false, FModel.ServiceMode = false, FModel.ErrorMode = false;
        break;
    case 'U':
        FModel.Remote = true, FModel.ServiceMode = false, FModel.ErrorMode = false;
        break;
    case 'S':
        FModel.Remote = true, FModel.ServiceMode = true, FModel.ErrorMode = false;
        break;
    case 'E':
        FModel.Remote = true, FModel.ServiceMode = false, FModel.ErrorMode = true;
        break;
    default:
        ErrLog(QStringLiteral("ReadRemote ") + s);
        return false;
    }
    if (FModel.Remote != oldRemote || FModel.ServiceMode != oldService ||
        FModel.ErrorMode != oldError)
        emit ModeChanged();
    return true;
}

void TDriver::ReadChannelState(const QString &s)
{
    FModel.DisabledByInterlock = Digit(s, 3) != 1;
    for (int c = 1; c <= FModel.ChannelCount && c <= 4; ++c)
        FModel.Channels[c].SetState(uint8_t(Hex(s, 2 * c + 2, 2)));
}

void TDriver::ReadSwitchState(const QString &s)
{
    FModel.SwitchesState = SwitchesStateFromByte(uint8_t(Hex(s, 3, 2)));
    emit SwitchesRead();
}

bool TDriver::ReadParameter(const QString &s, bool ASet, bool AFactory)
{
    if (s.isEmpty())
        return false;
    const auto c = DigitAt(s, 3), p = DigitAt(s, 4);
    if (!c || !p) {
        ErrLog(QStringLiteral("ReadParametr ") + s);
        return false;
    }
    if (*c < 1 || *c > 4)
        return false;
    TSLDChannel &ch = FModel.Channels[*c];
    if (ASet) {
        TChannelParameter &e = ch.SetParams[*p == 8 ? 8 : *p];
        std::optional<int> v;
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
                return false;
            }
            (AFactory ? e.FactoryValue : e.Value) = *v;
        }
        emit SetParamRead();
        return true;
    }
    if (*p < 1 || *p > 8)
        return false;
    const auto v = HexField(s, 5, 4);
    if (!v) {
        ErrLog(QStringLiteral("ReadParametr ") + s);
        return false;
    }
    // The cooler current is the one signed value.
    ch.Params[*p].Value = *p == 1 && *v > 255 ? 256 - *v : *v;
    return true;
}

double TDriver::MeasParam(int AChannel, int AParam, bool ASet)
{
    if (AChannel < 1 || AChannel > 4 || AParam < 0 || AParam > (ASet ? 9 : 8) ||
        (!ASet && AParam < 1))
        return 0;
    ParseString(
        Query(ASet ? Commands::SetParam(AChannel, AParam) : Commands::Measured(AChannel, AParam)));
    const TSLDChannel &ch = FModel.Channels[AChannel];
    const TChannelParameter &e = ASet ? ch.SetParams[AParam] : ch.Params[AParam];
    return double(e.Value) * e.Factor;
}

QString TDriver::MeasParamStr(int AChannel, int AParam, bool ASet)
{
    const double v = MeasParam(AChannel, AParam, ASet);
    if (AChannel < 1 || AChannel > 4 || AParam < 0 || AParam > (ASet ? 9 : 8) ||
        (!ASet && AParam < 1))
        return {};
    const TSLDChannel &ch = FModel.Channels[AChannel];
    return FormatFloat((ASet ? ch.SetParams[AParam] : ch.Params[AParam]).Mask, v);
}
