#pragma once
// The one simulator + driver fixture: sldsim on a pseudo-terminal and a driver of the rig's own
// opened on it, its error log on in a folder of the rig's and its modal messages kept. As in the
// program, nothing runs inside an exchange. The wire of the rig's driver, or of any driver
// watched (a window's), is recorded.

#include "device/Driver.h"
#include "sim/SimProcess.h"
#include "tests/support/Wire.h"

#include <QStringList>
#include <QTemporaryDir>

class TSimRig
{
public:
    // Whether the rig's driver is opened on the simulator at once, or by Open() later.
    enum TOpen { OpenNow, OpenLater };
    // sldsim with simArgs and "--settle 0" unless a settling time is given.
    explicit TSimRig(QStringList simArgs = {}, TOpen open = OpenNow);
    ~TSimRig();
    TSimRig(const TSimRig &) = delete;
    TSimRig &operator=(const TSimRig &) = delete;

    void Open();
    QString Port() const { return Sim.PtyPath(); }
    // Records drv's wire too, and puts its error log (switched on) into the rig's folder.
    void Watch(TDriver &drv);
    // The lines sent since the last Mark, as the driver sent them (access code masked).
    QStringList Sent() const { return Wire.Sent(); }
    void Mark() { Wire.Mark(); }
    // The error log of the rig's driver (or of the last one watched).
    QString Log() const;
    QString LogPath() const { return FLogPath; }
    // sldsim's one-line state summary.
    QString State() { return Sim.Command(QStringLiteral("state")); }

    QTemporaryDir Dir;
    TSimProcess Sim;
    TDriver Drv;
    TWire Wire;
    QStringList Messages; // the rig driver's modal messages

private:
    QString FLogPath;
    int FWatched = 0;
};
