#pragma once
// TTrendRecorder: turns every reply the driver decodes into trend samples, whoever sent the
// command (polling, data logging, dialogs, the service window), from the moment it is made.
// When the program stops reading (the device lost, or under local control, where nothing is
// polled) every series gets a gap, so a plot never bridges the time nothing was read.

#include "core/TrendStore.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <functional>

class TDriver;
struct TDeviceModel;

class TTrendRecorder : public QObject
{
    Q_OBJECT
public:
    // Listens to drv and lives as long as it does (drv is its parent). The driver may work on
    // another thread: the recorder only takes what its signals carry.
    explicit TTrendRecorder(TDriver *drv);

    TTrendStore &Store() { return FStore; }
    const TTrendStore &Store() const { return FStore; }
    // The recorder's clock: wall time at start plus monotonic time since, so it never runs
    // backwards when the system clock is set.
    qint64 Now() const;
    // Tests set a clock of their own.
    void SetClock(std::function<qint64()> clock) { FClock = std::move(clock); }

    // Takes the fields the reply's kind updated from the model as the reply left it.
    void Record(const QString &reply, const TDeviceModel &model);
    // Marks a gap once the driver stops reading; called on a short timer and per reply.
    void CheckLink();

    // Series keys.
    static QString SldKey(int channel);
    static QString ParamKey(int channel, int param);
    static const QString PowerKey;
    static const QString TemperatureKey;

private:
    int Series(const QString &key, const QString &name, const QString &unit, bool step = false,
               int channel = 0);

    TTrendStore FStore;
    QTimer FLinkTimer;
    bool FReading = false;     // as the gap check last saw it
    bool FLinkReading = false; // as the driver last told
    qint64 FStartMs;
    QElapsedTimer FSince;
    std::function<qint64()> FClock;
};
