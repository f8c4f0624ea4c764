#include "core/TrendSampler.h"

#include "device/Commands.h"
#include "device/Driver.h"

TTrendSampler::TTrendSampler(TDriver *drv, TRunner run, QObject *parent)
    : QObject(parent), FDrv(drv), FRunner(std::move(run))
{
    FTimer.setInterval(5000);
    connect(&FTimer, &QTimer::timeout, this, &TTrendSampler::Tick);
}

void TTrendSampler::SetIntervalSeconds(int s)
{
    FTimer.setInterval(std::max(1, s) * 1000);
}

void TTrendSampler::SetEnabled(bool on)
{
    if (on)
        FTimer.start();
    else
        FTimer.stop();
}

bool TTrendSampler::DeviceReading() const
{
    return FDrv->Model().Connected && FDrv->Model().Remote;
}

void TTrendSampler::Tick()
{
    if (!Enabled() || FHandedOver.exchange(true))
        return;
    FRunner([this] {
        if (DeviceReading())
            Read();
        FHandedOver = false;
    });
}

void TTrendSampler::Read()
{
    // Every query is one whole exchange; a lost device ends the record. (The record does not
    // ask the timer, this thread's, whether sampling is still on.)
    for (int c = 1; c <= FDrv->Model().ChannelCount && c <= 4; ++c)
        for (int p : Params) {
            FDrv->ParseString(FDrv->Query(Commands::Measured(c, p)));
            if (!DeviceReading())
                return;
        }
    FDrv->ParseString(FDrv->Query(Commands::Temperature()));
    if (FDrv->Model().Connected)
        ++FRecords;
}
