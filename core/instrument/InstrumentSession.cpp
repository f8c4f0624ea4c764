#include "core/instrument/InstrumentSession.h"

#include "core/instrument/ChannelParams.h"
#include "device/Commands.h"
#include "device/Driver.h"

#include <QDateTime>
#include <algorithm>

using namespace std::chrono;

namespace
{

// "Can't open x  \r<system text>\r<Hint.>" reads better in one line: "Can't open x: <system
// text>. <Hint>".
std::string OneLine(const QString &text)
{
    QString s = text;
    s.replace(QStringLiteral("  \r"), QStringLiteral(": "));
    s.replace(u'\r', QStringLiteral(". "));
    s.replace(u'\n', u' ');
    s = s.trimmed();
    while (s.endsWith(u'.')) // the reason is followed by more text
        s.chop(1);
    return s.toStdString();
}

// The local time of day, as an operator reads it in Status.
std::string ClockText(system_clock::time_point t)
{
    const qint64 ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss")).toStdString();
}

} // namespace

TInstrumentSession::TInstrumentSession(TSettings settings) : FSettings(std::move(settings))
{
    qRegisterMetaType<TSnapshotPtr>();
    FWork.Port = FSettings.Port;
    FWork.LastAction = FSettings.LastAction;
    FSnap = std::make_shared<const TInstrumentSnapshot>(FWork);
    FThread = std::thread([this] { Run(); });
}

TInstrumentSession::~TInstrumentSession()
{
    Stop();
}

TInstrumentSession::TSnapshotPtr TInstrumentSession::Snapshot() const
{
    std::lock_guard lock(FMutex);
    return FSnap;
}

uint64_t TInstrumentSession::WaitChange(uint64_t seen, milliseconds timeout) const
{
    std::unique_lock lock(FMutex);
    FChanged.wait_for(lock, timeout, [&] { return FSnap->Sequence != seen || FStop; });
    return FSnap->Sequence;
}

void TInstrumentSession::Stop()
{
    {
        std::lock_guard lock(FMutex);
        FStop = true;
    }
    FWake.notify_all();
    FChanged.notify_all();
    if (FThread.joinable())
        FThread.join();
}

std::optional<TInstrumentSession::TOutcome> TInstrumentSession::Refused(TOperation action, int a,
                                                                        int b) const
{
    if (const auto r = CheckAllowed(FWork, FSettings.ReadOnly, action, a, b))
        return TOutcome::Refused(*r);
    return std::nullopt;
}

std::future<TInstrumentSession::TOutcome>
TInstrumentSession::Queue(TQueued q, const std::function<std::optional<TRefusal>()> &refused)
{
    std::future<TOutcome> result = q.Promise.get_future();
    std::optional<TRefusal> r;
    {
        std::lock_guard lock(FMutex);
        r = FStop ? TRefusal{TRefusalReason::Stopping, "The device is shutting down."} : refused();
        if (!r)
            FJobs.push_back(std::move(q));
    }
    // Answered outside the lock: the audit log's write never holds up a reader.
    if (r)
        Answer(q, TOutcome::Refused(*r));
    else
        FWake.notify_all();
    return result;
}

std::future<TInstrumentSession::TOutcome> TInstrumentSession::Post(TOperation action, int a, int b,
                                                                   TJob job, TAuditEntry audit)
{
    return Queue({std::move(job), {}, false, std::move(audit)}, [&]() -> std::optional<TRefusal> {
        if (FSelfTestQueued)
            return TRefusal{TRefusalReason::SelfTestRunning,
                            "A self test is running; wait until the state leaves RUNNING."};
        // Without polling the snapshot holds only what operations read: the worker checks once
        // it has read what the command depends on.
        if (FSettings.PollingPeriodMs > 0 || FSnap->Link == TLinkState::Failed)
            if (auto r = CheckAllowed(*FSnap, FSettings.ReadOnly, action, a, b))
                return r;
        if (action == TOperation::SelfTest)
            FSelfTestQueued = true;
        return std::nullopt;
    });
}

std::future<TInstrumentSession::TOutcome> TInstrumentSession::PostAnyLink(TJob job, bool changes)
{
    return Queue({std::move(job), {}, true, std::nullopt}, [&]() -> std::optional<TRefusal> {
        if (changes && FSettings.ReadOnly)
            return CheckAllowed(*FSnap, true, TOperation::Remote);
        return std::nullopt;
    });
}

std::future<TInstrumentSession::TOutcome> TInstrumentSession::Run(TDriverJob job)
{
    return PostAnyLink([this, job = std::move(job)] { return RunDriverJob(job); }, false);
}

std::future<TInstrumentSession::TOutcome> TInstrumentSession::TakeControl(const TClient &client)
{
    return PostAnyLink(
        [this, client] {
            return RunDriverJob(
                [this, &client](TDriver &drv) { return DoTakeControl(drv, client); });
        },
        true);
}

TInstrumentSession::TOutcome TInstrumentSession::RunDriverJob(const TDriverJob &job)
{
    FMessages.clear();
    TOutcome o = job(*FDrv);
    o.Messages = std::exchange(FMessages, {});
    o.Model = std::make_shared<const TDeviceModel>(FDrv->Model());
    // The job's exchanges are the driver's: a device that stopped answering in them is lost.
    if (FWork.Link == TLinkState::Connected && !FDrv->Model().Connected)
        Fail(FDrv->Model().LinkFailure.Reason.toStdString());
    else
        Publish();
    return o;
}

bool TInstrumentSession::JobsWaiting() const
{
    std::lock_guard lock(FMutex);
    return !FJobs.empty();
}

void TInstrumentSession::RunJobs()
{
    for (;;) {
        TQueued q;
        {
            std::lock_guard lock(FMutex);
            if (FJobs.empty())
                return;
            q = std::move(FJobs.front());
            FJobs.pop_front();
        }
        // A job that finds the instrument gone answers so instead of touching the line.
        if (FWork.Link != TLinkState::Connected && !q.AnyLink)
            Answer(q, LostOutcome());
        else {
            FWork.LastAction.clear(); // Status tells the outcome of the latest action only
            Answer(q, q.Job());
        }
    }
}

void TInstrumentSession::Answer(TQueued &q, TOutcome o) const
{
    if (q.Audit)
        Audit(*q.Audit, o);
    q.Promise.set_value(std::move(o));
}

void TInstrumentSession::Audit(const TAuditEntry &entry, const TOutcome &o) const
{
    AppendAudit(QString::fromStdString(FSettings.AuditPath),
                QString::fromStdString(FSettings.FrontEnd), entry.Operation, entry.Arguments, o,
                entry.Client);
}

void TInstrumentSession::AuditAllOff(const char *occasion, bool off) const
{
    Audit({"sld_off", {{"channel", 0}, {occasion, true}}, {}},
          off ? TOutcome{}
              : TOutcome::Failed("StillOn", "An SLD is still on, or the instrument did not "
                                            "answer."));
}

void TInstrumentSession::Audit(const QString &operation, const QJsonObject &arguments,
                               const TOutcome &outcome, const TClient &client) const
{
    Audit({operation, arguments, client}, outcome);
}

std::optional<std::string> TInstrumentSession::RecentReply(const std::string &command,
                                                           milliseconds maxAge) const
{
    std::lock_guard lock(FMutex);
    const auto it = FRecent.find(command);
    if (it == FRecent.end() || steady_clock::now() - it->second.At > maxAge)
        return std::nullopt;
    return it->second.Reply;
}

TInstrumentSession::TOutcome TInstrumentSession::LostOutcome() const
{
    return TOutcome::Refused({TRefusalReason::NotConnected, NoConnectionText(FWork)});
}

void TInstrumentSession::CheckStop() const
{
    if (FStop && FAbortArmed)
        throw TAborted{};
}

bool TInstrumentSession::Exchange(const QString &command)
{
    CheckStop();
    const bool decoded = FDrv->Transact(command, &FLastReply);
    if (!FDrv->Model().Connected) {
        Fail("no reply to \"" + command.toStdString() + "\"");
        return false;
    }
    if (decoded) {
        FLastValid = steady_clock::now();
        FWork.SampleTime = system_clock::now();
        MarkRead(FWork.ReadAt, command, FWork.SampleTime);
        std::lock_guard lock(FMutex);
        FRecent[command.toStdString()] = {FLastReply.toStdString(), FLastValid};
    } else if (steady_clock::now() - FLastValid >= ValidReplyBound) {
        // Lines that are no reply (garbage, device messages) keep the link up but read nothing:
        // as in the windows, such a device counts as not answering once the bound has passed.
        Fail("no valid reply to \"" + command.toStdString() + "\" since " +
             ClockText(FWork.SampleTime));
        return false;
    }
    return true;
}

void TInstrumentSession::Publish()
{
    if (FWork.Link == TLinkState::Connected && FDrv)
        CaptureModel(FDrv->Model(), FWork);
    TSnapshotPtr snap;
    {
        std::lock_guard lock(FMutex);
        FWork.Sequence = FSnap->Sequence + 1;
        snap = std::make_shared<const TInstrumentSnapshot>(FWork);
        FSnap = snap;
    }
    FChanged.notify_all();
    emit SnapshotPublished(snap);
    FCallbacks.Call();
}

void TInstrumentSession::Fail(const std::string &reason)
{
    const bool wasUp = FWork.Link == TLinkState::Connected;
    FWork.Link = TLinkState::Failed;
    FWork.FaultReason = reason;
    FWork.HasData = false;
    {
        std::lock_guard lock(FMutex);
        FRecent.clear();
    }
    CancelPowerOn("cancelled: the connection was lost");
    if (FSettings.AutoReconnect && !FWork.PropertyFault && !FWork.OtherInstrument) {
        if (!FWork.Waiting) {
            FWork.Waiting = true;
            FWork.LostAt = system_clock::now();
            FLoss.Begin(FWork.SerialNumber, wasUp && FWork.Remote && !FWork.ServiceMode);
        }
        FRetryAt = steady_clock::now() + FLoss.NextTry();
        // The port is let go at once: a USB adapter plugged back gets its old name only once
        // nothing holds the node of the one that went. (Connecting tells the failure first.)
        if (FDrv && FConnectionTold)
            FDrv->Release();
    }
    Publish();
}

bool TInstrumentSession::OpenAndIdentify()
{
    if (FDrv)
        FDrv->Release(); // a lost line is let go without a word to whatever answers now
    FLease.Release();
    FDrv = std::make_unique<TDriver>();
    // A line that may change the instrument makes every reply read before it stale.
    QObject::connect(FDrv.get(), &TDriver::LineSent, [this](const QString &line) {
        if (!IsQueryLine(line.toStdString())) {
            std::lock_guard lock(FMutex);
            FRecent.clear();
        }
    });
    FLease = FDrv->TryLease();
    QObject::connect(FDrv.get(), &TDriver::Message, [this](const QString &text) {
        FLastMessage = OneLine(text);
        FMessages << text;
    });
    if (!FSettings.ErrLogPath.empty()) {
        FDrv->SetErrLogEnabled(true);
        FDrv->SetErrLogPath(QString::fromStdString(FSettings.ErrLogPath));
    }
    FLastMessage.clear();
    FDrv->SetWakeFd(FSettings.WakeFd);
    FDrv->Open(QString::fromStdString(FSettings.Port));
    FDrv->SetWakeFd(-1);
    if (FDrv->Model().Connected)
        return true;
    Fail(FLastMessage.empty() ? std::string("no reply to the identification \"I\"") : FLastMessage);
    return false;
}

void TInstrumentSession::Connect()
{
    FWork.PropertyFault = !FSettings.SettingsError.empty() || FSettings.Port.empty();
    if (!FSettings.SettingsError.empty()) {
        Fail(FSettings.SettingsError);
        TellConnection(TOutcome::Failed("NotConnected", FSettings.SettingsError));
        return;
    }
    if (FSettings.Port.empty()) {
        Fail("the Port property is not set");
        TellConnection(TOutcome::Failed("NotConnected", FWork.FaultReason));
        return;
    }
    if (!OpenAndIdentify()) {
        TellConnection(TOutcome::Failed("NotConnected", FWork.FaultReason));
        return;
    }
    FWork.ReadAt = {};
    Identified(true);
}

void TInstrumentSession::Identified(bool first)
{
    FWork.Link = TLinkState::Connected;
    FWork.FaultReason.clear();
    FWork.Waiting = false;
    FRetryAt.reset();
    FWork.SampleTime = system_clock::now();
    FWork.ReadAt.Identification = FWork.ReadAt.Mode = FWork.SampleTime; // "I" and "M?" of Open
    FLastValid = steady_clock::now();
    FCycle = 0;
    // Nothing more is read unless asked without polling: what the snapshot holds is what was
    // read. Published before connecting is told: who waits for it reads this snapshot next.
    if (FSettings.PollingPeriodMs <= 0)
        FWork.HasData = true;
    Publish();
    if (first)
        TellConnection({});
    if (FSettings.PollingPeriodMs <= 0)
        return;
    // Every set point before the first values are served.
    for (int c = 1; c <= std::clamp(FDrv->Model().ChannelCount, 0, 4); ++c)
        if (!Exchange(Commands::SetParam(c, ChannelParams::SetParamISet)))
            return;
    Refresh();
}

void TInstrumentSession::Reconnect()
{
    FRetryAt.reset();
    FWork.Link = TLinkState::Connecting;
    Publish();
    const auto triedAt = steady_clock::now();
    FMessages.clear();
    if (!OpenAndIdentify())
        return; // Fail has set the next try
    if (const std::string other =
            FLoss.OtherInstrument(FSettings.Port, FDrv->Model().Serial.toStdString());
        !other.empty()) {
        // Not taken silently: someone decides whether to work with it (Init, "Connection").
        FDrv->Release();
        FWork.Waiting = false;
        FWork.OtherInstrument = true;
        Fail(other);
        return;
    }
    FWork.Link = TLinkState::Connected;
    CaptureModel(FDrv->Model(), FWork);
    Restore(triedAt);
    if (FWork.Link == TLinkState::Connected)
        Identified(false);
}

void TInstrumentSession::Restore(std::chrono::steady_clock::time_point triedAt)
{
    if (FSettings.ReadOnly)
        return;
    const bool switchOff =
        FLoss.TakeSwitchOff(FSettings.SwitchOffOnStop, milliseconds(FSettings.LongLossMs), triedAt);
    RestoreAfterLoss(
        *FDrv, FLoss.HadRemote(), switchOff,
        [this] {
            SwitchAllOff();
            AuditAllOff("after_loss", FDrv->Model().Connected && !FDrv->Model().AnySldOn());
        },
        [this](const QString &reply) {
            Audit({"remote", {{"after_loss", true}}, {}},
                  FDrv->Model().Remote
                      ? TOutcome{}
                      : TOutcome::Failed("RemoteRefused",
                                         "The instrument did not take computer control again "
                                         "(it answered \"" +
                                             reply.trimmed().toStdString() + "\")."));
        });
    if (!FDrv->Model().Connected)
        Fail("no reply after the instrument came back");
}

void TInstrumentSession::TellConnection(TOutcome o)
{
    o.Messages = std::exchange(FMessages, {});
    if (FDrv)
        o.Model = std::make_shared<const TDeviceModel>(FDrv->Model());
    FConnectionTold = true;
    FConnected.set_value(std::move(o));
}

void TInstrumentSession::Refresh()
{
    using namespace Commands;
    using namespace ChannelParams;
    const int n = std::clamp(FDrv->Model().ChannelCount, 0, 4);
    std::vector<QString> cycle = {ModeQuery(), ChannelState(), SwitchState(), Temperature()};
    for (int c = 1; c <= n; ++c)
        for (const int p : {ParamITec, ParamTReal, ParamIReal, ParamIpdReal})
            cycle.push_back(Measured(c, p));
    // Set points change rarely: one channel's per refresh, so every refresh takes as long.
    if (n > 0)
        cycle.push_back(SetParam(FCycle++ % n + 1, SetParamISet));
    for (const QString &cmd : cycle) {
        if (!Exchange(cmd))
            return;
        // Each reply is served at once: the newest sample is never older than one exchange
        // while a refresh runs, however long the refresh takes.
        Publish();
        // Commands and the end of a power-on delay wait one exchange, not a whole refresh.
        if (JobsWaiting())
            RunJobs();
        PowerOnIfDue();
        if (FWork.Link != TLinkState::Connected)
            return;
    }
    if (!FWork.HasData) {
        FWork.HasData = true;
        Publish();
    }
}

void TInstrumentSession::PowerOnIfDue()
{
    if (!FPowerOnAt || steady_clock::now() < *FPowerOnAt)
        return;
    const int channel = FWork.PendingSwitchOn;
    FPowerOnAt.reset();
    FWork.PendingSwitchOn = -1;
    const TOutcome o = PowerOnNow(channel);
    Audit({"sld_power_on", {{"channel", channel}}, {}}, o);
    const std::string what = "SwitchOn(" + std::to_string(channel) + ")";
    FWork.LastAction = o.Ok ? what + " done." : what + " failed: " + o.Description;
    Publish();
}

void TInstrumentSession::Run()
{
    try {
        Connect();
        auto next = steady_clock::now();
        for (;;) {
            {
                std::unique_lock lock(FMutex);
                const auto due = [&] { return FStop || !FJobs.empty(); };
                const bool refreshing =
                    FWork.Link == TLinkState::Connected && FSettings.PollingPeriodMs > 0;
                auto wake = refreshing ? next : steady_clock::time_point::max();
                if (FPowerOnAt)
                    wake = std::min(wake, *FPowerOnAt);
                if (FRetryAt)
                    wake = std::min(wake, *FRetryAt);
                if (wake == steady_clock::time_point::max())
                    FWake.wait(lock, due);
                else
                    FWake.wait_until(lock, wake, due);
                if (FStop)
                    break;
            }
            RunJobs();
            if (FSelfTestRequested) {
                RunSelfTest();
                next = steady_clock::now();
                continue;
            }
            PowerOnIfDue();
            if (FRetryAt && steady_clock::now() >= *FRetryAt) {
                Reconnect();
                next = steady_clock::now();
            }
            const auto now = steady_clock::now();
            if (FWork.Link == TLinkState::Connected && FSettings.PollingPeriodMs > 0 &&
                now >= next) {
                Refresh();
                next += milliseconds(FSettings.PollingPeriodMs);
                if (next < now)
                    next = now + milliseconds(FSettings.PollingPeriodMs);
            }
        }
    } catch (const TAborted &) {
        // Stop was called during a sequence of exchanges; Shutdown makes the instrument safe.
    }
    Shutdown();
}

void TInstrumentSession::Shutdown()
{
    FAbortArmed = false;
    const THandBack handBack = FRestart ? THandBack::Never : FSettings.HandBack;
    // Commands still queued are answered, not left to time out.
    {
        std::lock_guard lock(FMutex);
        for (TQueued &q : FJobs)
            Answer(q,
                   TOutcome::Refused({TRefusalReason::Stopping, "The device is shutting down."}));
        FJobs.clear();
    }
    if (!FConnectionTold)
        TellConnection(TOutcome::Refused({TRefusalReason::Stopping, "The session was stopped."}));
    if (!FDrv)
        return;
    FMessages.clear();
    if (!FSettings.ReadOnly) {
        if (FSettings.SwitchOffOnStop && !FRestart && !FWork.SelfTestRunning &&
            FDrv->Model().Connected && FDrv->Model().Remote) {
            // Before the hand-back: the instrument is left emitting nothing, as checked.
            SwitchAllOff();
            AuditAllOff("on_stop", FDrv->Model().Connected && Exchange(Commands::ChannelState()) &&
                                       !FDrv->Model().AnySldOn());
        }
        if (FWork.SelfTestRunning && FDrv->Model().Connected)
            SwitchAllOff();
        if (handBack == THandBack::IfTaken && FTookControl) {
            // Its reply is awaited: the front end tells whether the instrument went back.
            FDrv->Transact(Commands::ToLocal());
            if (FDrv->Model().Remote)
                FEnded = TOutcome::Failed("LocalRefused",
                                          "The instrument stayed under computer control.");
            Audit({"local", {}, {}}, FEnded);
        }
    }
    FEnded.Messages = std::exchange(FMessages, {});
    FEnded.Model = std::make_shared<const TDeviceModel>(FDrv->Model());
    if (!FSettings.ReadOnly && handBack == THandBack::Always) {
        const bool handsBack = FDrv->Model().Connected;
        FDrv->Close(); // hands the instrument back to front-panel control ("ML")
        if (handsBack)
            Audit({"local", {}, {}}, TOutcome{});
    } else
        FDrv->Release(); // read-only, or the front end's choice: the port closes without a command
    FLease.Release();
    FDrv.reset();
}
