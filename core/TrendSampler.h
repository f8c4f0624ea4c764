#pragma once
// TTrendSampler: reads the data-log quantities of every channel, the temperature and the power
// every N seconds with the exchanges of a data-log record ("UM" c p for I_TEC, T_REAL, I_REAL,
// IPD_REAL per channel, then "UT"), so trends get them even when nothing else reads them. Like
// the logging tick it waits its turn: a tick that finds the line taken retries shortly after.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <functional>

class TDriver;

class TTrendSampler : public QObject
{
    Q_OBJECT
public:
    TTrendSampler(TDriver *drv, QObject *parent = nullptr);

    // True when the window that polls awaits no reply and has no record waiting; the line itself
    // is asked for with TryLease. The main window gives its polling state.
    void SetLineFree(std::function<bool()> lineFree) { FLineFree = std::move(lineFree); }
    // Or a cycle that has the line: each record is handed to run, which reads it where and when
    // the line is free (on the cycle's thread).
    using TRunner = std::function<void(std::function<void()>)>;
    void SetRunner(TRunner run) { FRunner = std::move(run); }
    void SetIntervalSeconds(int s);
    int IntervalSeconds() const { return FTimer.interval() / 1000; }
    void SetEnabled(bool on);
    bool Enabled() const { return FTimer.isActive(); }
    // Records read to their end.
    int Records() const { return FRecords; }

    // One record now, or a retry shortly if the line is taken.
    void Tick();

    // Parameters a record reads per channel, as the data log does.
    static constexpr int Params[] = {1, 5, 6, 7};

private:
    // Connected and under remote control; Reading: and sampling is on.
    bool DeviceReading() const;
    bool Reading() const;
    // The record's exchanges; false when the device stopped reading on the way.
    void Read();

    TDriver *FDrv;
    QTimer FTimer, FRetry;
    std::function<bool()> FLineFree;
    TRunner FRunner;
    std::atomic<bool> FHandedOver = false; // a record waits in the runner
    bool FInTick = false;
    std::atomic<int> FRecords = 0;
};
