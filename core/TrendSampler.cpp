#include "core/TrendSampler.h"

#include "device/Commands.h"
#include "device/Driver.h"

namespace
{
constexpr int RetryMs = 10;
}

TTrendSampler::TTrendSampler(TDriver *drv, QObject *parent) : QObject(parent), FDrv(drv)
{
    FTimer.setInterval(5000);
    FRetry.setSingleShot(true);
    FRetry.setInterval(RetryMs);
    connect(&FTimer, &QTimer::timeout, this, &TTrendSampler::Tick);
    connect(&FRetry, &QTimer::timeout, this, &TTrendSampler::Tick);
}

void TTrendSampler::SetIntervalSeconds(int s)
{
    FTimer.setInterval(std::max(1, s) * 1000);
}

void TTrendSampler::SetEnabled(bool on)
{
    if (on) {
        FTimer.start();
    } else {
        FTimer.stop();
        FRetry.stop();
    }
}

bool TTrendSampler::DeviceReading() const
{
    return FDrv->Model().Connected && FDrv->Model().Remote;
}

bool TTrendSampler::Reading() const
{
    return DeviceReading() && Enabled();
}

void TTrendSampler::Tick()
{
    if (FRunner) {
        if (!Enabled() || FHandedOver.exchange(true))
            return;
        FRunner([this] {
            if (DeviceReading())
                Read();
            FHandedOver = false;
        });
        return;
    }
    // The line first: while someone else has it (a self test on a thread of its own) the
    // driver is not looked at.
    if (FInTick || !Enabled())
        return;
    TLineLease lease = FLineFree && !FLineFree() ? TLineLease() : FDrv->TryLease();
    if (!lease) {
        FRetry.start();
        return;
    }
    if (!Reading())
        return;
    FInTick = true;
    struct TGuard {
        bool &F;
        ~TGuard() { F = false; }
    } guard{FInTick};
    Read();
}

void TTrendSampler::Read()
{
    // Every query is one whole exchange; a lost device ends the record.
    // Handed to a runner, the record does not ask the timer (this thread's) whether it is on.
    const auto reading = [this] { return FRunner ? DeviceReading() : Reading(); };
    for (int c = 1; c <= FDrv->Model().ChannelCount && c <= 4; ++c)
        for (int p : Params) {
            FDrv->ParseString(FDrv->Query(Commands::Measured(c, p)));
            if (!reading())
                return;
        }
    FDrv->ParseString(FDrv->Query(Commands::Temperature()));
    if (FDrv->Model().Connected)
        ++FRecords;
}
