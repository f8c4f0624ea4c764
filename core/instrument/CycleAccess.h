#pragma once
// TCycleAccess: the program's window cycle as an instrument others may share: the holder of the
// socket serves it while the windows run on the cycle. Its snapshot follows the cycle's view;
// clients' operations become the cycle's own requests (an SLD after its power-on delay, which
// the window shows pending) or steps with the driver at the next tick the line is free.

#include "core/instrument/InstrumentAccess.h"

#include <QObject>
#include <atomic>
#include <list>
#include <mutex>

class TWindowCycle;
struct TCycleView;

class TCycleAccess : public TInstrumentAccess
{
public:
    // auditPath: where clients' changes are recorded, as front end "window" (empty: nowhere);
    // view: the cycle's as it is now, the first snapshot.
    TCycleAccess(TWindowCycle &cycle, TDriver &drv, int powerOnDelayMs, QString auditPath,
                 const TCycleView &view);
    ~TCycleAccess() override;
    TCycleAccess(const TCycleAccess &) = delete;
    TCycleAccess &operator=(const TCycleAccess &) = delete;

    TSnapshotPtr Snapshot() const override;
    bool ReadOnly() const override { return false; }
    int WhenPublished(std::function<void()> fn) override { return FCallbacks.Add(std::move(fn)); }
    void StopWhenPublished(int id) override { FCallbacks.Remove(id); }

    std::future<TOutcome> Remote(const TClient &client) override;
    std::future<TOutcome> Local(const TClient &client) override;
    std::future<TOutcome> TakeControl(const TClient &client) override;
    std::future<TOutcome> SwitchOn(int channel, const TClient &client) override;
    std::future<TOutcome> SwitchOff(int channel, const TClient &client) override;
    std::future<TOutcome> CancelSwitchOn(int channel, const std::string &why) override;
    std::future<TOutcome> SetSwitch(int number, int on, const TClient &client) override;
    std::future<TOutcome> StoreSwitches(const TClient &client) override;
    std::future<TOutcome> SelfTest(const TClient &client) override;
    std::future<TOutcome> Run(TDriverJob job) override;
    std::optional<std::string> RecentReply(const std::string &,
                                           std::chrono::milliseconds) const override
    {
        return std::nullopt; // the window's round reads one value at a time: nothing to reuse
    }
    void Audit(const QString &operation, const QJsonObject &arguments, const TOutcome &outcome,
               const TClient &client) const override;

private:
    struct TJob;
    void Follow(const TCycleView &view);
    // A step that records its change (operation empty: none) once it has run.
    std::future<TOutcome> Step(TDriverJob job, QString operation = {}, QJsonObject args = {},
                               TClient client = {});
    static std::future<TOutcome> Answered(TOutcome o);

    TWindowCycle &FCycle;
    TDriver &FDrv;
    const int FPowerOnDelayMs;
    const QString FAuditPath;
    QObject FContext; // the connections to the cycle end with it
    mutable std::mutex FMutex;
    TSnapshotPtr FSnap;
    uint64_t FSequence = 0;
    std::list<std::shared_ptr<TJob>> FJobs; // waiting for a free line
    TPublishedCallbacks FCallbacks;
};
