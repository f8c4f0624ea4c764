/*
 * Starts the simulator, opens a driver on it and keeps that driver's messages, error log and wire
 * traffic for tests; construction stops the test run when the simulator cannot start.
 */
#include "tests/support/SimRig.h"

#include <QFile>

namespace
{

// Adds "--settle 0" only when the caller gave no settling time of its own.
QStringList Settled(QStringList args)
{
    if (!args.contains(QStringLiteral("--settle")))
        args << QStringLiteral("--settle") << QStringLiteral("0");
    return args;
}

} // namespace

TSimRig::TSimRig(QStringList simArgs, TOpen open) : Sim(Settled(std::move(simArgs)))
{
    if (Sim.PtyPath().isEmpty())
        qFatal("sldsim did not start: %s", qPrintable(Sim.ErrorText()));
    QObject::connect(&Drv, &TDriver::Message, [this](const QString &m) { Messages << m; });
    Watch(Drv);
    if (open == OpenNow)
        Open();
}

TSimRig::~TSimRig()
{
    Drv.Close();
}

void TSimRig::Open()
{
    Drv.Open(Sim.PtyPath());
}

void TSimRig::Watch(TDriver &drv)
{
    Wire.Watch(drv);
    // Each watched driver gets its own numbered log, driver1.err, driver2.err and so on, and Log()
    // reads the latest.
    FLogPath = Dir.filePath(QStringLiteral("driver%1.err").arg(++FWatched));
    drv.SetErrLogPath(FLogPath);
    drv.SetErrLogEnabled(true);
}

QString TSimRig::Log() const
{
    QFile f(FLogPath);
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
}
