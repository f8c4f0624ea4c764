#pragma once
// One sldctl run's hold on the instrument: opens the port through the driver, exchanges
// commands one at a time, takes computer control when a command needs it and, at the end,
// hands the instrument back to the mode it was found in and releases the port.

#include "device/uSLDriverUnit.h"

#include <QString>
#include <QStringList>

// Exit statuses.
enum TExit : int {
    ExitOk = 0,
    ExitInstrument = 1, // refused, did not answer, or a delay or self test cut short
    ExitUsage = 2,      // bad input: nothing was sent
    ExitPort = 3,       // the port cannot be opened
};

class TCliSession
{
public:
    TCliSession();
    ~TCliSession();
    TCliSession(const TCliSession &) = delete;
    TCliSession &operator=(const TCliSession &) = delete;

    // Opens the port and identifies the instrument. ExitOk, or the exit status with its
    // message already on stderr.
    int Open(const QString &port, bool errLog);

    TSLDriver &Drv() { return FDrv; }
    const QString &Port() const { return FPort; }
    int ChannelCount() const { return std::clamp(FDrv.Model().ChannelCount, 0, 4); }

    // One command and its reply, decoded into the model. False when no complete reply of the
    // kind the command asks for came.
    bool Exchange(const QString &command);
    // The same, with a message naming the command on stderr when it failed.
    bool Require(const QString &command);

    // Computer control when the instrument is local: "MU", or "MC" for a type whose fourth
    // character is "D". True when the instrument is remote afterwards.
    bool TakeControl();
    // Hands control back when TakeControl took it (unless stayRemote) and releases the port.
    // False when the instrument would not go back to local control.
    bool Finish(bool stayRemote);

    // The control mode ("local", "remote", ...) as last known on the line, also after Finish.
    QString Control() const;

private:
    TSLDriver FDrv;
    TLineLease FLease; // sldctl is the line's one holder from Open to Finish
    QString FPort;
    QStringList FOpenMessages; // the driver's messages while opening
    bool FOpening = false;
    bool FTookControl = false;
    bool FFinished = false;
    QString FControlAtFinish;
};
