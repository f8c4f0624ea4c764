#pragma once
// What a front end that serves others (the holder of the shared socket) needs of an instrument:
// its snapshots, its operations answered by futures, a driver step, and the audit log. The
// instrument session is one; the program's window cycle is another, while the windows run on it.

#include "core/instrument/Rules.h"
#include "core/instrument/Snapshot.h"
#include "device/DeviceModel.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TDriver;

// Who asked for an operation, as the control system or the socket reports its client; empty:
// unknown.
struct TSessionClient {
    std::string Host;
    int64_t Pid = 0;
    // A client of the shared socket: its user and program.
    std::string User;
    std::string Program;
};

// An operation's result: done, refused with a reason name (before anything was sent), or failed.
struct TSessionOutcome {
    bool Ok = true;
    std::string Reason; // a refusal's reason name, or how it failed
    std::string Description;
    std::string Reply;    // the instrument's reply, for an operation that returns one
    bool Pending = false; // SwitchOn only: done by starting the power-on delay
    // Connection, Run, TakeControl and Ended only: the driver's messages while it ran, as
    // raised, and its model as it left it.
    QStringList Messages;
    TDeviceModelPtr Model;

    static TSessionOutcome Refused(const TRefusal &r)
    {
        return Failed(ReasonName(r.Reason), r.Description);
    }
    static TSessionOutcome Failed(std::string reason, std::string description)
    {
        TSessionOutcome o;
        o.Ok = false;
        o.Reason = std::move(reason);
        o.Description = std::move(description);
        return o;
    }
};

// Appends to the audit log at path (nothing when empty) an operation done for client, as
// front end frontEnd, with its outcome: done, refused (a refusal's reason) or failed.
void AppendAudit(const QString &path, const QString &frontEnd, const QString &operation,
                 const QJsonObject &arguments, const TSessionOutcome &outcome,
                 const TSessionClient &client);

// The callbacks of WhenPublished, apart from Qt's connections: added and removed while the
// publishing thread calls them, which a signal connected across threads does not promise
// without a receiver object of that thread.
class TPublishedCallbacks
{
public:
    int Add(std::function<void()> fn)
    {
        std::lock_guard lock(FMutex);
        FCallbacks.emplace_back(++FNext, std::move(fn));
        return FNext;
    }
    void Remove(int id)
    {
        std::lock_guard lock(FMutex);
        std::erase_if(FCallbacks, [id](const auto &c) { return c.first == id; });
    }
    // Under the lock: a callback removed is not running once Remove has returned.
    void Call()
    {
        std::lock_guard lock(FMutex);
        for (const auto &c : FCallbacks)
            c.second();
    }

private:
    std::mutex FMutex;
    std::vector<std::pair<int, std::function<void()>>> FCallbacks;
    int FNext = 0;
};

class TInstrumentAccess
{
public:
    using TOutcome = TSessionOutcome;
    using TClient = TSessionClient;
    using TSnapshotPtr = std::shared_ptr<const TInstrumentSnapshot>;
    using TDriverJob = std::function<TOutcome(TDriver &)>;

    virtual ~TInstrumentAccess() = default;

    virtual TSnapshotPtr Snapshot() const = 0;
    virtual bool ReadOnly() const = 0;
    // fn is called (on the publishing thread) after each published snapshot until
    // StopWhenPublished(the id returned); once that has returned, fn is not running.
    virtual int WhenPublished(std::function<void()> fn) = 0;
    virtual void StopWhenPublished(int id) = 0;

    virtual std::future<TOutcome> Remote(const TClient &client) = 0;
    virtual std::future<TOutcome> Local(const TClient &client) = 0;
    // Computer control only when local.
    virtual std::future<TOutcome> TakeControl(const TClient &client) = 0;
    virtual std::future<TOutcome> SwitchOn(int channel, const TClient &client) = 0;
    virtual std::future<TOutcome> SwitchOff(int channel, const TClient &client) = 0;
    virtual std::future<TOutcome> CancelSwitchOn(int channel, const std::string &why) = 0;
    virtual std::future<TOutcome> SetSwitch(int number, int on, const TClient &client) = 0;
    virtual std::future<TOutcome> StoreSwitches(const TClient &client) = 0;
    virtual std::future<TOutcome> SelfTest(const TClient &client) = 0;
    // A step with the driver between two exchanges, not checked against the rules.
    virtual std::future<TOutcome> Run(TDriverJob job) = 0;
    // The reply a refresh of its own decoded for command at most maxAge ago.
    virtual std::optional<std::string> RecentReply(const std::string &command,
                                                   std::chrono::milliseconds maxAge) const = 0;
    virtual void Audit(const QString &operation, const QJsonObject &arguments,
                       const TOutcome &outcome, const TClient &client) const = 0;
};
