#include "cli/CliSession.h"

#include "cli/CliOutput.h"
#include "cli/CliSignals.h"
#include "core/FileLocations.h"
#include "device/Commands.h"
#include "device/SerialPort.h"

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
    FDrv.SetErrLogEnabled(errLog);
    if (errLog) {
        FileLocations().MakeFolders();
        FDrv.SetErrLogPath(FileLocations().ErrLogPath());
    }
    FLease = FDrv.TryLease();
    FOpening = true;
    // Ctrl+C during the probe of a silent port ends it at once, not after every wait of it.
    FDrv.SetWakeFd(CliSignals::WakeFd());
    FDrv.Open(port);
    FDrv.SetWakeFd(-1);
    FOpening = false;
    if (CliSignals::Interrupted()) {
        Err(QStringLiteral("interrupted while opening %1").arg(port));
        return ExitInstrument;
    }
    // The port could not be opened: the system's reason and what to do about it, once.
    if (FDrv.Model().LinkFailure.OpenFailed) {
        // An error log that cannot be written is told before the port's own message.
        for (const QString &m : std::as_const(FOpenMessages))
            if (!m.startsWith(QStringLiteral("Can't open ")))
                Err(m);
        Err(QStringLiteral("cannot open port %1: %2").arg(port, FDrv.Model().LinkFailure.Reason));
        if (const QString hint = PortOpenHint(FDrv.Model().LinkFailure.Errno); !hint.isEmpty())
            Err(QStringLiteral("hint: ") + hint);
        return ExitPort;
    }
    bool unsupported = false;
    for (const QString &m : FOpenMessages) {
        Err(m);
        unsupported = unsupported || m.startsWith(QStringLiteral("Unsupported device"));
    }
    if (!FDrv.Model().Connected) {
        Err(unsupported ? QStringLiteral("the instrument on %1 is not supported").arg(port)
                        : QStringLiteral("no instrument answered on %1").arg(port));
        return ExitInstrument;
    }
    return ExitOk;
}

bool TCliSession::Exchange(const QString &command)
{
    return FDrv.ProceedComand(command);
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
    if (FDrv.Model().Remote)
        return true;
    FTookControl = true;
    Exchange(Commands::ToRemote(FDrv.Model().DeviceType));
    if (!FDrv.Model().Remote)
        Err(QStringLiteral("the instrument refused computer control"));
    return FDrv.Model().Remote;
}

bool TCliSession::Finish(bool stayRemote)
{
    if (FFinished)
        return true;
    FFinished = true;
    bool ok = true;
    if (FTookControl && !stayRemote) {
        Exchange(Commands::ToLocal());
        ok = !FDrv.Model().Remote;
        if (!ok)
            Err(QStringLiteral("the instrument did not return to front-panel control"));
    }
    FControlAtFinish = CliOut::ControlMode(FDrv.Model());
    FDrv.Release();
    FLease.Release();
    return ok;
}

QString TCliSession::Control() const
{
    return FFinished ? FControlAtFinish : CliOut::ControlMode(FDrv.Model());
}
