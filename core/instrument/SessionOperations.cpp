// The worker's side of each command: what it sends, in which order, and how it checks the
// instrument did it. Runs on the worker thread only.

#include "core/AuditLog.h"
#include "core/instrument/ChannelParams.h"
#include "core/instrument/InstrumentSession.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "device/Protocol.h"

#include <QElapsedTimer>
#include <QStringList>
#include <algorithm>
#include <cmath>

using namespace std::chrono;

namespace
{

// A default-constructed outcome counts as success; DoSendLine starts from one too and clears Ok
// only on refusal.
TInstrumentSession::TOutcome Ok()
{
    return {};
}

// reason is the short machine name (such as "SwitchFailed"), and text is the sentence shown to the
// user.
TInstrumentSession::TOutcome Failed(std::string reason, std::string text)
{
    return TInstrumentSession::TOutcome::Failed(std::move(reason), std::move(text));
}

// Collects nothing: the procedure keeps its own lines, read once it has ended.
class TNoReport : public TSelfTestReport
{
public:
    void LineAppended(const QString &) override {}
    void LineChanged(int, const QString &) override {}
};

// The report's closing lines in one: what a stopped run put back and what it could not.
std::string RestoreText(const TSelfTestOutcome &o)
{
    // Summary comes first and each line that was not restored follows, joined by single spaces.
    // Summary "S" with NotRestored {"a", "b"} gives "S a b".
    QStringList parts{o.Summary};
    parts << o.NotRestored;
    return parts.join(u' ').toStdString();
}

} // namespace

// Each public command posts its Do... function to the worker and returns the future of its
// outcome. The two numbers are the operation's arguments (0 where it has none), and the last
// argument is the audit entry describing it.
std::future<TInstrumentSession::TOutcome> TInstrumentSession::Remote(const TClient &client)
{
    return Post(TOperation::Remote, 0, 0, [this] { return DoRemote(); }, {"remote", {}, client});
}
std::future<TInstrumentSession::TOutcome> TInstrumentSession::Local(const TClient &client)
{
    return Post(TOperation::Local, 0, 0, [this] { return DoLocal(); }, {"local", {}, client});
}
std::future<TInstrumentSession::TOutcome> TInstrumentSession::SwitchOn(int channel,
                                                                       const TClient &client)
{
    // channel is captured by value because the lambda runs later on the worker thread, after this
    // call has returned.
    return Post(TOperation::SwitchOn, channel, 0, [this, channel] { return DoSwitchOn(channel); },
                {"sld_on", {{"channel", channel}}, client});
}
std::future<TInstrumentSession::TOutcome> TInstrumentSession::SendLine(const std::string &line,
                                                                       const TClient &client)
{
    const QString text = QString::fromStdString(line);
    const TAuditEntry audit{"raw_line", {{"line", MaskedLine(text)}}, client};
    // A bad line never reaches the worker. It must be sendable, non-empty and at most LongestLine
    // characters long.
    if (!Commands::Sendable(text) || text.isEmpty() || text.size() > Commands::LongestLine) {
        // The refusal is audited here and handed back in a future that is already ready, so the
        // caller never waits on the worker for it.
        std::promise<TOutcome> refused;
        const TOutcome o =
            TOutcome::Failed(ReasonName(TRefusalReason::BadArgument),
                             "A command line is 1.." + std::to_string(Commands::LongestLine) +
                                 " characters without control characters.");
        Audit(audit, o);
        refused.set_value(o);
        return refused.get_future();
    }
    return Post(
        TOperation::SendLine, 0, 0, [this, text] { return DoSendLine(text); }, audit);
}
std::future<TInstrumentSession::TOutcome> TInstrumentSession::SwitchOff(int channel,
                                                                        const TClient &client)
{
    return Post(TOperation::SwitchOff, channel, 0, [this, channel] { return DoSwitchOff(channel); },
                {"sld_off", {{"channel", channel}}, client});
}
std::future<TInstrumentSession::TOutcome> TInstrumentSession::SetSwitch(int number, int on,
                                                                        const TClient &client)
{
    // Any value of on other than 1 counts as off in both the audit and the action. The raw value
    // still goes to Post.
    const QJsonObject args{
        {"number", number}, {"name", QString::fromLatin1(SwitchName(number))}, {"on", on == 1}};
    return Post(TOperation::SetSwitch, number, on,
                [this, number, on] { return DoSetSwitch(number, on == 1); },
                {"switch", args, client});
}
std::future<TInstrumentSession::TOutcome> TInstrumentSession::StoreSwitches(const TClient &client)
{
    return Post(TOperation::StoreSwitches, 0, 0, [this] { return DoStoreSwitches(); },
                {"switch_store", {}, client});
}
std::future<TInstrumentSession::TOutcome> TInstrumentSession::SelfTest(const TClient &client)
{
    return Post(TOperation::SelfTest, 0, 0, [this] { return DoSelfTest(); },
                {"selftest", {}, client});
}

std::future<TInstrumentSession::TOutcome> TInstrumentSession::CancelSwitchOn(int channel,
                                                                             const std::string &why)
{
    // This acts only when a power-on delay is running for this very channel. Any other channel, or
    // no delay at all, still gives Ok with nothing changed.
    return PostAnyLink(
        [this, channel, why] {
            if (FPowerOnAt && FWork.PendingSwitchOn == channel) {
                CancelPowerOn(why);
                Publish();
            }
            return Ok();
        },
        false);
}

TInstrumentSession::TOutcome TInstrumentSession::DoRemote()
{
    if (auto r = Refused(TOperation::Remote))
        return *r;
    // A failed exchange means the line was lost; it is not treated as a refusal.
    if (!Exchange(Commands::ToRemote(FDrv->Model().DeviceType)))
        return LostOutcome();
    // Taking control is judged from the model the reply updated: not remote, or still in service
    // mode, is a refusal, and the reply is quoted.
    if (!FDrv->Model().Remote || FDrv->Model().ServiceMode) {
        Publish();
        return Failed("RemoteRefused", "The instrument did not take computer control (it "
                                       "answered \"" +
                                           FLastReply.trimmed().toStdString() + "\").");
    }
    // As the program does once remote: the switches are read so they can be shown.
    if (!Exchange(Commands::SwitchState()))
        return LostOutcome();
    FWork.LastAction.clear();
    Publish();
    return Ok();
}

TInstrumentSession::TOutcome TInstrumentSession::DoTakeControl(TDriver &drv, const TClient &client)
{
    // If the instrument is already remote, nothing is sent and FTookControl stays as it was.
    // Otherwise the flag is set before the attempt, so it is set even when the instrument refuses.
    if (drv.Model().Remote)
        return Ok();
    FTookControl = true;
    QString reply;
    drv.Transact(Commands::ToRemote(drv.Model().DeviceType), &reply);
    // Transact's result is ignored, and the outcome depends only on whether the model now shows
    // remote control.
    const TOutcome o = drv.Model().Remote
                           ? Ok()
                           : Failed("RemoteRefused", "The instrument did not take computer "
                                                     "control (it answered \"" +
                                                         reply.trimmed().toStdString() + "\").");
    Audit({"remote", {}, client}, o);
    return o;
}

TInstrumentSession::TOutcome TInstrumentSession::DoLocal()
{
    if (auto r = Refused(TOperation::Local))
        return *r;
    // A pending delayed power-on is cancelled before control is handed back, and the cancellation
    // is audited with its reason.
    CancelPowerOn("cancelled by Local");
    if (!Exchange(Commands::ToLocal()))
        return LostOutcome();
    // The snapshot is published before the check, so it shows the instrument's state whether or
    // not Local succeeded.
    Publish();
    if (FDrv->Model().Remote)
        return Failed("LocalRefused", "The instrument stayed under computer control (it "
                                      "answered \"" +
                                          FLastReply.trimmed().toStdString() + "\").");
    return Ok();
}

TInstrumentSession::TOutcome TInstrumentSession::DoSwitchOn(int channel)
{
    // The decision rests on the instrument's state now, not on the last refresh.
    if (!Exchange(Commands::ChannelState()))
        return LostOutcome();
    CaptureModel(FDrv->Model(), FWork);
    if (auto r = Refused(TOperation::SwitchOn, channel))
        return *r;
    // With a wait of zero the SLDs go on within this call. Otherwise the channel and the deadline
    // are recorded and the outcome is marked Pending.
    const int wait = PowerOnWaitMs(FWork.AnySLDOn(), FSettings.PowerOnDelayMs);
    if (wait == 0)
        return PowerOnNow(channel);
    FWork.PendingSwitchOn = channel;
    FWork.LastAction.clear();
    // The deadline is on steady_clock, so changes to the wall clock do not move it.
    FPowerOnAt = steady_clock::now() + milliseconds(wait);
    Publish();
    TOutcome o;
    o.Pending = true;
    return o;
}

TInstrumentSession::TOutcome TInstrumentSession::PowerOnNow(int channel)
{
    using namespace Commands;
    using namespace ChannelParams;
    // The mode and channel states are read again here, because a power-on delay may have passed
    // since DoSwitchOn checked them.
    if (!Exchange(ModeQuery()) || !Exchange(ChannelState()))
        return LostOutcome();
    CaptureModel(FDrv->Model(), FWork);
    if (auto r = Refused(TOperation::SwitchOn, channel))
        return *r;
    const std::vector<int> wanted = SwitchOnWanted(FWork, channel);
    // isOn reads the driver's live model, indexed by channel number, so it sees the state after
    // each toggle rather than the FWork copy.
    const auto isOn = [&](int c) { return FDrv->Model().Channels[size_t(c)].State.SLD_ON; };
    for (const int toggle : SwitchOnToggles(channel == 0, FWork.AnySLDOn(), wanted, isOn))
        if (!Exchange(ToggleSld(toggle)))
            return LostOutcome();
    // The first values served with the SLDs on are read with them on: the currents and the
    // output power, not those of before the switch.
    if (!Exchange(Temperature()))
        return LostOutcome();
    for (const int c : wanted)
        for (const int p : {ParamITec, ParamTReal, ParamIReal, ParamIpdReal})
            if (!Exchange(Measured(c, p)))
                return LostOutcome();
    Publish();
    std::string off;
    // This lists every wanted channel still off: wanted {1, 2, 3} with 1 and 3 off gives "1, 3".
    for (const int c : wanted)
        if (!isOn(c))
            off += (off.empty() ? "" : ", ") + std::to_string(c);
    if (!off.empty())
        return Failed("SwitchFailed", "The instrument did not switch on SLD " + off + ".");
    return Ok();
}

TInstrumentSession::TOutcome TInstrumentSession::DoSwitchOff(int channel)
{
    using namespace Commands;
    using namespace ChannelParams;
    // Any pending power-on is cancelled first, so a delayed switch-on cannot follow the
    // switch-off.
    CancelPowerOn("cancelled by SwitchOff(" + std::to_string(channel) + ")");
    if (!Exchange(ChannelState()))
        return LostOutcome();
    CaptureModel(FDrv->Model(), FWork);
    if (auto r = Refused(TOperation::SwitchOff, channel))
        return *r;
    const auto isOn = [&](int c) { return FDrv->Model().Channels[size_t(c)].State.SLD_ON; };
    // The toggle is sent only when something is on, because the command toggles rather than sets.
    if (channel == 0) {
        // With any SLD on, "UC9" switches every one off.
        if (FWork.AnySLDOn() && !Exchange(ToggleSld(AllSlds)))
            return LostOutcome();
    } else if (isOn(channel) && !Exchange(ToggleSld(channel))) {
        return LostOutcome();
    }
    Publish();
    // Channel 0 checks 1..ChannelCount, and any other channel checks only itself. With
    // ChannelCount 2, channel 0 checks 1 and 2, and channel 3 checks only 3. The first channel
    // still on fails the command.
    for (int c = (channel == 0 ? 1 : channel); c <= (channel == 0 ? FWork.ChannelCount : channel);
         ++c)
        if (isOn(c))
            return Failed("SwitchFailed",
                          "The instrument did not switch off SLD " + std::to_string(c) + ".");
    return Ok();
}

TInstrumentSession::TOutcome TInstrumentSession::DoSetSwitch(int number, bool on)
{
    using namespace Commands;
    using namespace ChannelParams;
    // Both are read so that the refusal check and the comparison below see the instrument's
    // current switches.
    if (!Exchange(ChannelState()) || !Exchange(SwitchState()))
        return LostOutcome();
    CaptureModel(FDrv->Model(), FWork);
    if (auto r = Refused(TOperation::SetSwitch, number, on ? 1 : 0))
        return *r;
    // "US n" toggles: sent only when the switch differs.
    if (FWork.Switches[size_t(number - 1)] != on && !Exchange(ToggleSwitch(number)))
        return LostOutcome();
    Publish();
    if (FWork.Switches[size_t(number - 1)] != on)
        return Failed("SwitchFailed", "The instrument did not set switch " +
                                          std::to_string(number) + (on ? " on." : " off."));
    return Ok();
}

TInstrumentSession::TOutcome TInstrumentSession::DoStoreSwitches()
{
    if (!Exchange(Commands::ChannelState()))
        return LostOutcome();
    CaptureModel(FDrv->Model(), FWork);
    if (auto r = Refused(TOperation::StoreSwitches))
        return *r;
    if (!Exchange(Commands::StoreSwitches()))
        return LostOutcome();
    Publish();
    const QString reply = FLastReply.trimmed();
    // Only a reply that FitReply classes as the store command's own counts as confirmation. Any
    // other trimmed reply is quoted in the failure.
    if (Protocol::FitReply(Commands::StoreSwitches(), reply) != Protocol::TReplyFit::Own)
        return Failed("StoreFailed", "The instrument did not confirm storing the switches (it "
                                     "answered \"" +
                                         reply.toStdString() + "\").");
    return Ok();
}

TInstrumentSession::TOutcome TInstrumentSession::DoSelfTest()
{
    // On refusal the queued flag is cleared under FMutex, because another thread reads it.
    if (auto r = Refused(TOperation::SelfTest)) {
        std::lock_guard lock(FMutex);
        FSelfTestQueued = false;
        return *r;
    }
    // This only requests the run and clears the previous run's results. It returns Ok at once, and
    // RunSelfTest clears the request when it starts.
    FSelfTestRequested = true;
    FWork.SelfTestRunning = true;
    FWork.SelfTestProgress = 0;
    FWork.SelfTestReport.clear();
    FWork.SelfTestStopped = FWork.SelfTestInterrupted = false;
    FWork.SelfTestLostAt.clear();
    FWork.SelfTestNotRestored.clear();
    FWork.SelfTestSummary.clear();
    FWork.LastAction.clear();
    Publish();
    return Ok();
}

void TInstrumentSession::CancelPowerOn(const std::string &why)
{
    // Without a running deadline this does nothing. Otherwise LastAction reads, for example,
    // "SwitchOn(2) cancelled by Local.", and the pending channel goes back to -1.
    if (!FPowerOnAt)
        return;
    FWork.LastAction = "SwitchOn(" + std::to_string(FWork.PendingSwitchOn) + ") " + why + ".";
    Audit({"sld_power_on", {{"channel", FWork.PendingSwitchOn}}, {}},
          Failed("Cancelled", "The power-on delay was " + why + "."));
    FPowerOnAt.reset();
    FWork.PendingSwitchOn = -1;
}

void TInstrumentSession::SwitchAllOff()
{
    // Results are ignored. The all-off toggle is sent only while the link is still connected and
    // some SLD is on.
    if (Exchange(Commands::ChannelState()) && FDrv->Model().Connected) {
        CaptureModel(FDrv->Model(), FWork);
        if (FWork.AnySLDOn())
            Exchange(Commands::ToggleSld(Commands::AllSlds));
    }
}

void TInstrumentSession::RunSelfTest()
{
    FSelfTestRequested = false;
    TNoReport sink;
    TSelfTestProcedure proc(*FDrv, sink, FSettings.SelfTest);
    const TSelfTestTiming &t = FSettings.SelfTest;
    // Progress by time: the procedure's waits dominate, its exchanges are counted as measured.
    const int n = std::clamp(FDrv->Model().ChannelCount, 0, 4);
    // Worked example: with n = 2, exchanges = 96. Before any exchange is counted, 5 ms each is
    // assumed; with StableMs 1000 and SleepMs 500, expected = 480 + 2000 + 1500 = 3980 ms, so 1990
    // ms elapsed gives 50%.
    const int exchanges = 16 + 40 * n;
    QElapsedTimer clock;
    clock.start();
    qint64 exchangeMs = 0, counted = 0;
    auto lastPublish = steady_clock::now();
    // Init, a signal or the device's removal stop the run; the procedure puts the instrument back
    // itself, so nothing may be thrown through it.
    proc.StopRequested = [this] { return FStop.load(); };
    proc.OnExchange = [&](const QString &, const QString &, bool settlePoll) {
        // Settle polls are not counted. exchangeMs is the total elapsed time at the last counted
        // exchange, so perExchange is the average elapsed time per counted exchange.
        if (!settlePoll) {
            ++counted;
            exchangeMs = clock.elapsed();
        }
        const double perExchange = counted ? double(exchangeMs) / double(counted) : 5.0;
        const double expected =
            exchanges * perExchange + n * double(t.StableMs) + (n + 1) * double(t.SleepMs);
        const int p = int(std::lround(100.0 * double(clock.elapsed()) / std::max(1.0, expected)));
        // Progress never moves backwards and stays at or below 99 until the run finishes normally.
        FWork.SelfTestProgress = std::max(FWork.SelfTestProgress, std::clamp(p, 0, 99));
        // Publishing is limited to once every 50 ms during the run.
        if (steady_clock::now() - lastPublish >= milliseconds(50)) {
            Publish();
            lastPublish = steady_clock::now();
        }
    };
    proc.Run();
    const TSelfTestOutcome &o = proc.Outcome();
    FWork.SelfTestRunning = false;
    FWork.SelfTestReport = proc.Lines().join(u'\n').toStdString();
    FWork.SelfTestStopped = o.Stopped;
    FWork.SelfTestInterrupted = o.Interrupted;
    FWork.SelfTestLostAt = o.LostAt.toStdString();
    for (const QString &line : o.NotRestored)
        FWork.SelfTestNotRestored.push_back(line.toStdString());
    FWork.SelfTestSummary = o.Summary.toStdString();
    {
        // The queued flag is cleared before the three endings branch, so every ending clears it.
        std::lock_guard lock(FMutex);
        FSelfTestQueued = false;
    }
    // A reply that never came wins over interruption. It is audited as NoReply, the session is
    // failed with the command that went unanswered, and a switch-off is first arranged for when
    // the instrument returns, if the run left something on.
    if (!o.LostAt.isEmpty()) {
        FWork.LastAction = "Self test stopped: the instrument stopped answering at \"" +
                           o.LostAt.toStdString() + "\". " + RestoreText(o);
        Audit({"selftest_end", {}, {}}, Failed("NoReply", FWork.LastAction));
        // What the run switched on and could not switch off goes off once the instrument is
        // back, before anything else.
        if (!o.NotRestored.isEmpty())
            FLoss.SwitchOffWhenBack();
        Fail("no reply to \"" + o.LostAt.toStdString() + "\" during the self test");
        return;
    }
    if (o.Interrupted) {
        FWork.LastAction = "Self test interrupted. " + RestoreText(o);
        Audit({"selftest_end", {}, {}}, Failed("Interrupted", FWork.LastAction));
        // FStopNote keeps the interruption text as well as LastAction.
        FStopNote = FWork.LastAction;
        Publish();
        return;
    }
    // Only a run that ends normally reaches 100%.
    FWork.SelfTestProgress = 100;
    FWork.LastAction = "Self test finished; the report is in SelfTestReport.";
    Audit({"selftest_end", {}, {}}, Ok());
    Publish();
}

TInstrumentSession::TOutcome TInstrumentSession::DoSendLine(const QString &line)
{
    if (!Exchange(line))
        return LostOutcome();
    Publish(); // a mode or switch line changes what the snapshot shows
    TOutcome o;
    o.Reply = FLastReply.trimmed().toStdString();
    // An empty trimmed reply is a failure. A reply starting with '!' is a refusal that still
    // carries the reply text, and any other reply is success with the reply attached.
    if (o.Reply.empty())
        return Failed("NoReply", "The instrument did not answer \"" + line.toStdString() + "\".");
    if (o.Reply.front() == '!') {
        o.Ok = false;
        o.Reason = "LineRefused";
        o.Description = "The instrument refused the line: " + o.Reply;
    }
    return o;
}
