#include "core/instrument/WindowCycle.h"

#include "core/instrument/Rules.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "device/Protocol.h"

#include <QDir>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <utility>

TWindowCycle::TWindowCycle(TDriver &drv, QObject *parent) : QObject(parent), FDrv(drv)
{
    qRegisterMetaType<TWindowWork>();
    qRegisterMetaType<TCycleView>();
    // The news of the cycle's own exchanges, and of whoever has the driver while the cycle rests
    // (the window opening the port, the service window, the self test's thread), told on the
    // thread that made the exchange.
    const auto forward = [this](void (TWindowCycle::*told)(const TCycleView &)) {
        return [this, told] {
            const bool own = QThread::currentThread() == thread();
            if (own || Resting())
                emit(this->*told)(own ? View() : LentView());
        };
    };
    connect(&FDrv, &TDriver::Initialized, this, forward(&TWindowCycle::Identified),
            Qt::DirectConnection);
    connect(&FDrv, &TDriver::SwitchesRead, this, forward(&TWindowCycle::SwitchesRead),
            Qt::DirectConnection);
    // The service window takes over from the reply of the cycle's own that entered service mode.
    connect(
        &FDrv, &TDriver::ModeChanged, this,
        [this] {
            if (QThread::currentThread() == thread() && FRestOnServiceMode &&
                FDrv.Model().ServiceMode && !Resting()) {
                FResting = TWindowWork::ServiceWindow;
                emit WindowWorkDue(TWindowWork::ServiceWindow);
            }
        },
        Qt::DirectConnection);
    connect(&FDrv, &TDriver::ModeChanged, this, forward(&TWindowCycle::ModeChanged),
            Qt::DirectConnection);
}

void TWindowCycle::Post(std::function<void()> fn)
{
    // A cycle whose thread has ended (the window closing) is nobody else's any more.
    if (QThread::currentThread() == thread() || !thread()->isRunning())
        fn();
    else
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void TWindowCycle::Call(const std::function<void()> &fn)
{
    if (QThread::currentThread() == thread() || !thread()->isRunning())
        fn();
    else
        QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection);
}

void TWindowCycle::PostTick()
{
    // One tick waiting at a time: a slow one (a data-log record) is not followed by a burst.
    if (FTickPosted.exchange(true))
        return;
    Post([this] {
        FTickPosted = false;
        Tick();
    });
}

TCycleView TWindowCycle::View() const
{
    TCycleView v;
    // While the cycle rests the driver is the window's: elsewhere the model stays as last seen.
    if (DriverMine())
        FLastModel = std::make_shared<const TDeviceModel>(FDrv.Model());
    v.Model = FLastModel;
    v.PendingSld = FSldTag;
    v.SldDue = FSldDue;
    v.Awaiting = FAwaiting;
    v.LogPending = FLogPending;
    v.Resting = Resting();
    v.LineFree = LineFree();
    v.Waiting = FWaiting;
    if (FWaiting)
        v.WaitingText = QString::fromStdString(WaitingText(FWaitPort.toStdString()));
    v.WaitReason = FWaitReason;
    v.LastRead = FLastRead;
    v.CancelledSld = FCancelledSld;
    v.OtherInstrument = FOtherInstrument;
    return v;
}

bool TWindowCycle::DriverMine() const
{
    // The window's work with the driver runs here too; only the self test's runs elsewhere.
    return QThread::currentThread() == thread() && !(Resting() && FLentElsewhere);
}

void TWindowCycle::RunWork(TDriverWork work, QObject *context,
                           std::function<void(const TCycleView &)> then)
{
    QThread *const caller = QThread::currentThread();
    Post([this, caller, context, work = std::move(work), then = std::move(then)] {
        work(FDrv);
        if (!then)
            return;
        const TCycleView view = View();
        if (QThread::currentThread() == caller)
            then(view);
        else // the context outlives the cycle's thread, which ends before it is destroyed
            QMetaObject::invokeMethod(
                context, [then, view] { then(view); }, Qt::QueuedConnection);
    });
}

TCycleView TWindowCycle::LentView() const
{
    TCycleView v;
    v.Model = std::make_shared<const TDeviceModel>(FDrv.Model());
    v.Resting = true;
    v.Lent = true;
    return v;
}

void TWindowCycle::Publish()
{
    FChanged = false;
    emit Changed(View());
}

void TWindowCycle::RestNow(TWindowWork work)
{
    FResting = work;
    Publish();
}

void TWindowCycle::SetDisplayed(int channel, int param)
{
    FChannel = channel;
    FParam = param;
}

void TWindowCycle::ScheduleSldToggle(int tag, const QDateTime &due)
{
    FSldTag = tag;
    FSldDue = due;
}

void TWindowCycle::CancelSldToggle()
{
    FSldTag = 0;
    FSldDue = QDateTime::currentDateTime();
}

void TWindowCycle::ToggleServiceMode(const QString &accessCode)
{
    FServiceCode = accessCode;
}

void TWindowCycle::SetSerial(const QString &serial)
{
    FSerial = serial;
}

void TWindowCycle::RequestWindowWork(TWindowWork work)
{
    if (!FWorkRequested.contains(work))
        FWorkRequested << work;
}

void TWindowCycle::SetAutoReconnect(bool on, bool switchOffAfterLongLoss, int longLossMs)
{
    FAutoReconnect = on;
    FSwitchOffAfterLongLoss = switchOffAfterLongLoss;
    FLongLossMs = longLossMs;
}

void TWindowCycle::StopWaiting()
{
    FWaiting = false;
    ++FWaitGeneration;
    FOtherInstrument.clear();
    FCancelledSld = 0;
    FWasConnected = false; // until the next connection is seen up
    FLastRead = QDateTime();
    FLoss.Forget(); // the operator's new connection: the window asked what to do
}

void TWindowCycle::BeginWaiting()
{
    FWaiting = true;
    FWaitPort = FDrv.Model().CommPort;
    FWaitReason = FDrv.Model().LinkFailure.Reason;
    if (FWaitReason.isEmpty())
        FWaitReason = QStringLiteral("no reply");
    FLoss.Begin(FDrv.Model().Serial.toStdString(), FRemoteLastSeen);
    // The loss cancels a pending switch-on: nobody asks for it once the instrument is back.
    FCancelledSld = std::exchange(FSldTag, 0);
    FSldDue = QDateTime::currentDateTime();
    FAwaiting = false;
    FReceived.clear();
    FLogPending = false;
    // The node is let go at once: a USB adapter plugged back gets its old name only once
    // nothing holds the one that went.
    FDrv.Release();
    ScheduleRetry();
}

void TWindowCycle::ScheduleRetry()
{
    const int generation = FWaitGeneration;
    QTimer::singleShot(FLoss.NextTry(), this, [this, generation] {
        if (generation == FWaitGeneration && FWaiting)
            TryReconnect();
    });
}

void TWindowCycle::TryReconnect()
{
    // The window's own work has the line (the "Connection" dialog opening): it decides.
    const TLineLease lease = Resting() ? TLineLease() : FDrv.TryLease();
    if (!lease) {
        ScheduleRetry();
        return;
    }
    // The tries are quiet: what went wrong is the view's WaitReason, not a dialog per try.
    const TDriver::TQuiet quiet(FDrv);
    FDrv.Open(FWaitPort);
    if (!FDrv.Model().Connected) {
        FWaitReason = FDrv.Model().LinkFailure.Reason;
        if (FWaitReason.isEmpty())
            FWaitReason = QStringLiteral("no reply to the identification");
        FDrv.Release();
        ScheduleRetry();
        Publish();
        return;
    }
    if (const std::string other =
            FLoss.OtherInstrument(FWaitPort.toStdString(), FDrv.Model().Serial.toStdString());
        !other.empty()) {
        // As a sentence of the status line.
        FOtherInstrument = QString::fromStdString(other) + u'.';
        FOtherInstrument[0] = FOtherInstrument[0].toUpper();
        FWaiting = false;
        FWasConnected = false;
        FDrv.Release();
        Publish();
        emit OtherInstrumentFound(View());
        return;
    }
    RestoreAfterLoss();
    if (!FDrv.Model().Connected) {
        FWaitReason = QStringLiteral("no reply after the instrument came back");
        ScheduleRetry();
        Publish();
        return;
    }
    FWaiting = false;
    FCancelledSld = 0;
    FLastRead = QDateTime::currentDateTime();
    Reset();
    Publish();
    emit Reconnected(View());
}

void TWindowCycle::RestoreAfterLoss()
{
    const bool switchOff =
        FLoss.TakeSwitchOff(FSwitchOffAfterLongLoss, std::chrono::milliseconds(FLongLossMs));
    // (The remote mode last seen is the one at the loss: no tick sees the line while it is
    // lost.)
    ::RestoreAfterLoss(
        FDrv, FLoss.HadRemote(), switchOff, [this] { SwitchAllOff(QStringLiteral("after_loss")); },
        [this](const QString &) {
            FChange.Record({QStringLiteral("remote"), {{QStringLiteral("after_loss"), true}}},
                           FDrv.Model().Remote,
                           QStringLiteral("The instrument did not take computer control again."));
        });
    // As after "Connection": the switch list of an instrument under computer control.
    if (FDrv.Model().Connected && FDrv.Model().Remote)
        FDrv.Transact(Commands::SwitchState());
}

void TWindowCycle::Reset()
{
    FToggleControl = false;
    FAwaiting = false;
    FSldTag = 0;
    FReceived.clear();
}

void TWindowCycle::Resume()
{
    FResting = TWindowWork::None;
    Publish();
}

bool TWindowCycle::LineFree() const
{
    // The driver last: while the window's work has it, it may be busy on another thread.
    return !Resting() && !FAwaiting && !FLogPending && !FDrv.Busy();
}

void TWindowCycle::Tick()
{
    // The window's work has the line; the self test's exchanges let events through.
    if (Resting())
        return;
    // One exchange at a time: a data-log record or a dialog may hold the line, or this very
    // tick (a query pumps events while it waits).
    const TLineLease lease = FDrv.TryLease();
    if (!lease)
        return;
    const auto publish = qScopeGuard([this] {
        if (FChanged)
            Publish();
    });

    if (!FDrv.Model().Connected) {
        if (FAutoReconnect && !FWaiting && FWasConnected && !FDrv.Model().CommPort.isEmpty())
            BeginWaiting();
        Publish();
        emit NotConnected();
        return;
    }
    FRemoteLastSeen = FDrv.Model().Remote && !FDrv.Model().ServiceMode;
    if (!FWasConnected) {
        FWasConnected = true;
        FLastRead = QDateTime::currentDateTime(); // the identification
    }
    if (FAwaiting) {
        Collect();
        if (FAwaiting || Resting())
            return;
    }
    // A record waiting for the line is read before anything else is sent.
    if (FLogPending) {
        ReadLogRecord();
        return;
    }
    if (!FWhenFree.empty()) {
        const std::function<void()> fn = FWhenFree.front();
        FWhenFree.erase(FWhenFree.begin());
        fn();
        FChanged = true;
        return;
    }

    if (FToggleControl) {
        FToggleControl = false;
        Send(FDrv.Model().Remote ? Commands::ToLocal()
                                 : Commands::ToRemote(FDrv.Model().DeviceType));
        return;
    }
    if (!FDrv.Model().Remote)
        return;

    if (!FWorkRequested.isEmpty()) {
        FResting = FWorkRequested.takeFirst();
        FChanged = true;
        emit WindowWorkDue(FResting);
        return;
    }
    if (FSerial) {
        const QString serial = *std::exchange(FSerial, std::nullopt);
        const QString command = Commands::SetSerial(serial);
        FChange.Sent(command, FDrv.Model());
        FChange.Ended(FDrv.Transact(command), QStringLiteral("no reply to \"%1\"").arg(command));
        FChanged = true;
    }
    if (FServiceCode) {
        const QString code = *std::exchange(FServiceCode, std::nullopt);
        Send(FDrv.Model().ServiceMode ? Commands::ToLocal() : Commands::ToService(code));
        return;
    }
    if (!FDrv.Model().Remote)
        return;

    if (!FSwitch.isEmpty()) {
        Send(Commands::SwitchRequest(std::exchange(FSwitch, QString())));
        return;
    }
    if (FSldTag > 0 && QDateTime::currentDateTime() >= FSldDue) {
        Send(Commands::ToggleSld(std::exchange(FSldTag, 0)));
        return;
    }

    if (FIdleTicks > IdleTicksPerQuery) {
        SendRoundQuery();
        FIdleTicks = 0;
    }
    ++FIdleTicks;
    FReceived.clear();
}

void TWindowCycle::Collect()
{
    FReplies.Collect(FDrv.GetLine());
    // Every complete line is parsed; the wait ends with the command's own reply, decoded.
    // Lines that are no reply (device messages, garbage) or answer another command leave the
    // wait running: a device that answers nothing decodable times out like a silent one.
    bool answered = false, parsed = false;
    while (FAwaiting && FReplies.HasLine()) {
        const QString reply = FReplies.TakeLine();
        const bool own = FReplies.Fit(reply) == Protocol::TReplyFit::Own;
        const bool decoded = FDrv.ParseString(reply);
        answered = answered || (own && decoded);
        parsed = true;
    }
    if (parsed)
        FChanged = true;
    // FAwaiting is false here when decoding a reply reset the cycle (the identification, the
    // service window's return): nothing is awaited any more.
    if (FAwaiting && !answered) {
        if (FReplies.TimedOut()) {
            FChange.Ended(false,
                          QStringLiteral("no reply to \"%1\"").arg(MaskedLine(FReplies.Command())));
            FReplies.GiveUp(FDrv);
            FAwaiting = false;
            FChanged = true;
        }
        return;
    }
    if (answered) {
        FChange.Ended(true);
        FLastRead = QDateTime::currentDateTime();
    }
    FReplies.Restart();
    if (FAwaiting) {
        FAwaiting = false;
        // An unfinished rest is the start of a further reply, whatever it answers.
        if (!FReceived.isEmpty()) {
            FAwaiting = true;
            FReplies.Sent(QString());
        }
    }
}

void TWindowCycle::SendRoundQuery()
{
    const QString measured = Commands::Measured(FChannel, FParam);
    QString cmd;
    switch (FRoundIndex) {
    case 1:
        cmd = Commands::ChannelState();
        break;
    case 2:
        cmd = FDrv.Model().DeviceType.startsWith(QStringLiteral("KTX-")) ? Commands::Temperature()
                                                                         : measured;
        break;
    default:
        cmd = measured;
        break;
    }
    Send(cmd);
    FRoundIndex = FRoundIndex >= FQueriesPerRound ? 1 : FRoundIndex + 1;
}

bool TWindowCycle::SwitchAllOffNow()
{
    if (!FDrv.Model().Connected || !FDrv.Model().Remote)
        return true;
    return SwitchAllOff(QStringLiteral("on_stop"));
}

bool TWindowCycle::SwitchAllOff(const QString &occasion)
{
    bool off = FDrv.Transact(Commands::ChannelState());
    if (off && FDrv.Model().AnySldOn())
        off = FDrv.Transact(Commands::ToggleSld(Commands::AllSlds)) &&
              FDrv.Transact(Commands::ChannelState()) && !FDrv.Model().AnySldOn();
    FChange.Record({QStringLiteral("sld_off"), {{QStringLiteral("channel"), 0}, {occasion, true}}},
                   off, QStringLiteral("An SLD is still on, or the instrument did not answer."));
    return off;
}

void TWindowCycle::Send(const QString &command)
{
    FChange.Sent(command, FDrv.Model());
    FDrv.SendLine(command.toLatin1());
    FReplies.Sent(command);
    FAwaiting = true;
    FChanged = true;
}

void TWindowCycle::RequestLogRecord()
{
    // While the window's work has the driver (a self test on a thread of its own) the record
    // waits without looking at it.
    if (Resting()) {
        FLogPending = true;
        return;
    }
    if (!FDrv.Model().Remote) {
        FLogPending = false;
        return;
    }
    // The record waits its turn: no exchange may cut into another one (the self test's
    // included) or into the reply the cycle still awaits.
    const TLineLease lease = FAwaiting ? TLineLease() : FDrv.TryLease();
    if (!lease) {
        FLogPending = true;
        return;
    }
    ReadLogRecord();
    Publish();
}

void TWindowCycle::CancelLogRecord()
{
    FLogPending = false;
    FLogCancelled = true;
}

void TWindowCycle::ReadLogRecord()
{
    FLogPending = false;
    if (!FDrv.Model().Connected || !FDrv.Model().Remote)
        return;
    FLogCancelled = false;
    // A value that was not read in this record is left out: its field stays empty.
    const DataLog::TRecord record = DataLog::ReadRecord(
        FDrv.Model(), [this](const QString &command) { return FDrv.Transact(command); });
    // Logging switched off during the record's exchanges: it is not written. A failed write
    // loses that record only.
    if (FLogCancelled)
        return;
    QString error;
    if (!DataLog::Append(DataLog::FilePath(), record, &error)) {
        // Once per failure episode: the records after it mostly fail for the same reason.
        if (FLogRecordsLost++ == 0)
            emit LogMessage(error);
    } else if (FLogRecordsLost > 0) {
        const qint64 lost = std::exchange(FLogRecordsLost, 0);
        emit LogMessage(QStringLiteral("Writing again to %1\n%2")
                            .arg(QDir::toNativeSeparators(DataLog::FilePath()),
                                 lost == 1 ? QStringLiteral("1 record was lost")
                                           : QStringLiteral("%1 records were lost").arg(lost)));
    }
}
