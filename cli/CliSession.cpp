/*
 * Holds the instrument for one sldctl run, either through the socket of a process already holding
 * the port or through its own TInstrumentSession worker. In direct mode, each exchange is a driver
 * job that runs on the worker. Await polls it in 20 ms slices and runs here whatever the worker
 * posted, then Took copies the outcome's model into FModel. In shared mode, JSON requests go to
 * the holder, and FDecoder turns the replies it passes on into FModel. Open comes first. Finish
 * hands back control taken for the command and records the final mode; it runs only once, and the
 * destructor calls it too.
 */
#include "cli/CliSession.h"

#include "cli/CliOutput.h"
#include "cli/CliSignals.h"
#include "core/AuditLog.h"
#include "core/FileLocations.h"
#include "core/instrument/Rules.h"
#include "core/share/HolderClient.h"
#include "core/share/ShareProtocol.h"
#include "core/share/SocketPlace.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "device/SerialPort.h"

#include <QFileInfo>
#include <QJsonArray>

using CliOut::Err;
using namespace std::chrono_literals;

namespace
{

// The driver's modal messages as lines on stderr.
QString OneLine(const QString &text)
{
    // "A  \rB" becomes "A: B", and any other carriage return becomes a blank.
    QString t = text;
    return t.replace(QStringLiteral("  \r"), QStringLiteral(": ")).replace(u'\r', u' ');
}

} // namespace

TCliSession::TCliSession(bool stayRemote) : FStayRemote(stayRemote) {}

TCliSession::~TCliSession()
{
    // Makes sure a session left unfinished still hands back control and releases the port; a
    // second Finish call does nothing.
    Finish();
}

int TCliSession::Open(const TCliContext &c)
{
    const QString &port = c.Port;
    const bool errLog = c.Settings.ErrLog;
    FPort = port;
    if (!c.Request.Direct) {
        // A socket nobody answers on is a holder's that is gone: the port is tried directly.
        const QString socketPath = SocketPlace::SocketPath(port);
        auto client = std::make_unique<THolderClient>();
        // The holder is used only when its socket file exists and it accepts the connection.
        // Otherwise the client is dropped and the port is opened here.
        if (QFileInfo(socketPath).exists() && client->Connect(socketPath)) {
            FShared = std::move(client);
            return OpenShared(c);
        }
    }
    TInstrumentSession::TSettings settings;
    settings.Port = port.toStdString();
    settings.PollingPeriodMs = 0; // sldctl's exchanges only
    settings.HandBack =
        FStayRemote ? TInstrumentSession::THandBack::Never : TInstrumentSession::THandBack::IfTaken;
    if (errLog) {
        FileLocations().MakeFolders();
        settings.ErrLogPath = FileLocations().ErrLogPath().toStdString();
    }
    // Ctrl+C during the probe of a silent port ends it at once, not after every wait of it.
    settings.WakeFd = CliSignals::WakeFd();
    settings.FrontEnd = "sldctl";
    // Only watch, or a run given --wait, keeps retrying a lost line.
    settings.AutoReconnect = c.Request.Command == TCommand::Watch || c.Request.WaitS > 0;
    // The audit log is set only when its folders could be made.
    if (FileLocations().MakeFolders())
        settings.AuditPath = TAuditLog::DefaultPath().toStdString();
    // The worker takes no signal: the handler runs here, where sldctl waits.
    CliSignals::WithoutSignals([&] { FSession = std::make_unique<TInstrumentSession>(settings); });
    std::shared_future<TOutcome> connection = FSession->Connection();
    // Polls every 20 ms until the worker's first connection attempt has an outcome. Ctrl+C
    // shortens this through WakeFd.
    while (connection.wait_for(20ms) != std::future_status::ready) {
    }
    TOutcome o = connection.get();
    // With --wait, a failed first try is not final. For example, WaitS 5 prints the waiting reason
    // and "up to 5 s", and then AwaitInstrument decides. If the instrument answers in time, Open
    // succeeds without printing the first try's messages.
    if (!o.Ok && c.Request.WaitS > 0 && !CliSignals::Interrupted()) {
        const TInstrumentSession::TSnapshotPtr snap = FSession->Snapshot();
        Err(QStringLiteral("%1 (%2); up to %3 s")
                .arg(QString::fromStdString(WaitingText(*snap)),
                     QString::fromStdString(snap->FaultReason))
                .arg(c.Request.WaitS));
        if (AwaitInstrument(c.Request.WaitS))
            return ExitOk;
    }
    // The model is taken now, but messages are printed only below. This lets the port-open branch
    // leave out its own "Can't open " line.
    Took(o, false);
    QStringList messages;
    for (const QString &m : o.Messages)
        messages << OneLine(m);
    if (CliSignals::Interrupted()) {
        Err(QStringLiteral("interrupted while opening %1").arg(port));
        return ExitInstrument;
    }
    // The port could not be opened: the system's reason and what to do about it, once.
    if (FModel.LinkFailure.OpenFailed) {
        // An error log that cannot be written is told before the port's own message.
        for (const QString &m : std::as_const(messages))
            if (!m.startsWith(QStringLiteral("Can't open ")))
                Err(m);
        Err(QStringLiteral("cannot open port %1: %2").arg(port, FModel.LinkFailure.Reason));
        if (const QString hint = PortOpenHint(FModel.LinkFailure.Errno); !hint.isEmpty())
            Err(QStringLiteral("hint: ") + hint);
        return ExitPort;
    }
    bool unsupported = false;
    for (const QString &m : std::as_const(messages)) {
        Err(m);
        // An unsupported device is recognised only by this message prefix, and it changes the
        // final message.
        unsupported = unsupported || m.startsWith(QStringLiteral("Unsupported device"));
    }
    if (!FModel.Connected) {
        Err(unsupported ? QStringLiteral("the instrument on %1 is not supported").arg(port)
                        : QStringLiteral("no instrument answered on %1").arg(port));
        return ExitInstrument;
    }
    return ExitOk;
}

int TCliSession::OpenShared(const TCliContext &c)
{
    FDecoder = std::make_unique<TDriver>();
    const QJsonObject holder = FShared->Greeting().value(QStringLiteral("holder")).toObject();
    const QString who = QStringLiteral("%1 (pid %2)")
                            .arg(holder.value(QStringLiteral("program")).toString())
                            .arg(holder.value(QStringLiteral("pid")).toInteger());
    // With WaitS 0, the deadline is the current moment.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(qint64(c.Request.WaitS * 1000));
    bool told = false;
    const auto firstLook = std::chrono::steady_clock::now();
    // A holder that is still connecting gets at least 10 s from the first look, even without
    // --wait. With WaitS 30, the deadline of 30 s governs instead.
    constexpr std::chrono::seconds ConnectingBound{10};
    for (;;) {
        const TInstrumentSession::TSnapshotPtr snap = Snapshot();
        // A holder that closed the socket ends Open with ExitPort, ahead of any instrument check.
        if (!FShared->Connected())
            return ExitPort;
        if (snap->Link == TLinkState::Connected && snap->HasData)
            break;
        // A holder still connecting, or about to read its first values, is waited for as the
        // port's own probe would be; one that lost its instrument fails at once without --wait.
        const bool connecting = snap->Link != TLinkState::Failed && !snap->Waiting;
        const bool late = std::chrono::steady_clock::now() >=
                          (connecting ? std::max(deadline, firstLook + ConnectingBound) : deadline);
        if (CliSignals::Interrupted() || late) {
            if (CliSignals::Interrupted())
                Err(QStringLiteral("interrupted while waiting for %1").arg(FPort));
            else
                Err(QStringLiteral("no instrument answers on %1 (held by %2: %3)")
                        .arg(FPort, who,
                             QString::fromStdString(snap->FaultReason.empty()
                                                        ? std::string("connecting")
                                                        : snap->FaultReason)));
            return ExitInstrument;
        }
        // The waiting message is printed once, and only when --wait was given and the holder is
        // waiting on a lost instrument rather than still connecting.
        if (!told && c.Request.WaitS > 0 && !connecting) {
            Err(QStringLiteral("%1 (held by %2); up to %3 s")
                    .arg(QString::fromStdString(WaitingText(*snap)), who)
                    .arg(c.Request.WaitS));
            told = true;
        }
        CliSignals::Wait(100);
    }
    // Both lines are required. Identify initialises FDecoder from its reply before ModeQuery is
    // decoded.
    const QList<bool> answered = ExchangeAll({Commands::Identify(), Commands::ModeQuery()}, 2);
    if (answered.isEmpty() || !FModel.Connected) {
        Err(QStringLiteral("no instrument answered on %1").arg(FPort));
        return ExitInstrument;
    }
    return ExitOk;
}

std::optional<QJsonObject> TCliSession::Call(const QJsonObject &request) const
{
    // A socket already closed gives nothing, without a new message; only a call that fails now
    // prints one.
    if (!FShared->Connected())
        return std::nullopt;
    std::optional<QJsonObject> answer = FShared->Call(request);
    if (!answer)
        Err(QStringLiteral("the process serving %1 went away: %2").arg(FPort, FShared->Error()));
    return answer;
}

bool TCliSession::TakeReply(const QString &command, const QJsonObject &answer)
{
    const QString reply = answer.value(QStringLiteral("reply")).toString();
    // An identify reply sets FDecoder up anew; any other reply is parsed into the existing model.
    // FModel is then replaced by the decoder's model.
    if (command == Commands::Identify())
        FDecoder->Initialize(reply);
    else
        FDecoder->ParseString(reply);
    FModel = FDecoder->Model();
    // Whether it was answered comes from the holder's flag, not from the decoding.
    return answer.value(QStringLiteral("answered")).toBool();
}

bool TCliSession::SendShared(const QString &line, QString *reply, bool *refused)
{
    // Set first so that every early return, including a holder that went away, reports a refusal.
    // It is cleared only once the holder accepted the line.
    if (refused)
        *refused = true;
    const std::optional<QJsonObject> a = Call({{"op", "send"}, {"line", line}, {"audit", false}});
    if (!a)
        return false;
    if (!THolderClient::Done(a)) {
        Err(a->value(QStringLiteral("detail")).toString());
        return false;
    }
    if (refused)
        *refused = false;
    if (reply)
        *reply = a->value(QStringLiteral("reply")).toString();
    return TakeReply(line, *a);
}

bool TCliSession::HolderLost() const
{
    // Always false for a direct session.
    return FShared && !FShared->Connected();
}

TInstrumentSession::TSnapshotPtr TCliSession::Snapshot() const
{
    if (!FShared)
        return FSession->Snapshot();
    // In shared mode the snapshot is rebuilt from the holder's status. If the call fails, it is a
    // Failed link naming the port, so callers see the loss as a failed line.
    auto snap = std::make_shared<TInstrumentSnapshot>();
    if (const std::optional<QJsonObject> a = Call({{"op", "status"}}))
        *snap = ShareProtocol::SnapshotFromJson(a->value(QStringLiteral("snapshot")).toObject());
    else {
        snap->Link = TLinkState::Failed;
        snap->Port = FPort.toStdString();
        snap->FaultReason = "the holder went away";
    }
    return snap;
}

bool TCliSession::AwaitInstrument(double seconds)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(qint64(seconds * 1000));
    for (;;) {
        const TInstrumentSession::TSnapshotPtr snap = FSession->Snapshot();
        if (snap->Link == TLinkState::Connected && snap->HasData)
            break;
        if (CliSignals::Interrupted() || std::chrono::steady_clock::now() >= deadline)
            return false;
        // Wakes when the session's sequence changes, or after 100 ms at most, to check Ctrl+C and
        // the deadline again.
        FSession->WaitChange(snap->Sequence, 100ms);
    }
    // The model as the session's driver has it now.
    Step([](TDriver &) { return TOutcome{}; });
    return FModel.Connected;
}

void TCliSession::Post(std::function<void()> fn)
{
    // Called from the worker, so the queue is guarded; RunPosted drains it on the waiting thread.
    std::lock_guard lock(FPostedMutex);
    FPosted.push_back(std::move(fn));
}

void TCliSession::RunPosted()
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(FPostedMutex);
            if (FPosted.empty())
                return;
            fn = std::move(FPosted.front());
            FPosted.pop_front();
        }
        // Runs outside the lock, so fn may post again without blocking.
        fn();
    }
}

TCliSession::TOutcome TCliSession::Await(std::future<TOutcome> f)
{
    // A short slice: progress posted by the step is printed while it runs.
    while (f.wait_for(20ms) != std::future_status::ready)
        RunPosted();
    // One last drain after the step is ready picks up whatever was posted just before it ended.
    RunPosted();
    return f.get();
}

void TCliSession::Took(const TOutcome &o, bool print)
{
    if (print)
        for (const QString &m : o.Messages)
            Err(OneLine(m));
    // The model changes only when the outcome carries one.
    if (o.Model)
        FModel = *o.Model;
}

TCliSession::TOutcome TCliSession::Step(TInstrumentSession::TDriverJob job)
{
    const TOutcome o = Await(FSession->Run(std::move(job)));
    Took(o);
    return o;
}

bool TCliSession::Exchange(const QString &command)
{
    // Through the holder, a refusal counts like a missing reply.
    if (FShared)
        return SendShared(command, nullptr);
    return Step([command](TDriver &drv) {
               TOutcome o;
               o.Ok = drv.Transact(command);
               return o;
           })
        .Ok;
}

QList<bool> TCliSession::ExchangeAll(const QStringList &commands, int required)
{
    QList<bool> answered;
    bool readAll = true;
    for (const QString &c : commands)
        readAll = readAll && IsQueryLine(c.toStdString());
    // Queries only take one "read" request. Replies are matched to commands by position, and fewer
    // replies than commands leaves answered short, which is checked below.
    if (FShared && readAll) {
        // Queries only: what the holder's own polling read within the last second will do.
        const std::optional<QJsonObject> a = Call({{"op", "read"},
                                                   {"lines", QJsonArray::fromStringList(commands)},
                                                   {"max_age_ms", 1000}});
        if (a && !THolderClient::Done(a))
            Err(a->value(QStringLiteral("detail")).toString());
        const QJsonArray replies = a ? a->value(QStringLiteral("replies")).toArray() : QJsonArray{};
        for (qsizetype i = 0; i < replies.size() && i < commands.size(); ++i)
            answered << TakeReply(commands[i], replies[i].toObject());
    } else if (FShared) {
        for (const QString &c : commands)
            if (!(answered << Exchange(c)).last() && answered.size() <= required)
                break;
    } else {
        Step([&commands, &answered, required](TDriver &drv) {
            for (const QString &c : commands)
                if (!(answered << drv.Transact(c)).last() && answered.size() <= required)
                    break;
            return TOutcome{};
        });
    }
    // A false result among the first required lines gives an empty list and names that command.
    for (qsizetype i = 0; i < std::min<qsizetype>(required, answered.size()); ++i)
        if (!answered[i]) {
            Err(QStringLiteral("the instrument did not answer \"%1\"").arg(commands[i]));
            return {};
        }
    if (answered.size() < std::min<qsizetype>(required, commands.size())) {
        // A short list, such as a holder returning one reply for three lines with required 2,
        // names the first command without a result, here commands[1].
        Err(QStringLiteral("the instrument did not answer \"%1\"").arg(commands[answered.size()]));
        return {};
    }
    // Lines after a stop, or without a reply, are padded as false so callers can index every
    // command.
    answered.resize(commands.size());
    return answered;
}

bool TCliSession::Require(const QString &command)
{
    if (Exchange(command))
        return true;
    Err(QStringLiteral("the instrument did not answer \"%1\"").arg(command));
    return false;
}

bool TCliSession::TakeControl()
{
    // Already remote: nothing is sent and FTookShared stays false, so Finish hands nothing back.
    if (FModel.Remote)
        return true;
    if (FShared) {
        const std::optional<QJsonObject> a = Call({{"op", "take_control"}});
        // Records whether the holder itself took control for this run. The mode is then queried
        // again so FModel follows the instrument.
        if (THolderClient::Done(a))
            FTookShared = a->value(QStringLiteral("took")).toBool();
        Exchange(Commands::ModeQuery());
        if (!FModel.Remote)
            Err(QStringLiteral("the instrument refused computer control"));
        return FModel.Remote;
    }
    // The worker's own take-control step; the Remote flag comes from the model of its outcome.
    Took(Await(FSession->TakeControl()));
    if (!FModel.Remote)
        Err(QStringLiteral("the instrument refused computer control"));
    return FModel.Remote;
}

void TCliSession::Audit(const QString &operation, const QJsonObject &arguments, bool done)
{
    if (FShared) {
        // The holder records the entry; the detail is sent only for a failure.
        Call({{"op", "audit"},
              {"operation", operation},
              {"arguments", arguments},
              {"done", done},
              {"detail", done ? QString() : CliOut::LastError()}});
        return;
    }
    // FSession is empty in shared mode or when Open did not get far enough to create it.
    if (FSession)
        FSession->Audit(operation, arguments,
                        done ? TOutcome{}
                             : TOutcome::Failed("Failed", CliOut::LastError().toStdString()));
}

bool TCliSession::Finish()
{
    if (FFinished)
        return true;
    FFinished = true;
    bool ok = true;
    if (FShared) {
        // Control taken for this command goes back as it would have on the port itself.
        if (FTookShared && !FStayRemote) {
            // Only control this run took through the holder goes back, and the mode is then
            // queried again for Control.
            const std::optional<QJsonObject> a = Call({{"op", "local"}});
            ok = THolderClient::Done(a);
            Exchange(Commands::ModeQuery());
            if (!ok)
                Err(QStringLiteral("the instrument did not return to front-panel control"));
        }
        // The socket is closed in every shared case, whether or not control was handed back.
        FShared->Close();
    }
    if (FSession) {
        // Stop performs the hand-back chosen in Open, and the outcome of Ended decides the result.
        FSession->Stop();
        const TOutcome &end = FSession->Ended();
        Took(end);
        ok = end.Ok;
        if (!ok)
            Err(QStringLiteral("the instrument did not return to front-panel control"));
    }
    // Recorded after any hand-back, so Control keeps reporting the final mode once FModel is no
    // longer updated.
    FControlAtFinish = CliOut::ControlMode(FModel);
    return ok;
}

QString TCliSession::Control() const
{
    return FFinished ? FControlAtFinish : CliOut::ControlMode(FModel);
}
