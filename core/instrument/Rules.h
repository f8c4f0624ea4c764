#pragma once
// The instrument's rules, apart from any front end and the line: which state a snapshot means,
// what the status text says about it, and which operations that state allows (refused with a
// named reason). Pure functions of the snapshot.

#include "core/instrument/Snapshot.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class TInstrumentState { Init, On, Standby, Alarm, Fault, Moving, Running };

enum class TOperation {
    Remote,
    Local,
    SwitchOn,
    SwitchOff,
    SetSwitch,
    StoreSwitches,
    SelfTest,
    SendLine, // a raw command line for service staff, in any control mode
};

// Why an operation is refused before anything is sent: one list for every front end.
enum class TRefusalReason {
    ReadOnly,              // the front end may only read
    NotConnected,          // connecting, or no connection
    SelfTestRunning,       // a self test holds the instrument
    LocalControl,          // front-panel control or service mode
    BadArgument,           // a channel or switch number out of range
    PowerOnPending,        // a power-on delay runs
    InterlockOpen,         // no SLD can be switched on
    ChannelDisabled,       // the channel's enable switch is off
    TECError,              // the channel reports a TEC error
    SLDError,              // the channel reports an SLD error
    TemperatureNotSettled, // the channel's temperature is not good yet
    SLDsOn,                // switches change only while every SLD is off
    Stopping,              // the session is ending
};

// The reason's name as front ends report it ("InterlockOpen"): one word.
const char *ReasonName(TRefusalReason reason);
// Whether a name is one of the refusal reasons' (an outcome refused, not failed).
bool IsRefusalName(const std::string &name);

struct TRefusal {
    TRefusalReason Reason;
    std::string Description; // what is wrong and what to do
};

TInstrumentState StateOf(const TInstrumentSnapshot &snap);
std::string StatusOf(const TInstrumentSnapshot &snap, int powerOnDelayMs);

// Checks a command against the snapshot; a and b are its arguments (channel, switch, on).
// Nothing returned: the command may run.
std::optional<TRefusal> CheckAllowed(const TInstrumentSnapshot &snap, bool readOnly,
                                     TOperation action, int a = 0, int b = 0);

// Checks one command line a client sends through the session by what it does: a query needs a
// connection only; "MU"/"MC", "ML", an SLD or switch toggle (on or off by the snapshot) and "USS"
// are checked as the operation they are; any other line as a raw line for service staff.
std::optional<TRefusal> CheckLine(const TInstrumentSnapshot &snap, bool readOnly,
                                  const std::string &line);
// Whether a line only reads: the identification, the mode, states, switches, temperature and the
// channels' parameters ("UM", "UP").
bool IsQueryLine(const std::string &line);

// Why SwitchOn(channel) can switch no SLD on (channel 0: none of them), or nothing.
std::optional<TRefusal> SwitchOnRefusal(const TInstrumentSnapshot &snap, int channel);
// The SLDs SwitchOn(channel) is to end up with on: that one, or (channel 0) every one of the
// instrument's, less those SwitchOnRefusal holds back.
std::vector<int> SwitchOnWanted(const TInstrumentSnapshot &snap, int channel);
// How long a switch-on waits before its line goes out: the whole power-on delay while every SLD
// is off, none while one emits already (the output is lit anyway).
int PowerOnWaitMs(bool anySldOn, int powerOnDelayMs);
// The toggles ("UC" numbers) that bring the SLDs in wanted on, anySldOn and isOn telling what is
// on now: "UC9" alone when all were asked for and none is on (it switches every one on at once),
// otherwise one "UC n" for each wanted SLD still off ("UC n" toggles, "UC9" would switch all off).
std::vector<int> SwitchOnToggles(bool all, bool anySldOn, const std::vector<int> &wanted,
                                 const std::function<bool(int)> &isOn);

// The port as an operator names it: "ttyUSB0" for "/dev/ttyUSB0", the link's own name for a
// link elsewhere.
std::string PortName(const std::string &port);
// "waiting for the instrument on ttyUSB0": what a front end says while the session reconnects.
std::string WaitingText(const TInstrumentSnapshot &snap);
std::string WaitingText(const std::string &port);
// Why nothing can be sent: the fault and what happens or is to be done about it.
std::string NoConnectionText(const TInstrumentSnapshot &snap);
// How long after the n-th try (0: the loss itself) the port is tried again: about 1 s at
// first, then at most every 5 s.
std::chrono::milliseconds RetryDelay(int attempt);

// "SLD 2" or "all SLDs" for messages.
std::string SldName(int channel);
