#pragma once
// TDriver: the program's only path to the light source. Owns the serial port, writes command
// lines, collects replies, mirrors the device in its model and announces what it decoded by
// signals.
// No widgets: what the operator is to be told it raises by signal (Message).

#include "device/DeviceModel.h"
#include "device/LineLease.h"
#include "device/SerialPort.h"
#include "device/SldChannel.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <array>
#include <atomic>
#include <memory>

class TDriver : public QObject
{
    Q_OBJECT
public:
    TDriver();
    ~TDriver() override;

    void Open(const QString &PortName);
    void Close();
    // Releases the port like Close but sends no "ML": for a front end that leaves the device
    // under the control mode it found it in.
    void Release();
    void SendLine(const QByteArray &s);
    QString GetLine();
    // What has come and GetLine has not handed out yet; nothing is taken or logged.
    QString Peek();
    // Sends s and returns its reply. Lines that plainly answer another command, and device
    // messages ("!"), are decoded or logged on the way and the wait goes on for s's own reply
    // within the same bound; without it the device counts as not answering.
    QString Query(const QString &s);
    // Query within the bounds of a connected device even after the device was marked lost: for
    // one try at handing the instrument back once a reply did not come.
    QString QueryFullBound(const QString &s);
    // True when the last Query got its command's own reply.
    bool Answered() const { return FAnswered; }
    // Query and ParseString: the one test of a successful exchange for every caller. True when
    // s's own reply came, decoded into the model and is the answer to s itself (Protocol::Answers:
    // the same channel and parameter, every field there); in emulation always, as nothing
    // answers there and the model keeps its values. reply, when given, receives what Query
    // returned.
    bool Transact(const QString &s, QString *reply = nullptr);
    void SwitchPower(int AChannel);
    void ErrLog(const QString &s);
    // A window's own reply collection gave up: logs "timeout " + what came ("(nothing came)"
    // when nothing did), and marks the device lost as a query without reply does.
    void ReplyTimedOut(const QString &received);

    // Decodes one reply into the model; false when nothing was taken from it (too short, a
    // device message, a kind no decoder knows, or a field that did not convert).
    bool ParseString(const QString &s);
    void Initialize(const QString &ss);

    double MeasParam(int AChannel, int AParam, bool ASet);
    QString MeasParamStr(int AChannel, int AParam, bool ASet);

    // A message either informs or tells of a failure (a port that cannot be opened, no valid
    // device, a failed store), which a window shows as a warning.
    enum class TMessageKind { Info, Warning };
    Q_ENUM(TMessageKind)
    // While one lives, the driver raises no message: what went wrong is the caller's to tell
    // (the quiet tries at a lost instrument). Made and ended on the thread that works with the
    // driver.
    class TQuiet
    {
    public:
        explicit TQuiet(TDriver &drv) : FDrv(drv) { ++FDrv.FQuiet; }
        ~TQuiet() { --FDrv.FQuiet; }
        TQuiet(const TQuiet &) = delete;
        TQuiet &operator=(const TQuiet &) = delete;

    private:
        TDriver &FDrv;
    };

    // The line for one holder at a time: granted unless someone holds it (see LineLease.h).
    // Query and Open's probe hold it themselves while their command is on the line, so a caller
    // on another thread (or inside a nested event loop) is refused and tries again later.
    [[nodiscard]] TLineLease TryLease();
    // True while the line is held: TryLease would be refused.
    bool Busy() const { return !FLine->Free(); }

    // A descriptor whose readability cuts every wait for the device short (-1: none): a front end
    // that ends on a signal sets its wake-up pipe while it opens the port, so the probe of a
    // silent port does not hold it up. The exchanges then count as unanswered.
    void SetWakeFd(int fd) { FPort.SetWakeFd(fd); }

    // Where the error log goes; by default the executable's path with ".err".
    QString ErrLogPath() const;
    void SetErrLogPath(const QString &path) { FErrLogPath = path; }
    // The error log is moved to ".err.1" (".1" to ".2", up to ".3") before an entry would take
    // it past 8 MiB: at most 32 MiB, about four hours of the service window logging every second.
    static constexpr qint64 ErrLogMaxBytes = 8 << 20;
    static constexpr int ErrLogKept = 3;

    // What was last read and the state of the link; changed only by the driver's exchanges.
    const TDeviceModel &Model() const { return FModel; }
    // Replaces the model as a whole: the starting point of a decoding test or a fuzzer.
    void SetModel(const TDeviceModel &model)
    {
        FModel = model;
        NoteReading();
    }
    using TLinkFailure = TDeviceModel::TLinkFailure;

    // Whether every line sent and received goes to the error log ("ERRLOG" in the settings).
    bool ErrLogEnabled() const { return FErrLogEnabled; }
    void SetErrLogEnabled(bool on) { FErrLogEnabled = on; }

signals:
    // Initialize has run: the identification is in the model, or the device counted as lost.
    void Initialized();
    // A control-mode reply changed Remote, ServiceMode or ErrorMode.
    void ModeChanged();
    // A switch-state reply was decoded into SwitchesState (changed or not).
    void SwitchesRead();
    // A channel's set or factory parameter (or module serial) was decoded into SetParams.
    void SetParamRead();
    // An "SL" reply brought the output power monitor's limit ("UL" replies raise nothing).
    void PowerLimitRead();
    // Every reply ParseString decoded, once the model holds its fields and after the signals
    // above that the reply raised.
    void ReplyDecoded(const QString &s);
    // The same, with a copy of the model as the reply left it: for a listener on another thread
    // than the one the driver works on (made only while someone listens).
    void ReplyDecodedWith(const QString &s, TDeviceModelPtr model);
    // The driver started or stopped reading the instrument: connected and under remote control,
    // or not.
    void ReadingChanged(bool reading);
    // Every command line as it goes onto the line, without its CR LF and with the service access
    // code masked, as the error log shows it (tests and monitors watch the wire with it).
    void LineSent(const QString &line);
    // What each GetLine collected from the line, as the error log shows it (empty ones too).
    void Received(const QString &text);
    // A message for the operator, emitted on the thread the driver lives on: one raised while
    // another thread works with the driver (a self test's) is emitted there once that thread
    // gets to it.
    void Message(const QString &text, TDriver::TMessageKind kind);
    // A query's command has gone out and its reply is awaited now; emitted only when the query
    // is made on the thread the driver lives on (tests act there, inside an exchange).
    void AwaitingReply();

private:
    bool ReadParameter(const QString &s, bool ASet, bool AFactory);
    bool ReadRemote(const QString &s);
    void ReadChannelState(const QString &s);
    void ReadSwitchState(const QString &s);
    void ReadStoreResult(const QString &s);
    void CloseLine(bool handBack);
    // The one place the device counts as gone: no reply, a window's time-out, no valid device.
    // The reason is kept unless an earlier one is.
    void MarkLost(const QString &reason);
    void ShowMessage(const QString &text, TMessageKind kind = TMessageKind::Info);
    void EmitDecoded(const QString &s);
    // Raises ReadingChanged when Connected and Remote no longer say what they said last time.
    void NoteReading();
    // Reads whatever is queued into FRx; false once the device has vanished.
    bool Pump();
    // Waits until pred(FRx) holds or ms have passed, reading as bytes arrive.
    template <typename Pred> void WaitFor(int ms, Pred pred);
    static QString Loggable(const QString &line);
    // Writes one command line, logged; SendLine first drops what came unasked.
    void WriteCommand(const QByteArray &s);
    // The identification probe of Open; returns the probe reply.
    QString Probe(const QString &PortName);

    // Query's work; fullBound keeps the connected device's wait after the device was lost.
    QString Exchange(const QString &s, bool fullBound);
    // Holds the line for Query and the probe, whoever asked for them.
    TLineLease HoldForExchange();

    TDeviceModel FModel;
    bool FReading = false; // as ReadingChanged last told
    bool FErrLogEnabled = false;
    TSerialPort FPort;
    QByteArray FRx; // bytes received but not yet handed out by GetLine
    std::shared_ptr<TLineUse> FLine = std::make_shared<TLineUse>();
    bool FAnswered = false;
    QString FErrLogPath;
    QString FErrLogFailure; // why the last entry could not be written; empty while it works
    std::atomic<int> FQuiet = 0;
};
