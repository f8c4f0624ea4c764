#include "CliSession.h"

#include "CliOutput.h"
#include "Commands.h"
#include "FileLocations.h"
#include "Protocol.h"

using CliOut::Err;

TCliSession::TCliSession()
{
    // The driver's modal messages become lines on stderr; while opening they are kept so that a
    // port that cannot be opened is told once, with the reason and what to do.
    FDrv.SetMessageHook([this](const QString &text) {
        QString t = text;
        t.replace(QStringLiteral("  \r"), QStringLiteral(": ")).replace(u'\r', u' ');
        if (FOpening)
            FOpenMessages << t;
        else
            Err(t);
    });
}

TCliSession::~TCliSession()
{
    Finish(true);
}

int TCliSession::Open(const QString &port, bool errLog)
{
    FPort = port;
    FDrv.ErrLog_fl = errLog;
    if (errLog) {
        FileLocations().MakeFolders();
        FDrv.SetErrLogPath(FileLocations().ErrLogPath());
    }
    FLease = FDrv.TryLease();
    FOpening = true;
    FDrv.Open(port);
    FOpening = false;
    const QString cantOpen = QStringLiteral("Can't open ");
    // An error log that cannot be written is told before the port's own message.
    while (FOpenMessages.size() > 1 && !FOpenMessages.first().startsWith(cantOpen) &&
           FOpenMessages[1].startsWith(cantOpen))
        Err(FOpenMessages.takeFirst());
    if (!FOpenMessages.isEmpty() && FOpenMessages.first().startsWith(cantOpen)) {
        QString reason = FOpenMessages.first().mid(cantOpen.size());
        if (reason.startsWith(port + QStringLiteral(": ")))
            reason = reason.mid(port.size() + 2);
        Err(QStringLiteral("cannot open port %1: %2").arg(port, reason));
        Err(QStringLiteral("hint: one process holds the port at a time; the Tervalonique "
                           "program or another sldctl may hold it (a name without \"/\" is "
                           "under /dev)"));
        return ExitPort;
    }
    bool unsupported = false;
    for (const QString &m : FOpenMessages) {
        Err(m);
        unsupported = unsupported || m.startsWith(QStringLiteral("Unsupported device"));
    }
    if (!FDrv.Connected) {
        Err(unsupported ? QStringLiteral("the instrument on %1 is not supported").arg(port)
                        : QStringLiteral("no instrument answered on %1").arg(port));
        return ExitInstrument;
    }
    return ExitOk;
}

bool TCliSession::Exchange(const QString &command)
{
    const QString reply = FDrv.Query(command);
    FDrv.ParseString(reply);
    // Emulation answers nothing; its model keeps its zeros.
    return FDrv.Emul || Protocol::Answers(command, reply, ChannelCount());
}

bool TCliSession::Require(const QString &command)
{
    if (Exchange(command))
        return true;
    Err(QStringLiteral("the instrument did not answer \"%1\"").arg(command));
    return false;
}

bool TCliSession::TakeControl()
{
    if (FDrv.Remote)
        return true;
    FTookControl = true;
    Exchange(Commands::ToRemote(FDrv.DeviceType));
    if (!FDrv.Remote)
        Err(QStringLiteral("the instrument refused computer control"));
    return FDrv.Remote;
}

bool TCliSession::Finish(bool stayRemote)
{
    if (FFinished)
        return true;
    FFinished = true;
    bool ok = true;
    if (FTookControl && !stayRemote) {
        Exchange(Commands::ToLocal());
        ok = !FDrv.Remote;
        if (!ok)
            Err(QStringLiteral("the instrument did not return to front-panel control"));
    }
    FControlAtFinish = CliOut::ControlMode(FDrv);
    FDrv.Release();
    FLease.Release();
    return ok;
}

QString TCliSession::Control() const
{
    return FFinished ? FControlAtFinish : CliOut::ControlMode(FDrv);
}

bool TCliSession::AnySldOn() const
{
    for (int c = 1; c <= std::clamp(FDrv.ChannelCount, 0, 4); ++c)
        if (FDrv.Channels[c]->State.SLD_ON)
            return true;
    return false;
}
