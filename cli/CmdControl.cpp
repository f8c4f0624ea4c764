// remote, local, sld and switch: commands that change the instrument. Each reads the state
// first and sends a toggle ("UC" n, "US" n) only where the state differs, then verifies it.

#include "cli/CliOutput.h"
#include "cli/CliSession.h"
#include "cli/CliSignals.h"
#include "cli/Subcommands.h"
#include "core/instrument/Rules.h"
#include "device/Commands.h"

#include <QDeadlineTimer>
#include <QJsonArray>

using namespace CliOut;
namespace Cmd = Commands;

namespace
{

// Writes the control mode that Open or a later exchange left in the model, as one JSON line or one
// text line. Returns false when stdout could not be written.
bool PrintControl(const TCliRequest &r, const TCliSession &s)
{
    return Out(r.Json ? JsonLine({{"control", s.Control()}})
                      : QStringLiteral("Control: %1\n").arg(s.Control()));
}

} // namespace

// Takes computer control and reports the mode. PrintControl is evaluated before ok, so the mode is
// printed even when TakeControl failed; either failure gives ExitInstrument.
int RunRemote(const TCliContext &c)
{
    TCliSession s(true); // computer control is what was asked for
    if (const int rc = s.Open(c))
        return rc;
    const bool ok = s.TakeControl();
    s.Finish();
    return PrintControl(c.Request, s) && ok ? ExitOk : ExitInstrument;
}

int RunLocal(const TCliContext &c)
{
    TCliSession s(true);
    if (const int rc = s.Open(c))
        return rc;
    // The mode is taken as Open read it, and ToLocal is sent only when the instrument was remote.
    // Success is judged from the model that exchange updated, so a refused handover shows as
    // Remote still set.
    const bool wasRemote = s.Model().Remote;
    if (wasRemote)
        s.Exchange(Cmd::ToLocal());
    const bool ok = !s.Model().Remote;
    if (!ok)
        Err(QStringLiteral("the instrument stays under computer control (%1 mode)")
                .arg(s.Control()));
    // Audited only when a handover was attempted, so a call on an already local instrument leaves
    // no record.
    if (wasRemote)
        s.Audit(QStringLiteral("local"), {}, ok);
    s.Finish();
    return PrintControl(c.Request, s) && ok ? ExitOk : ExitInstrument;
}

// ---------------------------------------------------------------------------------------------
// sld

namespace
{

// The channels a request acts on: 1 to count for all (count 4 gives 1, 2, 3, 4), otherwise only
// the requested channel, whose upper bound RunSld checks first.
QList<int> Targets(const TCliRequest &r, int count)
{
    QList<int> t;
    if (r.Channel == Cmd::AllSlds)
        for (int n = 1; n <= count; ++n)
            t << n;
    else
        t << r.Channel;
    return t;
}

// Why SLD n is not on, from the instrument's own flags, by the rule every front end uses.
QString Refusal(const TDeviceModel &d, int n)
{
    // The refusal rule works on a snapshot, so the model is captured first. When no rule fires, or
    // the reason is not listed below, the generic text is returned.
    TInstrumentSnapshot snap;
    CaptureModel(d, snap);
    const std::optional<TRefusal> r = SwitchOnRefusal(snap, n);
    if (!r)
        return QStringLiteral("the instrument refused");
    switch (r->Reason) {
    case TRefusalReason::InterlockOpen:
        return QStringLiteral("the interlock is open (output disabled)");
    case TRefusalReason::ChannelDisabled:
        return QStringLiteral("channel %1 is disabled (switch %2 is off)")
            .arg(n)
            .arg(QString::fromLatin1(SwitchName(n)));
    case TRefusalReason::TECError:
        return QStringLiteral("TEC error");
    case TRefusalReason::SLDError:
        return QStringLiteral("SLD error");
    case TRefusalReason::TemperatureNotSettled:
        return QStringLiteral("the TEC has not settled (temperature not good)");
    default:
        return QStringLiteral("the instrument refused");
    }
}

// The power-on delay, counting down on a terminal. False when a signal cut it short.
bool PowerOnDelay(int ms, const QString &what)
{
    const bool tty = StderrIsTerminal();
    // Waits in slices of at most 100 ms so the terminal countdown redraws about ten times a
    // second; 3000 ms takes some thirty slices. Off a terminal nothing is drawn, but the wait
    // still runs.
    const QDeadlineTimer end(ms);
    while (!end.hasExpired()) {
        if (tty)
            Progress(QStringLiteral("\r%1 in %2 s (Ctrl+C cancels)\x1b[K")
                         .arg(what)
                         .arg(double(end.remainingTime()) / 1000.0, 0, 'f', 1));
        if (!CliSignals::Wait(int(std::min<qint64>(end.remainingTime(), 100))))
            break;
    }
    if (tty)
        Progress(QStringLiteral("\r\x1b[K"));
    // Checked again after the loop, so a signal that landed in the last slice, or before the call,
    // still reports the delay as cut short.
    return !CliSignals::Interrupted();
}

bool PrintSlds(const TCliRequest &r, const TDeviceModel &d, const QList<int> &targets)
{
    if (r.Json) {
        QJsonArray channels;
        for (int n : targets)
            channels.append(QJsonObject{{"channel", n}, {"sld_on", d.Channels[n].State.SLD_ON}});
        return Out(JsonLine({{"interlock_open", d.DisabledByInterlock}, {"channels", channels}}));
    }
    QString text;
    for (int n : targets)
        text += QStringLiteral("SLD%1 %2\n").arg(n).arg(d.Channels[n].State.SLD_ON ? "on" : "off");
    return Out(text);
}

// Brings the targets to the wanted state with as few toggles as the state allows.
void Switch(TCliSession &s, const QList<int> &targets, bool on, bool all)
{
    // d refers into the session's model, so the states read here are whatever the last
    // ChannelState reply left.
    const TDeviceModel &d = s.Model();
    if (on) {
        const auto isOn = [&](int n) { return d.Channels[size_t(n)].State.SLD_ON; };
        // SwitchOnToggles chooses the channels to toggle from the all flag, whether any SLD is
        // already on, and each target's state. Each channel it returns gets one toggle command.
        for (const int toggle : SwitchOnToggles(
                 all, d.AnySldOn(), std::vector<int>(targets.begin(), targets.end()), isOn))
            s.Exchange(Cmd::ToggleSld(toggle));
        return;
    }
    // "UC9" switches every SLD off when any is on.
    if (all) {
        // RunSld calls Switch only when some target is not yet off, so here at least one SLD is on
        // and the single all-SLDs toggle turns them off rather than on.
        s.Exchange(Cmd::ToggleSld(Cmd::AllSlds));
        return;
    }
    // A toggle on an SLD that is already off would switch it on, so only those that are on are
    // toggled.
    for (int n : targets)
        if (d.Channels[n].State.SLD_ON)
            s.Exchange(Cmd::ToggleSld(n));
}

} // namespace

int RunSld(const TCliContext &c)
{
    const TCliRequest &r = c.Request;
    TCliSession s(r.StayRemote);
    if (const int rc = s.Open(c))
        return rc;
    const TDeviceModel &d = s.Model();
    // Example: on a two-channel instrument, "sld 3" fails here with "SLD 1-2" in the message and
    // ExitUsage, after Finish.
    if (r.Channel != Cmd::AllSlds && r.Channel > s.ChannelCount()) {
        Err(QStringLiteral("SLD %1 is out of range: this %2 has SLD 1-%3, or all")
                .arg(r.Channel)
                .arg(d.DeviceType)
                .arg(s.ChannelCount()));
        s.Finish();
        return ExitUsage;
    }
    const QList<int> targets = Targets(r, s.ChannelCount());
    // Reads the model through d at each call, so it reflects the latest ChannelState reply. It is
    // true when every target already matches the request.
    const auto done = [&] {
        for (int n : targets)
            if (d.Channels[n].State.SLD_ON != r.On)
                return false;
        return true;
    };
    // done() needs fresh states, so they are read before anything is decided. With no reply the
    // command ends without touching the instrument.
    if (!s.Require(Cmd::ChannelState())) {
        s.Finish();
        return ExitInstrument;
    }
    int rc = ExitOk;
    // When every target already matches, nothing is sent and no control is taken, but the request
    // is still audited below.
    if (!done()) {
        // Control is taken before any delay. Only switching on waits: PowerOnWaitMs gets whether
        // any SLD is already on and the delay from the request, falling back to the settings file;
        // switching off gives 0.
        if (!s.TakeControl()) {
            rc = ExitInstrument;
        } else if (const int wait = r.On
                                        ? PowerOnWaitMs(s.Model().AnySldOn(),
                                                        r.DelayMs.value_or(c.Settings.PowerOnDelay))
                                        : 0;
                   wait > 0) {
            // The power-on delay first, as the program waits it.
            const QString what = r.Channel == Cmd::AllSlds
                                     ? QStringLiteral("All SLDs on")
                                     : QStringLiteral("SLD%1 on").arg(r.Channel);
            // A signal during the delay leaves rc failed, and every later step checks rc, so no
            // toggle is sent.
            if (!PowerOnDelay(wait, what)) {
                Err(QStringLiteral("interrupted: nothing was switched"));
                rc = ExitInstrument;
            }
        }
        // The state may have changed meanwhile (front panel): read it again before toggling,
        // and once more to verify.
        if (rc == ExitOk && !s.Require(Cmd::ChannelState()))
            rc = ExitInstrument;
        // Toggles are worked out from the re-read state, then the state is read once more for the
        // checks below.
        if (rc == ExitOk && !done()) {
            Switch(s, targets, r.On, r.Channel == Cmd::AllSlds);
            if (!s.Require(Cmd::ChannelState()))
                rc = ExitInstrument;
        }
        // Prints one message per target still off, with the reason from Refusal, or still on.
        if (rc == ExitOk && !done()) {
            for (int n : targets)
                if (d.Channels[n].State.SLD_ON != r.On)
                    Err(r.On ? QStringLiteral("SLD%1 stays off: %2").arg(n).arg(Refusal(d, n))
                             : QStringLiteral("SLD%1 stays on").arg(n));
        }
        // Turns any remaining mismatch into a failure, including the paths above where no toggle
        // was attempted.
        if (!done())
            rc = ExitInstrument;
    }
    // Every run is audited, with channel 0 standing for all SLDs. It counts as a success only when
    // rc stayed ExitOk.
    s.Audit(r.On ? QStringLiteral("sld_on") : QStringLiteral("sld_off"),
            {{QStringLiteral("channel"), r.Channel == Cmd::AllSlds ? 0 : r.Channel}}, rc == ExitOk);
    if (!s.Finish())
        rc = ExitInstrument;
    // The targets are printed from the model even after a failure, showing the last state read.
    if (!PrintSlds(r, d, targets))
        rc = ExitInstrument;
    return rc;
}

// ---------------------------------------------------------------------------------------------
// switch

namespace
{

// Prints the switch table as JSON or text rows. With stored set, it adds a "stored" flag or a
// heading line for RunSwitchStore.
bool PrintSwitches(const TCliRequest &r, const TDeviceModel &d, bool stored)
{
    if (r.Json) {
        QJsonObject o{{"switches", SwitchesJson(d)}};
        if (stored)
            o.insert(QStringLiteral("stored"), true);
        return Out(JsonLine(o));
    }
    QList<QStringList> rows;
    for (const TSwitch &sw : Switches(d))
        rows << QStringList{sw.Name, sw.On ? QStringLiteral("on") : QStringLiteral("off")};
    return Out((stored ? QStringLiteral("Switches stored\n") : QString()) + Table(rows));
}

// The program offers its switch list only while no SLD is on.
bool SwitchesFree(TCliSession &s)
{
    // Reads the SLD states first. A lost reply, or any SLD on, leaves the switches untouched; an
    // SLD that is on also gets a message.
    if (!s.Require(Cmd::ChannelState()))
        return false;
    if (!s.Model().AnySldOn())
        return true;
    Err(QStringLiteral("the switches cannot be changed while an SLD is on; switch the SLDs off "
                       "first"));
    return false;
}

} // namespace

int RunSwitch(const TCliContext &c)
{
    const TCliRequest &r = c.Request;
    TCliSession s(r.StayRemote);
    if (const int rc = s.Open(c))
        return rc;
    const TDeviceModel &d = s.Model();
    // Only switches 1-4 are checked against the channel count. Example: switch 3 on a two-channel
    // instrument lists the valid names from SwitchNames(2) and returns ExitUsage.
    if (r.SwitchNumber <= 4 && r.SwitchNumber > s.ChannelCount()) {
        Err(QStringLiteral("this %1 has no switch %2 \"%3\": one of %4, or their numbers")
                .arg(d.DeviceType)
                .arg(r.SwitchNumber)
                .arg(QString::fromLatin1(SwitchName(r.SwitchNumber)))
                .arg(SwitchNames(s.ChannelCount()).join(QStringLiteral(", "))));
        s.Finish();
        return ExitUsage;
    }
    int rc = ExitOk;
    bool known = false;
    // known is set only when the switch state was read, since the || stops at a failed
    // SwitchesFree. It later decides whether there is a table to print.
    if (!SwitchesFree(s) || !(known = s.Require(Cmd::SwitchState()))) {
        rc = ExitInstrument;
    } else if (SwitchIsOn(d.SwitchesState, r.SwitchNumber) != r.On) {
        if (!s.TakeControl())
            rc = ExitInstrument;
        else if (s.Require(Cmd::ToggleSwitch(r.SwitchNumber)) &&
                 SwitchIsOn(d.SwitchesState, r.SwitchNumber) != r.On) {
            // The toggle was answered but the re-read state still differs, which means the
            // instrument refused it.
            Err(QStringLiteral("%1 stays %2: the instrument refused")
                    .arg(QString::fromLatin1(SwitchName(r.SwitchNumber)), r.On ? "off" : "on"));
            rc = ExitInstrument;
        } else if (SwitchIsOn(d.SwitchesState, r.SwitchNumber) != r.On) {
            rc = ExitInstrument;
        }
    }
    // Audited whether or not anything was toggled, with the switch number, its name and the
    // requested state.
    s.Audit(QStringLiteral("switch"),
            {{QStringLiteral("number"), r.SwitchNumber},
             {QStringLiteral("name"), QString::fromLatin1(SwitchName(r.SwitchNumber))},
             {QStringLiteral("on"), r.On}},
            rc == ExitOk);
    if (!s.Finish())
        rc = ExitInstrument;
    if (known && !PrintSwitches(r, d, false))
        rc = ExitInstrument;
    return rc;
}

int RunSwitchStore(const TCliContext &c)
{
    const TCliRequest &r = c.Request;
    TCliSession s(r.StayRemote);
    if (const int rc = s.Open(c))
        return rc;
    int rc = ExitOk;
    // Each step runs only when the one before succeeded: no SLD on, control taken, then the store
    // command answered.
    if (!SwitchesFree(s) || !s.TakeControl() || !s.Require(Cmd::StoreSwitches()))
        rc = ExitInstrument;
    s.Audit(QStringLiteral("switch_store"), {}, rc == ExitOk);
    if (!s.Finish())
        rc = ExitInstrument;
    // The stored table is printed only after a fully successful store.
    if (rc == ExitOk && !PrintSwitches(r, s.Model(), true))
        rc = ExitInstrument;
    return rc;
}
