#pragma once
// TDeviceModel: what the driver last read from the instrument (identification, mode, channel
// states and parameters, switches, power monitor, attenuator) and the state of the link. A plain
// value: the driver keeps one and hands it out read-only; a session copies it into snapshots.

#include "device/SldChannel.h"

#include <QMetaType>
#include <QString>
#include <algorithm>
#include <array>
#include <memory>

// Whether an SLD of the instrument's channels is on: channelCount (at most four) channels, on(n)
// telling channel n (1-based). The one rule behind the model's and the snapshot's AnySldOn.
template <typename TIsOn> bool AnySldOn(int channelCount, TIsOn on)
{
    for (int n = 1; n <= std::clamp(channelCount, 0, 4); ++n)
        if (on(n))
            return true;
    return false;
}

struct TDeviceModel {
    // Channels[1..4]; index 0 is unused.
    std::array<TSLDChannel, 5> Channels;
    int ChannelCount = 0;
    int Attenuation = 0;
    int RadiatorTemperature = 0;
    float OutputPower = 0;
    QString DeviceType;
    QString Serial;
    QString Version;
    bool Emul = false;
    bool Connected = false;
    bool Remote = false;
    bool ServiceMode = false;
    bool ErrorMode = false;
    bool DisabledByInterlock = false;
    int Delay = 0; // the wait of the last command sent, in ms
    QString CommPort;
    int OutputPowerMonitorRAW = 0;
    int OutputPowerMonitorRAW_CAL = 0;
    int OutputPowerMonitorRefValue = 0;
    int OutputPowerMonitorNullValue = 0;
    int OutputPowerMonitorLimit = 0;
    std::array<int, 8> DataBytes{};
    int AttenuatorDACvalue = 0;
    std::array<int, 10> AttenuatorDACvalues{};
    bool EEPROMconfigurationStored = false;
    TSwitchesState SwitchesState;

    // Why the link is down, for the front ends to tell: the system's text and error number of a
    // port that could not be opened, or what ended the connection (the first cause since it was
    // made). Empty while connected, after Close and before the first Open.
    struct TLinkFailure {
        QString Reason;
        int Errno = 0; // set when the port could not be opened
        bool OpenFailed = false;
    };
    TLinkFailure LinkFailure;

    // True when an SLD of the instrument's channels is on (as last read).
    bool AnySldOn() const;
    // A parameter's value as the program shows it (its format pattern applied); empty for a
    // channel or parameter out of range.
    QString FormatParamStr(int AChannel, int AParam, bool ASet = false,
                           bool AFactory = false) const;
};

using TDeviceModelPtr = std::shared_ptr<const TDeviceModel>;
Q_DECLARE_METATYPE(TDeviceModelPtr)
