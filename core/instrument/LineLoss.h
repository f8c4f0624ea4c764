#pragma once
// TLineLoss: what a session keeps of a lost line while it tries the port again by itself, and
// the rules of getting the instrument back, one set for the program's window cycle and the
// instrument session: a try after about 1 s, then at most every 5 s; only the instrument that
// was lost is taken back; it gets back the computer control it had; every SLD goes off first
// after a long loss (with "switch every SLD off" set) or when a self test the loss cut short
// left one on.

#include <QString>
#include <chrono>
#include <functional>
#include <string>

class TDriver;

class TLineLoss
{
public:
    using TClock = std::chrono::steady_clock;

    // The line went: the serial number of the instrument on it (empty: none was identified)
    // and whether it was under computer control. The tries are counted from here.
    void Begin(std::string serial, bool remote, TClock::time_point now = TClock::now());
    // How long until the next try; each call counts one try.
    std::chrono::milliseconds NextTry();
    // Empty when the instrument that answers is the one lost (or no serial number was known);
    // otherwise which it is: "another instrument answers on ttyUSB0: serial number 654321
    // instead of 123456".
    std::string OtherInstrument(const std::string &port, const std::string &serial) const;
    // A self test the loss cut short left an SLD on: every SLD goes off once the instrument is
    // back, whatever the settings.
    void SwitchOffWhenBack() { FOffWhenBack = true; }
    // The operator connects anew: what the loss asked for is forgotten.
    void Forget() { FOffWhenBack = false; }
    // Whether every SLD goes off first now that the instrument is back: after a loss of at
    // least longLoss when switchOffAfterLongLoss, or for a self test cut short (taken once).
    bool TakeSwitchOff(bool switchOffAfterLongLoss, std::chrono::milliseconds longLoss,
                       TClock::time_point now = TClock::now());
    bool HadRemote() const { return FRemote; }

private:
    std::string FSerial;
    bool FRemote = false;
    TClock::time_point FAt{};
    int FTries = 0;
    bool FOffWhenBack = false;
};

// The same instrument is back: with switchOff every SLD goes off first of all, under computer
// control (allOff: the front end's own lines and record), taking computer control back first
// when it came back local; computer control is taken back when it had it (tookRemote records
// that, with the instrument's reply).
void RestoreAfterLoss(TDriver &drv, bool hadRemote, bool switchOff,
                      const std::function<void()> &allOff,
                      const std::function<void(const QString &reply)> &tookRemote);
