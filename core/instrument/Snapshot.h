#pragma once
// What the session knows about one instrument: a plain copy of the driver's model taken by its
// worker after the exchanges. Front ends read only this, never the driver.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class QString;
struct TDeviceModel;

// When a value was last really read from the instrument; the epoch (zero): not yet.
using TReadTime = std::chrono::system_clock::time_point;

// The time each group of values was last read, by the command that reads it.
struct TReadTimes {
    TReadTime Identification; // type, serial number, version, channel count ("I")
    TReadTime Mode;           // "M?" and the mode commands' replies
    TReadTime ChannelStates;  // SLD on, temperature good, errors, interlock ("UC?", "UC" n)
    TReadTime Switches;       // "US?", "US" n
    TReadTime Temperature;    // heat sink and output power ("UT")
    // Per channel 1..4 at [c - 1]: the measured parameters ("UM" c p) and I_SET ("UP" c 4).
    std::array<TReadTime, 4> ITEC{}, TReal{}, IReal{}, IPDReal{}, ISet{};
    bool operator==(const TReadTimes &) const = default;
};

// Stamps what the decoded reply to command has read with at; a command that reads nothing the
// snapshot holds changes nothing.
void MarkRead(TReadTimes &times, const QString &command, TReadTime at);
// The oldest of the first count per-channel times: none of those values was read before it.
TReadTime OldestOf(const std::array<TReadTime, 4> &times, int count);

struct TChannelSnapshot {
    bool Enabled = false;
    bool SLDOn = false;
    bool TemperatureGood = false;
    bool SLDError = false;
    bool TECError = false;
    bool Limit = false;   // the current is at its limit
    bool AccMode = false; // constant current (ACC), else constant power (APC)
    double ISet = 0;      // mA
    double IReal = 0;     // mA
    double TReal = 0;     // Ohm (the thermistor's resistance, as the instrument reports it)
    double IPDReal = 0;   // uA
    double ITEC = 0;      // A
    bool operator==(const TChannelSnapshot &) const = default;
};

enum class TLinkState {
    Connecting, // the port is being opened and the instrument identified
    Connected,
    Failed, // port not opened, no valid instrument, or no reply; FaultReason says which
};

struct TInstrumentSnapshot {
    TLinkState Link = TLinkState::Connecting;
    std::string Port;
    std::string FaultReason;
    bool PropertyFault = false; // the fault is in the device's properties, not on the line
    // The line was lost and the session tries the port again by itself (Link Failed between two
    // tries, Connecting during one); the values stay as last read, with their times.
    bool Waiting = false;
    std::chrono::system_clock::time_point LostAt{}; // when the line was lost, while Waiting
    // Another instrument (another serial number) answered after a loss: it is not taken, and
    // nothing is tried again until someone connects anew.
    bool OtherInstrument = false;

    std::string DeviceType;
    std::string SerialNumber;
    std::string FirmwareVersion;
    int ChannelCount = 0;
    bool Remote = false;
    bool ServiceMode = false;
    bool ErrorMode = false;
    bool Interlock = false;      // open: the optical output is disabled
    bool PowerMeasured = false;  // only firmware 1.x reports the output power
    double OutputPower = 0;      // mW
    int HeatSinkTemperature = 0; // °C
    std::array<TChannelSnapshot, 4> Channels{};
    std::array<bool, 8> Switches{}; // switch numbers 1..8 of "US n"

    int PendingSwitchOn = -1; // channel (0 all) whose power-on delay runs, -1 none
    bool SelfTestRunning = false;
    int SelfTestProgress = 0; // percent
    std::string SelfTestReport;
    // How the last self test ended, once it has: stopped before its end (by a stop, or a reply
    // that did not come at LostAt), what could not be put back, and the closing line.
    bool SelfTestStopped = false;
    bool SelfTestInterrupted = false;
    std::string SelfTestLostAt;
    std::vector<std::string> SelfTestNotRestored;
    std::string SelfTestSummary;
    std::string LastAction; // outcome of the latest asynchronous action, for Status

    bool HasData = false; // a refresh completed since the instrument was identified
    std::chrono::system_clock::time_point SampleTime{}; // the latest decoded reply
    TReadTimes ReadAt;
    uint64_t Sequence = 0; // counts published changes

    bool AnySLDOn() const;
};

// Copies the driver's model into the snapshot's instrument fields.
void CaptureModel(const TDeviceModel &model, TInstrumentSnapshot &snap);
// Copies only what a set-parameter refresh ("UP c 4") changes.
void CaptureSetPoints(const TDeviceModel &model, TInstrumentSnapshot &snap);
