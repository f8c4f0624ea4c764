#pragma once
// TTrendSampler: reads the data-log quantities of every channel, the temperature and the power
// every N seconds with the exchanges of a data-log record ("UM" c p for I_TEC, T_REAL, I_REAL,
// IPD_REAL per channel, then "UT"), so trends get them even when nothing else reads them. Each
// record is handed to whoever has the line (the program's cycle), which reads it when the line
// is free, on its thread; one record waits there at a time.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <functional>

class TDriver;

class TTrendSampler : public QObject
{
    Q_OBJECT
public:
    // run: takes a record's reading and runs it where and when the line is free.
    using TRunner = std::function<void(std::function<void()>)>;
    TTrendSampler(TDriver *drv, TRunner run, QObject *parent = nullptr);
    void SetIntervalSeconds(int s);
    int IntervalSeconds() const { return FTimer.interval() / 1000; }
    void SetEnabled(bool on);
    bool Enabled() const { return FTimer.isActive(); }
    // Records read to their end.
    int Records() const { return FRecords; }

    // One record handed over now, unless the last one is still waiting.
    void Tick();

    // Parameters a record reads per channel, as the data log does.
    static constexpr int Params[] = {1, 5, 6, 7};

private:
    // Connected and under remote control.
    bool DeviceReading() const;
    // The record's exchanges, on the runner's thread; a lost device ends it.
    void Read();

    TDriver *FDrv;
    QTimer FTimer;
    TRunner FRunner;
    std::atomic<bool> FHandedOver = false; // a record waits in the runner
    std::atomic<int> FRecords = 0;
};
