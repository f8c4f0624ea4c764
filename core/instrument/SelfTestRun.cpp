/*
 * Runs a self test on a worker thread while holding the driver's line lease, and brings the
 * results back to the object's own thread. Start takes the lease, clears the last run and launches
 * the thread, which runs TSelfTestProcedure and queues a call that stores lines, outcome and
 * error. That call's Finish joins the thread, releases the lease and emits Ended.
 */
#include "core/instrument/SelfTestRun.h"

#include "device/Driver.h"

#include <exception>

TSelfTestRun::TSelfTestRun(TDriver *drv, QObject *parent) : QObject(parent), FDrv(drv) {}

TSelfTestRun::~TSelfTestRun()
{
    FStopRequested = true;
    if (FThread.joinable())
        FThread.join();
}

bool TSelfTestRun::Start()
{
    if (FRunning)
        return false;
    // Without a driver the lease stays empty and is not needed; with one, a lease held elsewhere
    // makes Start fail before any state changes.
    FLease = FDrv ? FDrv->TryLease() : TLineLease();
    if (FDrv && !FLease)
        return false;
    FRunning = true;
    FStopRequested = false;
    FLines.clear();
    FOutcome = {};
    FError.clear();
    emit Started();
    if (!FDrv) {
        // Queued so that Ended arrives after Start has returned, as it does for a real run.
        QMetaObject::invokeMethod(this, &TSelfTestRun::Finish, Qt::QueuedConnection);
        return true;
    }
    FThread = std::thread([this, timing = Timing] {
        QStringList lines;
        TSelfTestOutcome outcome;
        QString error;
        try {
            TSelfTestProcedure procedure(*FDrv, FSink, timing);
            procedure.StopRequested = [this] { return FStopRequested.load(); };
            procedure.Run();
            lines = procedure.Lines();
            outcome = procedure.Outcome();
        } catch (const std::exception &e) {
            error = QString::fromLocal8Bit(e.what());
        }
        // What the run wrote is handed over with the end, after every line it told.
        QMetaObject::invokeMethod(
            this,
            [this, lines = std::move(lines), outcome = std::move(outcome),
             error = std::move(error)] {
                FLines = lines;
                FOutcome = outcome;
                FError = error;
                Finish();
            },
            Qt::QueuedConnection);
    });
    return true;
}

void TSelfTestRun::RequestStop()
{
    if (FRunning)
        FStopRequested = true;
}

void TSelfTestRun::Finish()
{
    // Assigning a new thread to a still-joinable std::thread at the next Start would terminate the
    // program. The worker's last act was queueing this call, so the join is short.
    if (FThread.joinable())
        FThread.join();
    FLease.Release();
    FRunning = false;
    emit Ended();
}
