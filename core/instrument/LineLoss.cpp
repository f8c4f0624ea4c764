/*
 * Holds what a lost line had: the instrument's serial number, whether it was remote, when it was
 * lost and how many tries followed. Begin resets these at each loss, NextTry gives the delay
 * before the next try, and on return TakeSwitchOff and RestoreAfterLoss decide what is switched
 * off and whether remote control is taken back.
 */
#include "core/instrument/LineLoss.h"

#include "core/instrument/Rules.h"
#include "device/Commands.h"
#include "device/Driver.h"

void TLineLoss::Begin(std::string serial, bool remote, TClock::time_point now)
{
    FSerial = std::move(serial);
    FRemote = remote;
    FAt = now;
    FTries = 0;
}

std::chrono::milliseconds TLineLoss::NextTry()
{
    return RetryDelay(FTries++);
}

std::string TLineLoss::OtherInstrument(const std::string &port, const std::string &serial) const
{
    // With no serial recorded, any instrument is accepted.
    if (FSerial.empty() || serial == FSerial)
        return {};
    return "another instrument answers on " + PortName(port) + ": serial number " + serial +
           " instead of " + FSerial;
}

bool TLineLoss::TakeSwitchOff(bool switchOffAfterLongLoss, std::chrono::milliseconds longLoss,
                              TClock::time_point now)
{
    // Clearing the flag makes a cut self test force a switch-off once only.
    const bool cutSelfTest = std::exchange(FOffWhenBack, false);
    return (switchOffAfterLongLoss && now - FAt >= longLoss) || cutSelfTest;
}

void RestoreAfterLoss(TDriver &drv, bool hadRemote, bool switchOff,
                      const std::function<void()> &allOff,
                      const std::function<void(const QString &reply)> &tookRemote)
{
    // SLDs are switched off only while remote; after remote is retaken they are switched off
    // again.
    if (switchOff && drv.Model().Remote)
        allOff();
    if (hadRemote && !drv.Model().Remote && drv.Model().Connected) {
        QString reply;
        drv.Transact(Commands::ToRemote(drv.Model().DeviceType), &reply);
        tookRemote(reply);
        if (switchOff && drv.Model().Remote)
            allOff();
    }
}
