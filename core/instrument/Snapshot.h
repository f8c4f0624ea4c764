#pragma once
// What the session knows about one instrument: a plain copy of the driver's model taken by its
// worker after the exchanges. Front ends read only this, never the driver.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

class TSLDriver;

struct TSLDChannelData {
    bool Enabled = false;
    bool SLDOn = false;
    bool TemperatureGood = false;
    bool SLDError = false;
    bool TECError = false;
    double ISet = 0;    // mA
    double IReal = 0;   // mA
    double TReal = 0;   // Ohm (the thermistor's resistance, as the instrument reports it)
    double IPDReal = 0; // uA
    double ITEC = 0;    // A
    bool operator==(const TSLDChannelData &) const = default;
};

enum class TSLDLink {
    Connecting, // the port is being opened and the instrument identified
    Connected,
    Failed, // port not opened, no valid instrument, or no reply; FaultReason says which
};

struct TSLDSnapshot {
    TSLDLink Link = TSLDLink::Connecting;
    std::string Port;
    std::string FaultReason;
    bool PropertyFault = false; // the fault is in the device's properties, not on the line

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
    std::array<TSLDChannelData, 4> Channels{};
    std::array<bool, 8> Switches{}; // switch numbers 1..8 of "US n"

    int PendingSwitchOn = -1; // channel (0 all) whose power-on delay runs, -1 none
    bool SelfTestRunning = false;
    int SelfTestProgress = 0; // percent
    std::string SelfTestReport;
    std::string LastAction; // outcome of the latest asynchronous action, for Status

    bool HasData = false; // a refresh completed since the instrument was identified
    std::chrono::system_clock::time_point SampleTime{};
    uint64_t Sequence = 0; // counts published changes

    bool AnySLDOn() const;
};

// Copies the driver's model into the snapshot's instrument fields.
void CaptureModel(const TSLDriver &drv, TSLDSnapshot &snap);
// Copies only what a set-parameter refresh ("UP c 4") changes.
void CaptureSetPoints(const TSLDriver &drv, TSLDSnapshot &snap);
