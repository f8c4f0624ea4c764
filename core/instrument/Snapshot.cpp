/*
 * Turns the driver's model into the plain snapshot that front ends read, and records when each
 * group of values was last read. MarkRead maps the text of a command whose reply was decoded to
 * the time field it stamps, and OldestOf reduces the per-channel times to one. CaptureModel copies
 * identity, mode flags, channel states, scaled parameters and switches, then calls
 * CaptureSetPoints for I_SET. The model holds channel c at index c, while the snapshot holds it at
 * c - 1.
 */
#include "core/instrument/Snapshot.h"

#include "core/instrument/ChannelParams.h"
#include "device/Driver.h"

#include <QString>
#include <algorithm>

namespace
{

// The stored Value times its Factor, giving the unit the snapshot fields note; for example, Value
// 1234 with Factor 0.1 gives 123.4.
double Scaled(const TChannelParameter &p)
{
    return double(p.Value) * p.Factor;
}

} // namespace

// The tests run in order, so the first prefix that matches wins: "UC?" and "UC" n stamp
// ChannelStates, and "USS" is kept out of Switches. "USS" then reaches no later branch, so it
// stamps nothing.
void MarkRead(TReadTimes &times, const QString &command, TReadTime at)
{
    using namespace ChannelParams;
    const QString c = command.trimmed();
    if (c == QLatin1String("I"))
        times.Identification = at;
    else if (c.startsWith(u'M'))
        times.Mode = at;
    else if (c.startsWith(QLatin1String("UC")))
        times.ChannelStates = at;
    else if (c.startsWith(QLatin1String("US")) && c != QLatin1String("USS"))
        times.Switches = at;
    else if (c == QLatin1String("UT"))
        times.Temperature = at;
    else if (c.size() >= 4 &&
             (c.startsWith(QLatin1String("UM")) || c.startsWith(QLatin1String("UP")))) {
        // One digit after the two letters is the channel, and the rest is the parameter. "UP34"
        // gives channel 3 and parameter 4 (I_SET in the header), which stamps ISet[2]. A non-digit
        // gives -1 and is dropped by the range check.
        const int channel = c.at(2).digitValue(), param = c.mid(3).toInt();
        if (channel < 1 || channel > 4)
            return;
        const size_t i = size_t(channel - 1);
        if (c.startsWith(QLatin1String("UP"))) {
            if (param == SetParamISet)
                times.ISet[i] = at;
        } else if (param == ParamITec) {
            times.ITEC[i] = at;
        } else if (param == ParamTReal) {
            times.TReal[i] = at;
        } else if (param == ParamIReal) {
            times.IReal[i] = at;
        } else if (param == ParamIpdReal) {
            times.IPDReal[i] = at;
        }
    }
}

// The epoch means "not yet", so if any of the first n channels is unread, the result is the epoch.
// A count of 0 or less also gives the epoch.
TReadTime OldestOf(const std::array<TReadTime, 4> &times, int count)
{
    const int n = std::clamp(count, 0, 4);
    if (n == 0)
        return {};
    return *std::min_element(times.begin(), times.begin() + n);
}

bool TInstrumentSnapshot::AnySLDOn() const
{
    // AnySldOn passes channel numbers from 1, and the snapshot array starts at 0.
    return AnySldOn(ChannelCount, [this](int n) { return Channels[size_t(n - 1)].SLDOn; });
}

void CaptureModel(const TDeviceModel &model, TInstrumentSnapshot &snap)
{
    using namespace ChannelParams;
    snap.DeviceType = model.DeviceType.toStdString();
    snap.SerialNumber = model.Serial.toStdString();
    snap.FirmwareVersion = model.Version.toStdString();
    snap.ChannelCount = std::clamp(model.ChannelCount, 0, 4);
    snap.Remote = model.Remote;
    snap.ServiceMode = model.ServiceMode;
    snap.ErrorMode = model.ErrorMode;
    snap.Interlock = model.DisabledByInterlock;
    // Only the first character of the version string decides this; "1.x" counts as measured.
    snap.PowerMeasured = model.Version.startsWith(u'1');
    snap.OutputPower = double(model.OutputPower);
    snap.HeatSinkTemperature = model.RadiatorTemperature;
    // All four channels are copied whatever ChannelCount says. Model index c becomes snapshot
    // index c - 1.
    for (int c = 1; c <= 4; ++c) {
        const TSLDChannel &ch = model.Channels[size_t(c)];
        TChannelSnapshot &d = snap.Channels[size_t(c - 1)];
        d.Enabled = ch.State.ENABLED;
        d.SLDOn = ch.State.SLD_ON;
        d.TemperatureGood = ch.State.TEMP_GOOD;
        d.SLDError = ch.State.SLD_ERROR;
        d.TECError = ch.State.TEC_ERROR;
        d.Limit = ch.State.LIMIT;
        d.AccMode = ch.State.ACC_MODE;
        d.IReal = Scaled(ch.Params[ParamIReal]);
        d.TReal = Scaled(ch.Params[ParamTReal]);
        d.IPDReal = Scaled(ch.Params[ParamIpdReal]);
        d.ITEC = Scaled(ch.Params[ParamITec]);
    }
    CaptureSetPoints(model, snap);
    // Switch n goes to Switches[n - 1].
    for (int n = 1; n <= SwitchCount; ++n)
        snap.Switches[size_t(n - 1)] = SwitchIsOn(model.SwitchesState, n);
}

void CaptureSetPoints(const TDeviceModel &model, TInstrumentSnapshot &snap)
{
    for (int c = 1; c <= 4; ++c)
        snap.Channels[size_t(c - 1)].ISet =
            Scaled(model.Channels[size_t(c)].SetParams[ChannelParams::SetParamISet]);
}
