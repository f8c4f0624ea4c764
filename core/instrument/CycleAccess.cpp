/*
 * Serves the window cycle as a shared instrument: Follow rebuilds the snapshot from the cycle's
 * view on every Changed signal and after every step, then calls the WhenPublished callbacks. Most
 * operations are first checked against the current snapshot and refused at once, and otherwise go
 * through Step, which the cycle runs with the driver at its next free tick. Jobs not yet run stay
 * in FJobs under FMutex, so a lost line or the destructor can answer them. TJob's Done flag makes
 * sure each promise is answered only once.
 */
#include "core/instrument/CycleAccess.h"

#include "core/instrument/WindowCycle.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "device/SldChannel.h"

#include <QDateTime>

using TOutcome = TSessionOutcome;

// A promise that two threads may race to answer: the cycle when the job runs, or Follow or the
// destructor when the job is dropped. The exchange on Done lets only the first caller set the
// value, because a second set_value would throw.
struct TCycleAccess::TJob {
    std::promise<TOutcome> Promise;
    std::atomic<bool> Done{false};
    void Answer(TOutcome o)
    {
        if (!Done.exchange(true))
            Promise.set_value(std::move(o));
    }
};

namespace
{

// Given before queuing when the snapshot's link is not connected, and to jobs dropped when the
// line goes.
TOutcome NotConnected()
{
    return TOutcome::Refused(
        {TRefusalReason::NotConnected, "The program is not connected to the instrument."});
}

} // namespace

// FSnap starts as an empty snapshot so Snapshot never returns null. FContext is the receiver, so
// disconnecting from it removes only this object's connection.
TCycleAccess::TCycleAccess(TWindowCycle &cycle, TDriver &drv, int powerOnDelayMs, QString auditPath,
                           const TCycleView &view)
    : FCycle(cycle), FDrv(drv), FPowerOnDelayMs(powerOnDelayMs), FAuditPath(std::move(auditPath)),
      FSnap(std::make_shared<const TInstrumentSnapshot>())
{
    // Direct: the snapshot is made on the cycle's thread as the view is.
    QObject::connect(
        &FCycle, &TWindowCycle::Changed, &FContext,
        [this](const TCycleView &view) { Follow(view); }, Qt::DirectConnection);
    // The first real snapshot comes from the view passed in, without waiting for the cycle's next
    // Changed.
    Follow(view);
}

TCycleAccess::~TCycleAccess()
{
    // Disconnected first so no Follow can start on this object while it is being destroyed.
    QObject::disconnect(&FCycle, nullptr, &FContext, nullptr);
    // What the cycle's thread is doing with this object ends before it goes.
    FCycle.Call([] {});
    std::lock_guard lock(FMutex);
    // Jobs still waiting are refused with Stopping so their futures do not hang. Answer does
    // nothing for a job already answered.
    for (const auto &job : FJobs)
        job->Answer(TOutcome::Refused({TRefusalReason::Stopping, "The program is closing."}));
}

// Runs on the cycle's thread, from Changed or after a step. It builds a new snapshot rather than
// changing the shared one, which readers may still hold.
void TCycleAccess::Follow(const TCycleView &view)
{
    auto snap = std::make_shared<TInstrumentSnapshot>();
    const TDeviceModel &m = *view.Model;
    CaptureModel(m, *snap);
    snap->Port = m.CommPort.toStdString();
    snap->Link = m.Connected ? TLinkState::Connected : TLinkState::Failed;
    snap->Waiting = view.Waiting;
    // Empty while connected. While the cycle waits to reconnect it is the wait reason, and
    // otherwise the driver's link-failure reason.
    snap->FaultReason = m.Connected    ? std::string()
                        : view.Waiting ? view.WaitReason.toStdString()
                                       : m.LinkFailure.Reason.toStdString();
    // A view marked Lent came from whoever had the driver while the cycle rested, so the snapshot
    // reports no data.
    snap->HasData = m.Connected && !view.Lent;
    snap->SampleTime = std::chrono::system_clock::now();
    // The AllSlds tag maps to 0, the same "all channels" that SwitchOn takes as channel 0. A
    // positive channel is kept, and anything else means none, -1. Example: PendingSld 3 gives 3,
    // and 0 gives -1.
    snap->PendingSwitchOn = view.PendingSld == Commands::AllSlds ? 0
                            : view.PendingSld > 0                ? view.PendingSld
                                                                 : -1;
    std::list<std::shared_ptr<TJob>> lost;
    {
        std::lock_guard lock(FMutex);
        // The sequence is bumped under the same lock that swaps FSnap, so a snapshot's number
        // always matches its place in the order.
        snap->Sequence = ++FSequence;
        FSnap = snap;
        // On loss every waiting job is taken out under the lock and answered after it is released.
        if (!m.Connected)
            lost.swap(FJobs);
    }
    // Steps waiting for a line that went are answered now: the cycle runs nothing while it is
    // not connected.
    for (const auto &job : lost)
        job->Answer(NotConnected());
    FCallbacks.Call();
}

TInstrumentAccess::TSnapshotPtr TCycleAccess::Snapshot() const
{
    std::lock_guard lock(FMutex);
    return FSnap;
}

// A future that is already ready, for results known without the cycle.
std::future<TOutcome> TCycleAccess::Answered(TOutcome o)
{
    std::promise<TOutcome> p;
    p.set_value(std::move(o));
    return p.get_future();
}

// The job goes into FJobs before it is posted. That way, a loss between posting and running still
// answers it NotConnected through Follow.
std::future<TOutcome> TCycleAccess::Step(TDriverJob job, QString operation, QJsonObject args,
                                         TClient client)
{
    if (Snapshot()->Link != TLinkState::Connected)
        return Answered(NotConnected());
    auto j = std::make_shared<TJob>();
    std::future<TOutcome> f = j->Promise.get_future();
    {
        std::lock_guard lock(FMutex);
        FJobs.push_back(j);
    }
    FCycle.Post([this, j, job = std::move(job), operation, args, client] {
        FCycle.RunWhenFree([this, j, job, operation, args, client] {
            {
                std::lock_guard lock(FMutex);
                // Removed before running so that the Follow inside this job, if the line has gone,
                // does not answer it NotConnected in place of its real outcome.
                FJobs.remove(j);
            }
            // Already answered by a loss or by the destructor, so the driver is left untouched.
            if (j->Done)
                return;
            TOutcome o = job(FDrv);
            o.Model = std::make_shared<const TDeviceModel>(FDrv.Model());
            // The client's next request is judged by what this step read.
            Follow(FCycle.View());
            // Run passes no operation, so its steps are never audited.
            if (!operation.isEmpty())
                Audit(operation, args, o, client);
            j->Answer(std::move(o));
        });
        FCycle.PostTick();
    });
    return f;
}

// Not checked against the rules and not audited, but still refused when the snapshot is not
// connected.
std::future<TOutcome> TCycleAccess::Run(TDriverJob job)
{
    return Step(std::move(job));
}

std::future<TOutcome> TCycleAccess::Remote(const TClient &client)
{
    if (auto r = CheckAllowed(*Snapshot(), false, TOperation::Remote))
        return Answered(TOutcome::Refused(*r));
    return Step(
        [](TDriver &drv) {
            drv.Transact(Commands::ToRemote(drv.Model().DeviceType));
            // As the window once remote: the states and switches are read so they can be shown.
            if (drv.Model().Remote) {
                drv.Transact(Commands::ChannelState());
                drv.Transact(Commands::SwitchState());
            }
            // Success is judged by the model's Remote flag after the exchanges, not by whether
            // Transact decoded a reply.
            return drv.Model().Remote
                       ? TOutcome{}
                       : TOutcome::Failed("RemoteRefused", "The instrument did not take computer "
                                                           "control.");
        },
        QStringLiteral("remote"), {}, client);
}

std::future<TOutcome> TCycleAccess::TakeControl(const TClient &client)
{
    // Already remote: done at once, with nothing sent and no audit entry.
    if (Snapshot()->Remote)
        return Answered({});
    return Remote(client);
}

std::future<TOutcome> TCycleAccess::Local(const TClient &client)
{
    if (auto r = CheckAllowed(*Snapshot(), false, TOperation::Local))
        return Answered(TOutcome::Refused(*r));
    // Local ends a power-on delay, whoever started it, as the window's own Local does.
    FCycle.Post([this] { FCycle.CancelSldToggle(); });
    return Step(
        [](TDriver &drv) {
            drv.Transact(Commands::ToLocal());
            return !drv.Model().Remote
                       ? TOutcome{}
                       : TOutcome::Failed("LocalRefused", "The instrument stayed under computer "
                                                          "control.");
        },
        QStringLiteral("local"), {}, client);
}

// Checked twice: here against the published snapshot, and in the step against states just read.
std::future<TOutcome> TCycleAccess::SwitchOn(int channel, const TClient &client)
{
    if (auto r = CheckAllowed(*Snapshot(), false, TOperation::SwitchOn, channel))
        return Answered(TOutcome::Refused(*r));
    // On the cycle's thread at a free tick: the decision rests on the states read now.
    return Step(
        [this, channel](TDriver &drv) {
            if (!drv.Transact(Commands::ChannelState()))
                return TOutcome::Failed("NotAnswering", "The instrument did not answer.");
            // A copy of the current snapshot updated with the model just read, so CheckAllowed
            // judges fresh channel states.
            TInstrumentSnapshot now = *Snapshot();
            CaptureModel(drv.Model(), now);
            if (auto r = CheckAllowed(now, false, TOperation::SwitchOn, channel))
                return TOutcome::Refused(*r);
            // The cycle sends the line once the delay has passed, and the window shows it
            // pending meanwhile.
            if (const int wait = PowerOnWaitMs(now.AnySLDOn(), FPowerOnDelayMs); wait > 0) {
                FCycle.ScheduleSldToggle(channel == 0 ? Commands::AllSlds : channel,
                                         QDateTime::currentDateTime().addMSecs(wait));
                TOutcome o;
                o.Pending = true;
                return o;
            }
            const auto isOn = [&](int c) { return drv.Model().Channels[size_t(c)].State.SLD_ON; };
            // The states are read again after the toggles. The first wanted channel still off
            // fails the step and is named in the message.
            const std::vector<int> wanted = SwitchOnWanted(now, channel);
            for (const int toggle :
                 SwitchOnToggles(channel == 0, drv.Model().AnySldOn(), wanted, isOn))
                drv.Transact(Commands::ToggleSld(toggle));
            drv.Transact(Commands::ChannelState());
            for (const int c : wanted)
                if (!isOn(c))
                    return TOutcome::Failed("SwitchFailed",
                                            "The instrument did not switch on SLD " +
                                                std::to_string(c) + ".");
            return TOutcome{};
        },
        QStringLiteral("sld_on"), {{"channel", channel}}, client);
}

// Cancels only when the cycle's pending tag matches this channel's. It answers done whether or not
// anything was pending, and the reason is not used.
std::future<TOutcome> TCycleAccess::CancelSwitchOn(int channel, const std::string &)
{
    const int tag = channel == 0 ? Commands::AllSlds : channel;
    FCycle.Post([this, tag] {
        if (FCycle.PendingSld() == tag) {
            FCycle.CancelSldToggle();
            FCycle.Publish();
        }
    });
    return Answered({});
}

std::future<TOutcome> TCycleAccess::SwitchOff(int channel, const TClient &client)
{
    if (auto r = CheckAllowed(*Snapshot(), false, TOperation::SwitchOff, channel))
        return Answered(TOutcome::Refused(*r));
    // Any pending switch-on for the same tag is dropped first, so it cannot fire after the SLD was
    // switched off.
    CancelSwitchOn(channel, {});
    return Step(
        [channel](TDriver &drv) {
            const auto on = [&] {
                return channel == 0 ? drv.Model().AnySldOn()
                                    : drv.Model().Channels[size_t(channel)].State.SLD_ON;
            };
            if (!drv.Transact(Commands::ChannelState()))
                return TOutcome::Failed("NotAnswering", "The instrument did not answer.");
            // Toggled only when on, because ToggleSld flips the state and would switch an off SLD
            // on. For channel 0 the AllSlds toggle is sent when any SLD is on.
            if (on())
                drv.Transact(Commands::ToggleSld(channel == 0 ? Commands::AllSlds : channel));
            drv.Transact(Commands::ChannelState());
            return on() ? TOutcome::Failed("StillOn", "The SLD is still on.") : TOutcome{};
        },
        QStringLiteral("sld_off"), {{"channel", channel}}, client);
}

// on equal to 1 means on, and any other value means off. Example: switch on and on 0 means the
// states differ, so one toggle is sent and then checked against the model.
std::future<TOutcome> TCycleAccess::SetSwitch(int number, int on, const TClient &client)
{
    if (auto r = CheckAllowed(*Snapshot(), false, TOperation::SetSwitch, number, on))
        return Answered(TOutcome::Refused(*r));
    return Step(
        [number, on](TDriver &drv) {
            if (!drv.Transact(Commands::SwitchState()))
                return TOutcome::Failed("NotAnswering", "The instrument did not answer.");
            if (SwitchIsOn(drv.Model().SwitchesState, number) != (on == 1))
                drv.Transact(Commands::ToggleSwitch(number));
            return SwitchIsOn(drv.Model().SwitchesState, number) == (on == 1)
                       ? TOutcome{}
                       : TOutcome::Failed("SwitchUnchanged", "The switch did not change.");
        },
        QStringLiteral("switch"),
        {{"number", number}, {"name", QString::fromLatin1(SwitchName(number))}, {"on", on == 1}},
        client);
}

std::future<TOutcome> TCycleAccess::StoreSwitches(const TClient &client)
{
    if (auto r = CheckAllowed(*Snapshot(), false, TOperation::StoreSwitches))
        return Answered(TOutcome::Refused(*r));
    return Step(
        [](TDriver &drv) {
            // Stored only if the command was decoded and the model reports the EEPROM
            // configuration stored.
            return drv.Transact(Commands::StoreSwitches()) && drv.Model().EEPROMconfigurationStored
                       ? TOutcome{}
                       : TOutcome::Failed("StoreFailed", "The switches were not stored.");
        },
        QStringLiteral("switch_store"), {}, client);
}

// Refused for every client and never queued, so nothing reaches the instrument and nothing is
// audited.
std::future<TOutcome> TCycleAccess::SelfTest(const TClient &)
{
    // It needs the operator at the instrument (the cable off, the lid on): the window asks.
    return Answered(TOutcome::Failed("NotOffered", "The program runs the self test from its "
                                                   "window only."));
}

// Every client change made through the cycle is recorded as front end "window", at the path given
// to the constructor.
void TCycleAccess::Audit(const QString &operation, const QJsonObject &arguments,
                         const TOutcome &outcome, const TClient &client) const
{
    AppendAudit(FAuditPath, QStringLiteral("window"), operation, arguments, outcome, client);
}
