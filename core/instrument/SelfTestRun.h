#pragma once
// TSelfTestRun: the program's self test as a run of the instrument's, apart from any window. It
// holds the line from its first exchange until its end (no tick of the cycle starts an exchange
// in between, not even during the waits), runs the procedure on a thread of its own and tells
// the report's lines and the run's end by signal, queued to the thread that made it. The
// self-test window shows what it is told and offers the report for saving.

#include "core/SelfTestProcedure.h"
#include "device/LineLease.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <thread>

class TDriver;

class TSelfTestRun : public QObject
{
    Q_OBJECT
public:
    // drv: the instrument the test runs on, for as long as the run object lives; without one a
    // run writes no lines and ends at once.
    explicit TSelfTestRun(TDriver *drv, QObject *parent = nullptr);
    // A run still going ends as a stopped one does, the instrument handed back.
    ~TSelfTestRun() override;
    TSelfTestRun(const TSelfTestRun &) = delete;
    TSelfTestRun &operator=(const TSelfTestRun &) = delete;

    // The instrument (the report's name carries its serial number); null without one.
    const TDriver *Driver() const { return FDrv; }

    // Starts a run and returns: true when it started (Ended follows), false while the line is
    // held by someone else (the opener's cycle rests first) or a run is going. The driver is
    // the run's until Ended: nobody else may touch it meanwhile.
    bool Start();
    // From Start to Ended.
    bool Running() const { return FRunning; }
    // Asks a running test to stop at its next step: it hands the instrument back as a run's end
    // does.
    void RequestStop();
    bool StopRequested() const { return FStopRequested; }

    // After Ended: the report as the procedure wrote it, how the run ended, and why it threw
    // (empty when it did not).
    const QStringList &Lines() const { return FLines; }
    const TSelfTestOutcome &Outcome() const { return FOutcome; }
    const QString &Error() const { return FError; }

    TSelfTestTiming Timing; // the procedure's waits, as they are at Start

signals:
    // The run has the line and is about to make its first exchange (on the thread that made
    // the run, inside Start).
    void Started();
    // The report grows by a line, or a line is written again (index 0: the first line).
    void LineAppended(const QString &line);
    void LineChanged(int index, const QString &line);
    // The run has ended: the line is free again, Lines, Outcome and Error tell the run.
    void Ended();

private:
    // The procedure writes here on the run's thread; the signals cross to the receivers'.
    class TSink : public TSelfTestReport
    {
    public:
        explicit TSink(TSelfTestRun &run) : FRun(run) {}
        void LineAppended(const QString &line) override { emit FRun.LineAppended(line); }
        void LineChanged(int index, const QString &line) override
        {
            emit FRun.LineChanged(index, line);
        }

    private:
        TSelfTestRun &FRun;
    };
    void Finish();

    TDriver *const FDrv; // not owned
    TSink FSink{*this};
    bool FRunning = false;
    std::atomic<bool> FStopRequested{false};
    std::thread FThread;
    TLineLease FLease;
    QStringList FLines;
    TSelfTestOutcome FOutcome;
    QString FError; // set on the run's thread, read after the join
};
