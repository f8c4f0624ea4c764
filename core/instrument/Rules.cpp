/*
 * Turns a TInstrumentSnapshot into decisions. StateOf ranks the link, the self test, a pending
 * power-on, alarms and the control mode into one state, and StatusOf turns that state into the
 * operator's text. CheckAllowed runs a fixed ladder of checks: read-only first, then the link, the
 * self test and the control mode, then the operation's own arguments. CheckLine maps a raw command
 * line onto that ladder. SwitchOnRefusal, SwitchOnWanted and SwitchOnToggles together decide which
 * SLDs a switch-on asks for and which toggles reach them.
 */
#include "core/instrument/Rules.h"

#include "device/Commands.h"

#include <regex>

#include <algorithm>
#include <sstream>

namespace
{

// Comma-separated numbers of the channels 1..ChannelCount whose flag (a pointer to a bool member)
// is set, e.g. "1, 3" when channels 1 and 3 have it. Empty when none has it, which callers test as
// "no channel".
std::string ChannelList(const TInstrumentSnapshot &snap, bool TChannelSnapshot::*flag)
{
    std::string s;
    for (int c = 1; c <= snap.ChannelCount; ++c) {
        if (snap.Channels[size_t(c - 1)].*flag) {
            if (!s.empty())
                s += ", ";
            s += std::to_string(c);
        }
    }
    return s;
}

// Any one of these raises the alarm: interlock, error mode, or a TEC or SLD error on a channel
// counted by ChannelCount. StateOf asks this only after the link, self-test and power-on checks.
bool Alarmed(const TInstrumentSnapshot &snap)
{
    return snap.Interlock || snap.ErrorMode ||
           !ChannelList(snap, &TChannelSnapshot::TECError).empty() ||
           !ChannelList(snap, &TChannelSnapshot::SLDError).empty();
}

// Each sentence ends with a space so that they join directly, and StatusOf trims the last one. The
// order is interlock, TEC, SLD, error mode.
std::string AlarmText(const TInstrumentSnapshot &snap)
{
    std::string s;
    if (snap.Interlock)
        s += "Interlock open: the optical output is disabled; close the interlock circuit. ";
    const std::string tec = ChannelList(snap, &TChannelSnapshot::TECError);
    if (!tec.empty())
        s += "TEC error on channel " + tec +
             ": its SLD cannot be switched on; check the module's cooling and the heat sink. ";
    const std::string sld = ChannelList(snap, &TChannelSnapshot::SLDError);
    if (!sld.empty())
        s += "SLD error on channel " + sld + ": its SLD cannot be switched on; call service. ";
    if (snap.ErrorMode)
        s += "The instrument reports its error mode and refuses mode changes; power-cycle it. ";
    return s;
}

TRefusal Refusal(TRefusalReason reason, std::string text)
{
    return {reason, std::move(text)};
}

} // namespace

// Every enumerator has a case; the empty string is returned only for a value outside the enum.
const char *ReasonName(TRefusalReason reason)
{
    switch (reason) {
    case TRefusalReason::ReadOnly:
        return "ReadOnly";
    case TRefusalReason::NotConnected:
        return "NotConnected";
    case TRefusalReason::SelfTestRunning:
        return "SelfTestRunning";
    case TRefusalReason::LocalControl:
        return "LocalControl";
    case TRefusalReason::BadArgument:
        return "BadArgument";
    case TRefusalReason::PowerOnPending:
        return "PowerOnPending";
    case TRefusalReason::InterlockOpen:
        return "InterlockOpen";
    case TRefusalReason::ChannelDisabled:
        return "ChannelDisabled";
    case TRefusalReason::TECError:
        return "TECError";
    case TRefusalReason::SLDError:
        return "SLDError";
    case TRefusalReason::TemperatureNotSettled:
        return "TemperatureNotSettled";
    case TRefusalReason::SLDsOn:
        return "SLDsOn";
    case TRefusalReason::Stopping:
        return "Stopping";
    }
    return "";
}

// Walks the enumerators 0..Stopping, so it relies on them being numbered from 0 without gaps and
// on Stopping being the last; a reason added after it must move this bound.
bool IsRefusalName(const std::string &name)
{
    for (int r = 0; r <= int(TRefusalReason::Stopping); ++r)
        if (name == ReasonName(TRefusalReason(r)))
            return true;
    return false;
}

// Examples: "/dev/ttyUSB0" gives "ttyUSB0" and "/dev/pts/3" keeps its subdirectory as "pts/3".
// "/tmp/link" gives "link", and a name without a slash such as "COM3" stays as it is.
std::string PortName(const std::string &port)
{
    const std::string dev = "/dev/";
    if (port.rfind(dev, 0) == 0)
        return port.substr(dev.size()); // "ttyUSB0", "pts/3"
    const size_t slash = port.find_last_of('/');
    return slash == std::string::npos ? port : port.substr(slash + 1);
}

std::string WaitingText(const TInstrumentSnapshot &snap)
{
    return WaitingText(snap.Port);
}

std::string WaitingText(const std::string &port)
{
    return "waiting for the instrument on " + PortName(port);
}

// While the session is already waiting for the port, the text says so instead of asking for Init:
// "No connection to the instrument: <reason>; waiting for the instrument on ttyUSB0."
std::string NoConnectionText(const TInstrumentSnapshot &snap)
{
    std::string text = "No connection to the instrument: " + snap.FaultReason;
    if (snap.Waiting)
        return text + "; " + WaitingText(snap) + ".";
    return text + ". Run Init to reconnect.";
}

// Channel 0 covers 1..ChannelCount, clamped to at most 4. Each channel is tested alone, so with
// channels 2 and 4 refused on a four-channel instrument the result is {1, 3}. An open interlock
// refuses every channel and leaves the list empty.
std::vector<int> SwitchOnWanted(const TInstrumentSnapshot &snap, int channel)
{
    const int first = channel == 0 ? 1 : channel;
    const int last = channel == 0 ? std::clamp(snap.ChannelCount, 0, 4) : channel;
    std::vector<int> wanted;
    for (int c = first; c <= last; ++c)
        if (!SwitchOnRefusal(snap, c))
            wanted.push_back(c);
    return wanted;
}

// A negative configured delay counts as none.
int PowerOnWaitMs(bool anySldOn, int powerOnDelayMs)
{
    return anySldOn ? 0 : std::max(0, powerOnDelayMs);
}

// Example: wanted {1, 3} with SLD 1 already on gives {3}. all with nothing on gives only the
// all-SLDs toggle, while all with SLD 2 on falls back to the per-channel list.
std::vector<int> SwitchOnToggles(bool all, bool anySldOn, const std::vector<int> &wanted,
                                 const std::function<bool(int)> &isOn)
{
    if (all && !anySldOn)
        return {Commands::AllSlds};
    std::vector<int> toggles;
    for (const int c : wanted)
        if (!isOn(c))
            toggles.push_back(c);
    return toggles;
}

// The shift count is capped at 3 so it stays small; attempts 0, 1, 2, 3, 4 give 1000, 2000, 4000,
// 5000 (8000 capped) and 5000 ms.
std::chrono::milliseconds RetryDelay(int attempt)
{
    using std::chrono::milliseconds;
    return attempt <= 0 ? milliseconds(1000)
                        : std::min(milliseconds(1000 << std::min(attempt, 3)), milliseconds(5000));
}

std::string SldName(int channel)
{
    return channel == 0 ? std::string("all SLDs") : "SLD " + std::to_string(channel);
}

// The order ranks the conditions. A link that is not connected wins over everything, a running
// self test hides a pending power-on and any alarm, and a pending power-on hides alarms. An alarm
// shows even under front-panel control, and On is left only for a remote, non-service instrument
// with data and no alarm.
TInstrumentState StateOf(const TInstrumentSnapshot &snap)
{
    switch (snap.Link) {
    case TLinkState::Connecting:
        return TInstrumentState::Init;
    case TLinkState::Failed:
        return TInstrumentState::Fault;
    case TLinkState::Connected:
        break;
    }
    if (!snap.HasData)
        return TInstrumentState::Init; // identified, the first refresh not yet done
    if (snap.SelfTestRunning)
        return TInstrumentState::Running;
    // A negative value means no power-on delay runs; 0 is one for all SLDs, n one for SLD n.
    if (snap.PendingSwitchOn >= 0)
        return TInstrumentState::Moving;
    if (Alarmed(snap))
        return TInstrumentState::Alarm;
    if (!snap.Remote || snap.ServiceMode)
        return TInstrumentState::Standby;
    return TInstrumentState::On;
}

std::string StatusOf(const TInstrumentSnapshot &snap, int powerOnDelayMs)
{
    std::ostringstream s;
    const std::string where = "the instrument on " + snap.Port;
    switch (StateOf(snap)) {
    case TInstrumentState::Init:
        if (snap.Waiting) // one of the tries after a loss
            s << "Connecting to " << where << " again (" << snap.FaultReason << "); "
              << WaitingText(snap) << ".";
        else
            s << "Connecting to " << where << ".";
        break;
    // The four fault texts are tried in order: a property fault, then a session already waiting to
    // reconnect, then another instrument found on the port, then a plain link failure.
    case TInstrumentState::Fault:
        // Init reads the properties again, but a server without a database takes them from its
        // command line: only a restart with the corrected option mends that.
        if (snap.PropertyFault)
            s << "The device's properties are not valid: " << snap.FaultReason
              << ". Correct the property in the Tango database, then run Init; a server "
                 "started without a database (-nodb) must be restarted with the corrected "
                 "option.";
        else if (snap.Waiting)
            s << "No connection to " << where << ": " << snap.FaultReason << ". Now "
              << WaitingText(snap) << ": it is taken back as soon as it answers.";
        else if (snap.OtherInstrument)
            s << "No connection to " << where << ": " << snap.FaultReason
              << ". It was not taken; run Init to work with it.";
        else
            s << "No connection to " << where << ": " << snap.FaultReason
              << ". Check the cable, the instrument's power and the Port property, then run "
                 "Init.";
        break;
    case TInstrumentState::Running:
        s << "Self test running (" << snap.SelfTestProgress
          << " %): the SLDs are switched on in turn. Commands are refused until it ends; the "
             "report will be in SelfTestReport.";
        break;
    case TInstrumentState::Moving:
        // Name and verb agree: PendingSwitchOn 0 gives "all SLDs switch on", 2 gives "SLD 2
        // switches on". The delay shown is the configured one, not the time left.
        s << "Power-on delay: " << SldName(snap.PendingSwitchOn)
          << (snap.PendingSwitchOn == 0 ? " switch on " : " switches on ") << powerOnDelayMs
          << " ms after the command. SwitchOff or Local cancels it.";
        break;
    case TInstrumentState::Alarm:
        s << AlarmText(snap);
        // AlarmText ends in a space, so this sentence joins it directly.
        if (!snap.Remote)
            s << "The instrument is under front-panel control.";
        break;
    case TInstrumentState::Standby:
        if (snap.ServiceMode)
            s << "The instrument is in service mode, which is not offered over the network. "
                 "Run Remote to return it to computer control.";
        else
            s << "Front-panel (local) control: values are read, commands other than Remote are "
                 "refused. Run Remote to control the instrument from here.";
        break;
    // Lists the SLDs that are on, e.g. "SLD on: 1, 3.", or says every SLD is off.
    case TInstrumentState::On: {
        const std::string on = ChannelList(snap, &TChannelSnapshot::SLDOn);
        s << "Computer control, connected to " << snap.DeviceType << " S/N " << snap.SerialNumber
          << "; " << (on.empty() ? "every SLD off." : "SLD on: " + on + ".");
        break;
    }
    }
    // Drops the space AlarmText leaves after its last sentence, then appends the last action, when
    // known, on a line of its own.
    std::string text = s.str();
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (!snap.LastAction.empty())
        text += "\nLast action: " + snap.LastAction;
    return text;
}

// The interlock blocks every channel at once, so it is checked before the channel loop and
// reported even for a single channel.
std::optional<TRefusal> SwitchOnRefusal(const TInstrumentSnapshot &snap, int channel)
{
    if (snap.Interlock)
        return Refusal(TRefusalReason::InterlockOpen,
                       "The interlock is open, so no SLD can be switched on. Close the interlock "
                       "circuit first.");
    std::optional<TRefusal> first;
    // Channel 0 walks every channel of the instrument; a single channel walks just itself. With
    // channel 0 and ChannelCount 0 the loop is empty and nothing is returned.
    const int lo = channel == 0 ? 1 : channel, hi = channel == 0 ? snap.ChannelCount : channel;
    for (int c = lo; c <= hi; ++c) {
        const TChannelSnapshot &d = snap.Channels[size_t(c - 1)];
        const std::string n = std::to_string(c);
        std::optional<TRefusal> r;
        // Per channel only the first failing check counts: disabled, then TEC error, then SLD
        // error, then temperature.
        if (!d.Enabled)
            r = Refusal(TRefusalReason::ChannelDisabled,
                        "Channel " + n + " is disabled: SetSwitch [" + n +
                            ", 1] enables it (while every SLD is off).");
        else if (d.TECError)
            r = Refusal(TRefusalReason::TECError,
                        "Channel " + n + " reports a TEC error; its SLD stays off.");
        else if (d.SLDError)
            r = Refusal(TRefusalReason::SLDError,
                        "Channel " + n + " reports an SLD error; its SLD stays off.");
        else if (!d.TemperatureGood)
            r = Refusal(TRefusalReason::TemperatureNotSettled,
                        "The temperature of channel " + n +
                            " has not settled yet; try again when TemperatureGood is true.");
        // One usable channel is enough for channel 0: with channel 1 disabled and channel 2 able,
        // nothing is returned.
        if (!r)
            return std::nullopt; // at least this channel can be switched on
        // When no channel is usable, the lowest channel's reason is reported. For example, channel
        // 1 disabled and channel 2 with a TEC error gives ChannelDisabled for channel 1.
        if (!first)
            first = r;
    }
    return first;
}

// The checks form a ladder and the first that fails is returned, so the earlier ones decide the
// reason: a read-only device is reported as ReadOnly even when it is also disconnected.
std::optional<TRefusal> CheckAllowed(const TInstrumentSnapshot &snap, bool readOnly,
                                     TOperation action, int a, int b)
{
    if (readOnly)
        return Refusal(TRefusalReason::ReadOnly,
                       "This device is read-only (property ReadOnly): commands that "
                       "change the instrument are refused.");
    // A session waiting to reconnect counts as disconnected, whatever the link state says.
    if (snap.Link == TLinkState::Failed || snap.Waiting)
        return Refusal(TRefusalReason::NotConnected, NoConnectionText(snap));
    // Connected without data is the gap between identification and the first refresh; it is
    // refused so the checks below never run on a snapshot not yet filled.
    if (snap.Link == TLinkState::Connecting ||
        (snap.Link == TLinkState::Connected && !snap.HasData))
        return Refusal(TRefusalReason::NotConnected,
                       "The device is still connecting to the instrument; try again shortly.");
    if (snap.SelfTestRunning)
        return Refusal(TRefusalReason::SelfTestRunning,
                       "A self test is running; wait until the state leaves RUNNING.");
    // Remote and a raw line pass even under front-panel or service control, since Remote is the
    // way out of it. Local goes on to the next check, so it is refused while the instrument is not
    // under computer control.
    if (action == TOperation::Remote || action == TOperation::SendLine)
        return std::nullopt;
    if (!snap.Remote || snap.ServiceMode)
        return Refusal(TRefusalReason::LocalControl,
                       "The instrument is not under computer control (front "
                       "panel or service mode); run Remote first.");
    const int n = snap.ChannelCount;
    // Range text for argument errors: "1" for one channel, "1..4" for four.
    const std::string range = n == 1 ? "1" : "1.." + std::to_string(n);
    // pending builds its refusal only when needed and names the SLDs the running delay is for.
    const bool moving = snap.PendingSwitchOn >= 0;
    const auto pending = [&] {
        return Refusal(TRefusalReason::PowerOnPending,
                       "A power-on delay is running for " + SldName(snap.PendingSwitchOn) +
                           "; wait for it to end or cancel it with SwitchOff.");
    };
    switch (action) {
    case TOperation::Remote:
    case TOperation::Local:
    case TOperation::SendLine:
        return std::nullopt;
    // Arguments come first, then a running delay, then the per-channel rules. So SwitchOn 5 on a
    // two-channel instrument is BadArgument even with the interlock open.
    case TOperation::SwitchOn:
        if (a < 0 || a > n)
            return Refusal(TRefusalReason::BadArgument,
                           "SwitchOn takes 0 (all SLDs) or a channel number " + range + ".");
        if (moving)
            return pending();
        return SwitchOnRefusal(snap, a);
    // SwitchOff is allowed during a power-on delay, since it is what cancels one.
    case TOperation::SwitchOff:
        if (a < 0 || a > n)
            return Refusal(TRefusalReason::BadArgument,
                           "SwitchOff takes 0 (all SLDs) or a channel number " + range + ".");
        return std::nullopt;
    case TOperation::SetSwitch:
        // Switches 1..4 are channel enables and exist only up to ChannelCount; 5..7 always pass.
        // With two channels, 3 is refused and 5 passes. Switch 8 passes the range so that it can
        // get its own text.
        if (a < 1 || a > 8 || (a <= 4 && a > n))
            return Refusal(TRefusalReason::BadArgument,
                           "SetSwitch takes [switch, on]: switch " + range +
                               " (channel enables) or 5..7 (interlock, remote "
                               "control, external modulation).");
        if (a == 8)
            return Refusal(TRefusalReason::BadArgument,
                           "Switch 8 (POWER MONITOR) is set in service mode "
                           "only, which is not offered over the network.");
        if (b != 0 && b != 1)
            return Refusal(TRefusalReason::BadArgument,
                           "SetSwitch takes [switch, on] with on 0 or 1.");
        // A valid SetSwitch then meets the same conditions as storing the switches.
        [[fallthrough]];
    case TOperation::StoreSwitches:
        if (moving)
            return pending();
        if (snap.AnySLDOn())
            return Refusal(TRefusalReason::SLDsOn,
                           "Switches are changed and stored only while every SLD is "
                           "off; run SwitchOff(0) first.");
        return std::nullopt;
    case TOperation::SelfTest:
        if (moving)
            return pending();
        return std::nullopt;
    }
    // Reached only for a value outside TOperation.
    return std::nullopt;
}

// The whole line must match: "UM15" and "UP399" pass, while "UM5" (channel past 4) and "UM1" (no
// digit after the channel) do not.
bool IsQueryLine(const std::string &line)
{
    static const std::regex query(R"(I|M\?|UC\?|US\?|UT|UM[1-4][0-9]{1,2}|UP[1-4][0-9]{1,2})");
    return std::regex_match(line, query);
}

std::optional<TRefusal> CheckLine(const TInstrumentSnapshot &snap, bool readOnly,
                                  const std::string &line)
{
    // A query ignores read-only, the control mode and a running self test, and needs only a link.
    // Without one, CheckAllowed with readOnly false stops at its link checks and so returns
    // NotConnected.
    if (IsQueryLine(line)) {
        if (snap.Link != TLinkState::Connected || snap.Waiting)
            return CheckAllowed(snap, false, TOperation::Remote);
        return std::nullopt;
    }
    // "MU" and "MC" are both checked as Remote, "ML" as Local, and "USS" as storing the switches.
    if (line == "MU" || line == "MC")
        return CheckAllowed(snap, readOnly, TOperation::Remote);
    if (line == "ML")
        return CheckAllowed(snap, readOnly, TOperation::Local);
    if (line == "USS")
        return CheckAllowed(snap, readOnly, TOperation::StoreSwitches);
    // Toggles take one digit: "UC9" is the all-SLDs toggle (channel 0), "UC1".."UC8" a channel and
    // "US1".."US9" a switch. A longer number falls through to the raw-line check.
    static const std::regex toggle(R"((UC|US)([1-9]))");
    std::smatch m;
    if (std::regex_match(line, m, toggle)) {
        const int n = std::stoi(m[2]);
        if (m[1] == "UC") {
            // Whether the toggle switches on or off follows the snapshot: UC2 with SLD 2 on is
            // checked as SwitchOff(2). Channels 5..8 count as off, so they reach SwitchOn, which
            // refuses them by range when past ChannelCount.
            const int channel = n == 9 ? 0 : n;
            const bool on = channel == 0   ? snap.AnySLDOn()
                            : channel <= 4 ? snap.Channels[size_t(channel - 1)].SLDOn
                                           : false;
            return CheckAllowed(snap, readOnly, on ? TOperation::SwitchOff : TOperation::SwitchOn,
                                channel);
        }
        // A switch past the snapshot's list counts as off, so it is asked for on (b = 1); US3 with
        // switch 3 on becomes SetSwitch(3, 0). US9 is refused by SetSwitch's range.
        const bool on = n <= int(snap.Switches.size()) && snap.Switches[size_t(n - 1)];
        return CheckAllowed(snap, readOnly, TOperation::SetSwitch, n, on ? 0 : 1);
    }
    // Anything else is a raw service line, refused only when read-only, not connected or during a
    // self test.
    return CheckAllowed(snap, readOnly, TOperation::SendLine);
}
