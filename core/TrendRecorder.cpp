/*
 * Turns each decoded driver reply into samples in the recorder's trend store, creating each series
 * on its first sample. State replies feed the SLD on/off series. Temperature replies feed the
 * heat-sink temperature and, for firmware 1.x, the output power. Measured-value replies feed one
 * series per channel and parameter. A 200 ms timer and every reply compare the driver's last
 * reading flag with the one last seen, and a change from reading to not reading puts a gap into
 * every series.
 */
#include "core/TrendRecorder.h"

#include "device/Driver.h"
#include "device/Protocol.h"

#include <QDateTime>

const QString TTrendRecorder::PowerKey = QStringLiteral("power");
const QString TTrendRecorder::TemperatureKey = QStringLiteral("temperature");

namespace
{
// The driver reports a missing heat-sink sensor as this temperature.
constexpr int NoTemperatureSensor = -128;
// How soon a lost link shows as a gap.
constexpr int LinkCheckMs = 200;
} // namespace

TTrendRecorder::TTrendRecorder(TDriver *drv)
    : QObject(drv), FStartMs(QDateTime::currentMSecsSinceEpoch())
{
    FSince.start();
    FLinkReading = drv->Model().Connected && drv->Model().Remote;
    connect(drv, &TDriver::ReplyDecodedWith, this,
            [this](const QString &reply, const TDeviceModelPtr &model) { Record(reply, *model); });
    connect(drv, &TDriver::ReadingChanged, this, [this](bool reading) {
        FLinkReading = reading;
        CheckLink();
    });
    FLinkTimer.setInterval(LinkCheckMs);
    connect(&FLinkTimer, &QTimer::timeout, this, &TTrendRecorder::CheckLink);
    FLinkTimer.start();
}

qint64 TTrendRecorder::Now() const
{
    // With no test clock, the wall time taken at construction plus the monotonic time since then.
    return FClock ? FClock() : FStartMs + FSince.elapsed();
}

QString TTrendRecorder::SldKey(int channel)
{
    return QStringLiteral("sld%1").arg(channel);
}

QString TTrendRecorder::ParamKey(int channel, int param)
{
    return QStringLiteral("ch%1.%2").arg(channel).arg(param);
}

int TTrendRecorder::Series(const QString &key, const QString &name, const QString &unit, bool step,
                           int channel)
{
    const int id = FStore.Find(key);
    // Only the first call creates the series, so its name and unit come from the first reply of
    // its kind.
    return id >= 0 ? id : FStore.AddSeries({key, name, unit, step, channel});
}

void TTrendRecorder::CheckLink()
{
    const bool reading = FLinkReading;
    // Only the change from reading to not reading marks a gap; AppendGapAll skips series already
    // in a gap.
    if (FReading && !reading)
        FStore.AppendGapAll(Now());
    FReading = reading;
}

void TTrendRecorder::Record(const QString &s, const TDeviceModel &model)
{
    // Brings the gap state up to date first, so a stop the timer has not seen yet is marked before
    // this reply's samples.
    CheckLink();
    if (s.size() < 2 || (s[0] != u'U' && s[0] != u'N'))
        return;
    const qint64 now = Now();
    const TDeviceModel &d = model;
    switch (s[1].unicode()) {
    case 'C':
        for (int c = 1; c <= d.ChannelCount && c <= 4; ++c)
            FStore.Append(Series(SldKey(c), QStringLiteral("SLD%1").arg(c),
                                 QStringLiteral("on/off"), true, c),
                          now, d.Channels[c].State.SLD_ON ? 1.0f : 0.0f);
        break;
    case 'T':
        if (d.RadiatorTemperature != NoTemperatureSensor)
            FStore.Append(Series(TemperatureKey, QStringLiteral("Heat-sink temperature"),
                                 QStringLiteral("°C")),
                          now, float(d.RadiatorTemperature));
        // The driver takes the power from this reply for firmware 1.x only.
        if (d.Version.startsWith(u'1'))
            FStore.Append(Series(PowerKey, QStringLiteral("Output power"), QStringLiteral("mW")),
                          now, d.OutputPower);
        break;
    case 'M': {
        // Channel and parameter are single digits at positions 3 and 4; channel 1, parameter 5
        // goes to series ch1.5.
        const auto c = Protocol::DigitAt(s, 3), p = Protocol::DigitAt(s, 4);
        if (!c || !p || *c < 1 || *c > 4 || *p < 1 || *p > 8)
            break;
        // A value field that did not convert left the model as it was: the reading was made
        // and delivered nothing, so the line breaks there.
        if (!Protocol::HexField(s, 5, 4)) {
            // Only an existing series gets the gap; a parameter that was never read successfully
            // gets no series.
            if (const int id = FStore.Find(ParamKey(*c, *p)); id >= 0)
                FStore.AppendGap(id, now);
            break;
        }
        const TChannelParameter &e = d.Channels[*c].Params[*p];
        FStore.Append(Series(ParamKey(*c, *p), QStringLiteral("SLD%1 %2").arg(*c).arg(e.Name),
                             e.Unit, false, *c),
                      now, float(double(e.Value) * e.Factor));
        break;
    }
    default:
        break;
    }
}
