/*
 * Runs a self test on an instrument through TDriver and writes each finding as a report line. Run
 * identifies the instrument and asks for USB control if it was local; Steps then reads the
 * starting switches and channel states, fills column blocks of set, factory and measured values,
 * waits for each channel's temperature to settle, measures each SLD and then all together, and
 * puts the switches and control mode back. Every exchange goes through Send and Exchange, and the
 * values used are read from the driver's model afterwards. A stop request, or a lost reply once
 * FJudged is set, throws; Run catches either, and RestoreAfterStop undoes only what FHaveSwitches,
 * FStartSwitches and FAskedRemote show was changed.
 */
#include "core/SelfTestProcedure.h"

#include "device/Commands.h"
#include "device/Driver.h"
#include "device/LocalTime.h"
#include "device/Protocol.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QThread>
#include <algorithm>

namespace
{

// Rows of the column blocks.
constexpr int ParametersRows = 11;
// Each count is the number of rows BeginBlock appends after a block's separator line.
constexpr int FactoryRows = 10;
constexpr int RealDataRows = 9;
constexpr int SldRows = 11;

QString Num(qint64 v)
{
    return QString::number(v);
}

// "%.1f" with the locale's decimal separator and no digit grouping.
QString OneDecimal(double v)
{
    // A default-constructed QLocale follows the application's default locale, so 12.34 prints as
    // "12.3" or "12,3".
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    return loc.toString(v, 'f', 1);
}

// The instrument stopped answering: the run ends at that command.
struct TNoAnswer {
    QString Command;
};

// Unwinds a stopped run from wherever it is to its restoring end.
struct TStop {
};

QString OutputPowerText(float mw)
{
    return QStringLiteral("Output power ") + OneDecimal(double(mw)) + QStringLiteral(" mW");
}

QString NoReply(const QString &command)
{
    return QStringLiteral("no reply to \"") + command + u'"';
}

// "a", "a and b", "a, b and c".
QString JoinAnd(const QStringList &items)
{
    // An empty list gives an empty string through value(0), and a single item is returned as it
    // is.
    if (items.size() < 2)
        return items.value(0);
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           items.constLast();
}

} // namespace

QString OperatingTimeText(qint64 seconds)
{
    // No zero padding: 3725 seconds gives "TIME = 1:2:5".
    return QStringLiteral("TIME = ") + Num(seconds / 3600) + u':' + Num(seconds % 3600 / 60) +
           u':' + Num(seconds % 60);
}

TSelfTestProcedure::TSelfTestProcedure(TDriver &drv, TSelfTestReport &report,
                                       TSelfTestTiming timing)
    : FDrv(drv), FReport(report), FTiming(timing)
{
}

void TSelfTestProcedure::CheckStop() const
{
    // While restoring this never throws, so the restoring exchanges cannot be cut short by a
    // second stop; an unset StopRequested counts as no request.
    if (!FRestoring && StopRequested && StopRequested())
        throw TStop{};
}

bool TSelfTestProcedure::Exchange(const QString &command, bool settlePoll, bool fullBound)
{
    // Query and ParseString together are one whole exchange: the procedure yields to the event
    // loop only between them (Wait), never with a command on the line.
    const QString reply = fullBound ? FDrv.QueryFullBound(command) : FDrv.Query(command);
    // Read before ParseString. OnExchange sees every exchange, answered or not, and a true result
    // needs both a reply and a successful decode.
    const bool answered = FDrv.Answered();
    const bool decoded = FDrv.ParseString(reply);
    if (OnExchange)
        OnExchange(command, reply, settlePoll);
    return answered && decoded;
}

void TSelfTestProcedure::Send(const QString &command, bool settlePoll)
{
    CheckStop();
    // Before FJudged is set (the identify and USB-control exchanges), a failed exchange is ignored
    // and the run goes on with whatever the model holds.
    if (!Exchange(command, settlePoll, false) && FJudged)
        throw TNoAnswer{command};
}

bool TSelfTestProcedure::SendRestoring(const QString &command)
{
    // After a lost reply the driver shortens its waits; handing back deserves the full ones.
    return Exchange(command, false, true);
}

void TSelfTestProcedure::SendUnjudged(const QString &command)
{
    const bool judged = FJudged;
    // Cleared for this one exchange only, so its failure cannot throw TNoAnswer; a stop request
    // can still throw TStop from Send.
    FJudged = false;
    Send(command);
    FJudged = judged;
}

void TSelfTestProcedure::Append(const QString &line)
{
    FLines << line;
    // FLines and the sink stay in step, so the index LineChanged receives is the same index into
    // Lines().
    FReport.LineAppended(line);
}

int TSelfTestProcedure::BeginBlock(int rows)
{
    Append(QString());
    // Taken after the separator: with 5 lines already written, the separator lands at index 5 and
    // the block's rows start at 6.
    const int row0 = int(FLines.size());
    for (int r = 0; r < rows; ++r)
        Append(QString());
    return row0;
}

void TSelfTestProcedure::AddCell(int row0, int row, const QString &text)
{
    QString &line = FLines[row0 + row];
    // Each cell ends with a tab, so a module's column lines up only if every earlier module wrote
    // a cell in that row.
    line += text + u'\t';
    FReport.LineChanged(row0 + row, line);
}

QString TSelfTestProcedure::ParamLine(int n, int i, bool set, bool factory) const
{
    const TSLDChannel &ch = FDrv.Model().Channels[n];
    const TChannelParameter &p = set ? ch.SetParams[i] : ch.Params[i];
    return p.Name + QStringLiteral(" = ") + FDrv.Model().FormatParamStr(n, i, set, factory) +
           p.Unit;
}

void TSelfTestProcedure::Wait(int ms)
{
    // In short steps, so that a stop asked for meanwhile is seen soon.
    QElapsedTimer t;
    t.start();
    // Sleeps at most 5 ms per step, so a stop is noticed within about that time; with ms at 0 or
    // below, no stop is checked at all.
    for (qint64 left = ms; left > 0; left = ms - t.elapsed()) {
        CheckStop();
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, 5)));
    }
}

void TSelfTestProcedure::Run()
{
    // Reset on every call, so the same object can run again.
    FLines.clear();
    FOutcome = {};
    FJudged = FRestoring = FAskedRemote = FHaveSwitches = false;
    try {
        Append(DateTimeText(QDateTime::currentDateTime()));

        Send(Commands::Identify());
        Append(FDrv.Model().DeviceType + QStringLiteral(" #") + FDrv.Model().Serial +
               QStringLiteral(" v. ") + FDrv.Model().Version);

        // Read after Identify's reply, so it is the instrument's state before this run changed
        // anything.
        const bool wasRemote = FDrv.Model().Remote;
        if (!wasRemote) {
            Send(Commands::ToUsbControl());
            FAskedRemote = true;
        }
        // Checked again after the request. If the instrument is still local, the run ends here
        // without an exception, so Outcome().Stopped stays false and nothing is restored.
        if (!FDrv.Model().Remote) {
            Append(QString());
            Append(QStringLiteral("USB mode failed"));
            return;
        }
        // From here on, a missing or undecodable reply throws TNoAnswer.
        FJudged = true;
        Steps(wasRemote);
    } catch (const TNoAnswer &e) {
        // Set before restoring, since RestoreAfterStop chooses its message by whether LostAt is
        // empty.
        FOutcome.LostAt = e.Command;
        RestoreAfterStop();
    } catch (const TStop &) {
        FOutcome.Interrupted = true;
        RestoreAfterStop();
    }
    FJudged = false;
}

void TSelfTestProcedure::RestoreAfterStop()
{
    FOutcome.Stopped = true;
    // FRestoring keeps CheckStop from throwing again, and a false FJudged keeps Send from throwing
    // TNoAnswer while the instrument is put back.
    FRestoring = true;
    FJudged = false;
    Append(QString());
    Append(FOutcome.LostAt.isEmpty() ? QStringLiteral("Self test interrupted")
                                     : QStringLiteral("The instrument stopped answering at \"") +
                                           FOutcome.LostAt + QStringLiteral("\"."));
    // Nothing is changed before the starting switches are known, but for the control mode.
    bool sldsOff = false;
    QStringList restored;
    QString why;
    // FHaveSwitches is set only once the starting switch copy exists. The switches are tried even
    // when switching off the SLDs failed.
    if (FHaveSwitches) {
        sldsOff = RestoreSlds(why);
        if (!sldsOff)
            FOutcome.NotRestored << QStringLiteral("SLDs could not be switched off: ") + why + u'.';
        if (RestoreSwitchesAfterStop(why))
            restored << QStringLiteral("channel switches");
        else
            FOutcome.NotRestored << QStringLiteral("Channel switches could not be restored: ") +
                                        why + u'.';
    }
    if (FAskedRemote) {
        if (RestoreMode(why))
            restored << QStringLiteral("control mode");
        else
            FOutcome.NotRestored << QStringLiteral("Control mode could not be restored: ") + why +
                                        u'.';
    } else if (FHaveSwitches) {
        restored << QStringLiteral("control mode"); // never changed
    }

    QString summary = QStringLiteral("Self test stopped.");
    // Example: with both flags set and every step succeeding, the summary is "Self test stopped.
    // SLDs off, channel switches and control mode restored."; if no step succeeded, it stays "Self
    // test stopped.".
    if (!FHaveSwitches && !FAskedRemote) {
        summary = QStringLiteral("Self test stopped before it changed anything on the instrument.");
    } else {
        QStringList parts;
        if (sldsOff)
            parts << QStringLiteral("SLDs off");
        if (!restored.isEmpty())
            parts << JoinAnd(restored) + QStringLiteral(" restored");
        QString done = parts.join(QStringLiteral(", "));
        if (!done.isEmpty()) {
            done[0] = done[0].toUpper();
            summary += u' ' + done + u'.';
        }
    }
    FOutcome.Summary = summary;
    Append(summary);
    for (const QString &line : std::as_const(FOutcome.NotRestored))
        Append(line);
}

bool TSelfTestProcedure::RestoreSlds(QString &why)
{
    // "UC9" toggles: with every SLD off it would switch them all on. It goes out only when a
    // state read now shows one on, and never twice.
    const QString query = Commands::ChannelState();
    // Without a fresh state read nothing is known, so no toggle is risked.
    if (!SendRestoring(query)) {
        why = NoReply(query);
        return false;
    }
    if (!FDrv.Model().AnySldOn())
        return true;
    const QString off = Commands::ToggleSld(Commands::AllSlds);
    // The toggle's own result is kept only to name the right command if the checking read then
    // fails.
    const bool offAnswered = SendRestoring(off);
    if (!SendRestoring(query)) {
        why = NoReply(offAnswered ? query : off);
        return false;
    }
    QStringList on;
    // Example: channels 1 and 3 still reading SLD_ON give why = "SLD 1 and 3 still on".
    for (int n = 1; n <= std::clamp(FDrv.Model().ChannelCount, 0, 4); ++n)
        if (FDrv.Model().Channels[n].State.SLD_ON)
            on << Num(n);
    if (on.isEmpty())
        return true;
    why = QStringLiteral("SLD ") + JoinAnd(on) + QStringLiteral(" still on");
    return false;
}

bool TSelfTestProcedure::RestoreSwitchesAfterStop(QString &why)
{
    // "US" k toggles too: only a switch that differs now from the copy taken at the start.
    const QString query = Commands::SwitchState();
    if (!SendRestoring(query)) {
        why = NoReply(query);
        return false;
    }
    QStringList failed;
    // All four switches are checked whatever the channel count, and a failed toggle does not stop
    // the rest; success means every differing switch ended as it started.
    for (int k = 1; k <= 4; ++k) {
        if (SwitchIsOn(FDrv.Model().SwitchesState, k) == SwitchIsOn(FStartSwitches, k))
            continue;
        const QString toggle = Commands::ToggleSwitch(k);
        if (!SendRestoring(toggle))
            failed << NoReply(toggle);
        else if (SwitchIsOn(FDrv.Model().SwitchesState, k) != SwitchIsOn(FStartSwitches, k))
            failed << QStringLiteral("switch %1 still %2")
                          .arg(k)
                          .arg(SwitchIsOn(FDrv.Model().SwitchesState, k) ? QStringLiteral("on")
                                                                         : QStringLiteral("off"));
    }
    why = failed.join(QStringLiteral(", "));
    return failed.isEmpty();
}

bool TSelfTestProcedure::RestoreMode(QString &why)
{
    const QString local = Commands::ToLocal();
    if (!SendRestoring(local)) {
        why = NoReply(local);
        return false;
    }
    // Success needs both the reply and the model reading local afterwards.
    if (FDrv.Model().Remote) {
        why = QStringLiteral("the instrument stayed under computer control");
        return false;
    }
    return true;
}

void TSelfTestProcedure::Steps(bool wasRemote)
{
    // The starting switches are copied before anything changes. FHaveSwitches follows the copy, so
    // a stop during this read leaves the switches alone.
    Send(Commands::SwitchState());
    const TSwitchesState startSwitches = FDrv.Model().SwitchesState;
    FStartSwitches = startSwitches;
    FHaveSwitches = true;
    // Fresh channel states, which SwitchAllOffOnce and the ENABLED loop below read.
    Send(Commands::ChannelState());
    SwitchAllOffOnce();
    const int count = std::clamp(FDrv.Model().ChannelCount, 0, 4);
    for (int n = 1; n <= count; ++n)
        if (FDrv.Model().Channels[n].State.ENABLED)
            Send(Commands::ToggleSwitch(n));
    // Unjudged, so this exchange never ends the run with TNoAnswer.
    SendUnjudged(Commands::UoQuery()); // its reply is not used

    ParametersBlock();
    FactoryBlock();
    Send(Commands::UserPowerLimit());
    Append(QStringLiteral("Power Limit = ") + Num(FDrv.Model().OutputPowerMonitorLimit) +
           QStringLiteral(" mW"));
    Append(FDrv.Model().SwitchesState.PM_ENABLED ? QStringLiteral("PMM = 1")
                                                 : QStringLiteral("PMM = 0"));
    RealDataBlock();
    Append(QString());

    for (int n = 1; n <= std::clamp(FDrv.Model().ChannelCount, 0, 4); ++n)
        SettleChannel(n);
    SldBlock();
    Append(QString());
    AllSlds();

    // SLDs go off once more before the switches are compared with the starting copy. ToLocal goes
    // out only when this run asked for USB control, and still as a judged exchange.
    SwitchAllOffOnce();
    RestoreSwitches(startSwitches);
    if (!wasRemote)
        Send(Commands::ToLocal());
}

void TSelfTestProcedure::RestoreSwitches(const TSwitchesState &start)
{
    // Unlike the stop path, the state is not checked again after a toggle.
    for (int k = 1; k <= 4; ++k)
        if (SwitchIsOn(FDrv.Model().SwitchesState, k) != SwitchIsOn(start, k))
            Send(Commands::ToggleSwitch(k));
}

void TSelfTestProcedure::SwitchAllOffOnce()
{
    // A single toggle for all SLDs, sent only when a channel reads SLD_ON in the last state read
    // (there is no fresh read here); the same command with every SLD off would switch them on.
    for (int n = 1; n <= std::clamp(FDrv.Model().ChannelCount, 0, 4); ++n) {
        if (FDrv.Model().Channels[n].State.SLD_ON) {
            Send(Commands::ToggleSld(Commands::AllSlds));
            return;
        }
    }
}

void TSelfTestProcedure::ParametersBlock()
{
    // The separator and heading come before the separator line that BeginBlock adds.
    Append(QString());
    Append(QStringLiteral("Optical unit:"));
    SetParamsBlock(false);
}

void TSelfTestProcedure::FactoryBlock()
{
    SetParamsBlock(true);
}

// The set parameters ("UP") or their factory values ("UF") of every module, one column each;
// only the present values end with the operating time.
void TSelfTestProcedure::SetParamsBlock(bool factory)
{
    // The parameters block fills rows 0 to 9 of its 11 and the factory block rows 0 to 8 of its
    // 10; parameter 8 is never read here.
    const int row0 = BeginBlock(factory ? FactoryRows : ParametersRows);
    for (int n = 1; n <= std::clamp(FDrv.Model().ChannelCount, 0, 4); ++n) {
        const auto cmd = [n, factory](int p) {
            return factory ? Commands::FactoryParam(n, p) : Commands::SetParam(n, p);
        };
        const TSLDChannel &ch = FDrv.Model().Channels[n];
        AddCell(row0, 0,
                QStringLiteral("Module ") + Num(n) +
                    (factory ? QStringLiteral(" factory:") : QStringLiteral(" parameters:")));
        Send(cmd(0));
        AddCell(row0, 1,
                QStringLiteral("Serial #") + FDrv.Model().FormatParamStr(n, 0, true, factory));
        Send(cmd(1));
        const TChannelParameter &acc = ch.SetParams[1];
        // Parameter 1 is the mode: a value of 1 reads as ACC and any other value as APC, using
        // FactoryValue for the factory column.
        AddCell(row0, 2,
                (factory ? acc.FactoryValue : acc.Value) == 1 ? QStringLiteral("ACC mode")
                                                              : QStringLiteral("APC mode"));
        for (int i = 2; i <= 7; ++i) {
            Send(cmd(i));
            AddCell(row0, i + 1, ParamLine(n, i, true, factory));
        }
        if (!factory) {
            Send(cmd(9));
            AddCell(row0, 9, OperatingTimeText(ch.SetParams[9].Value));
        }
    }
}

void TSelfTestProcedure::RealDataBlock()
{
    const int row0 = BeginBlock(RealDataRows);
    for (int n = 1; n <= std::clamp(FDrv.Model().ChannelCount, 0, 4); ++n) {
        AddCell(row0, 0, QStringLiteral("Module ") + Num(n) + QStringLiteral(" real data:"));
        for (int i = 1; i <= 8; ++i) {
            Send(Commands::Measured(n, i));
            // Measured values 1 to 8 fill rows 1 to 8 under the row-0 heading.
            AddCell(row0, i, ParamLine(n, i, false, false));
        }
    }
}

void TSelfTestProcedure::SettleChannel(int n)
{
    // A reference, so the tests below read whatever the model holds after each poll.
    const TChannelState &state = FDrv.Model().Channels[n].State;
    QElapsedTimer t0;
    t0.start();
    qint64 stableMs = 0;
    Send(Commands::ToggleSwitch(n));
    Append(QStringLiteral("Channel ") + Num(n) + QStringLiteral(" activated"));

    // Whole seconds are compared in the original terms: "below 5 s" is "below 5000 ms".
    qint64 elapsedMs = 0;
    // Each pass is one attempt: t1 restarts, elapsedMs takes the time since switch-on at the
    // attempt's start, and the inner loop polls until TEMP_GOOD has held for StableMs or drops.
    // With the defaults, an attempt may start up to 15000 ms after switch-on; one begun at 3400 ms
    // that holds is reported as 3 seconds. A BoundMs of 0 sends no poll and judges the states
    // already read.
    while (elapsedMs < FTiming.BoundMs) {
        QElapsedTimer t1;
        t1.start();
        elapsedMs = t0.elapsed();
        while (stableMs < FTiming.StableMs) {
            // Paced as the instrument's own exchanges are: its wait for a reply before each poll.
            Wait(Protocol::QueryDelay(Commands::ChannelState()));
            Send(Commands::ChannelState(), true);
            // A dropped TEMP_GOOD ends the attempt; the outer loop retries unless TEC_ERROR is set
            // or the bound has passed.
            if (!state.TEMP_GOOD)
                break;
            stableMs = t1.elapsed();
        }
        if (state.TEMP_GOOD || state.TEC_ERROR)
            break;
    }

    Send(Commands::Measured(n, 1));
    Append(ParamLine(n, 1, false, false));
    if (state.TEMP_GOOD && !state.TEC_ERROR) {
        Append(QStringLiteral("Channel ") + Num(n) + QStringLiteral(" temperature stabilized in ") +
               Num(elapsedMs / 1000) + QStringLiteral(" seconds"));
    } else {
        // If the channel did not settle, its switch is toggled again.
        Send(Commands::ToggleSwitch(n));
        Append(QStringLiteral("Channel ") + Num(n) +
               (state.TEC_ERROR ? QStringLiteral(" TEC error")
                                : QStringLiteral(" temperature stabilization problem")));
    }
    Append(QString());
}

void TSelfTestProcedure::SldBlock()
{
    const int row0 = BeginBlock(SldRows);
    for (int n = 1; n <= std::clamp(FDrv.Model().ChannelCount, 0, 4); ++n) {
        const TChannelState &state = FDrv.Model().Channels[n].State;
        if (!state.ENABLED) {
            AddCell(row0, 0, QStringLiteral("SLD") + Num(n) + QStringLiteral(" disabled"));
            // A disabled channel still gets an empty cell in every row, so later modules' columns
            // keep their place.
            for (int r = 1; r < SldRows; ++r)
                AddCell(row0, r, QString());
            continue;
        }
        if (FDrv.Model().DisabledByInterlock) {
            // Interlock ends the block for every remaining channel. Its lines are appended after
            // the block's rows, which keep the cells already written.
            Append(QString());
            Append(QStringLiteral("Output Disabled By Interlock"));
            Append(QString());
            return;
        }
        AddCell(row0, 0, QStringLiteral("SLD") + Num(n) + QStringLiteral(" activated"));
        // SLD n is toggled, then a SleepMs pause, then the Temperature reply supplies OutputPower;
        // row 1 is written only when that reply shows no interlock.
        Send(Commands::ToggleSld(n));
        Wait(FTiming.SleepMs);
        Send(Commands::Temperature());
        if (!FDrv.Model().DisabledByInterlock)
            AddCell(row0, 1, OutputPowerText(FDrv.Model().OutputPower));
        for (int i = 1; i <= 8; ++i) {
            Send(Commands::Measured(n, i));
            AddCell(row0, i + 1, ParamLine(n, i, false, false));
        }
        // The state is read again for its LIMIT bit before SLD n is toggled again.
        Send(Commands::ChannelState());
        AddCell(row0, 10,
                state.LIMIT ? QStringLiteral("Current limit - 1")
                            : QStringLiteral("Current limit - 0"));
        Send(Commands::ToggleSld(n));
    }
}

void TSelfTestProcedure::AllSlds()
{
    // All SLDs are toggled, the power is read after SleepMs, then they are toggled again and
    // Temperature is read once more for the radiator temperature.
    Send(Commands::ToggleSld(Commands::AllSlds));
    Wait(FTiming.SleepMs);
    Send(Commands::Temperature());
    Append(QStringLiteral("All SLDs activated"));
    Append(OutputPowerText(FDrv.Model().OutputPower));
    Send(Commands::ToggleSld(Commands::AllSlds));
    Send(Commands::Temperature());
    Append(QStringLiteral("Temperature ") + Num(FDrv.Model().RadiatorTemperature) +
           QStringLiteral(" C"));
}

std::optional<TSelfTestTiming> ParseSelfTestTiming(const QString &text)
{
    const QStringList v = text.split(u',');
    // Example: "5000,15000,500" gives the defaults and "0,0,0" is accepted, while a missing field,
    // a non-number or a negative value gives nothing.
    if (v.size() != 3)
        return std::nullopt;
    TSelfTestTiming t;
    int *fields[] = {&t.StableMs, &t.BoundMs, &t.SleepMs};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        *fields[i] = v[i].toInt(&ok);
        if (!ok || *fields[i] < 0)
            return std::nullopt;
    }
    return t;
}

std::optional<TSelfTestTiming> SelfTestTimingFromEnvironment()
{
    return ParseSelfTestTiming(qEnvironmentVariable("TERVALONIQUE_SELFTEST_TIMING"));
}
