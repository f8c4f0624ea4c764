#pragma once
// TInstrumentSession: one instrument's line. A thread of its own owns the driver and makes every
// exchange: the refresh at the polling period, the operations queued to it (run between
// exchanges, one at a time), the power-on delay and the self test. Front ends only read the
// published snapshot and queue operations; nothing they do waits on the serial line. A front end
// with an event loop is told of each snapshot by a queued signal, one that blocks a thread by
// WaitChange.

#include "core/SelfTestProcedure.h"
#include "core/instrument/InstrumentAccess.h"
#include "core/instrument/LineLoss.h"
#include "core/instrument/Rules.h"
#include "core/instrument/Snapshot.h"
#include "device/DeviceModel.h"
#include "device/LineLease.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class TDriver;

class TInstrumentSession : public QObject, public TInstrumentAccess
{
    Q_OBJECT
public:
    // What Stop does with the control mode (a read-only session sends nothing at all).
    enum class THandBack {
        Always,  // "ML" as the port closes, whatever the mode
        IfTaken, // "ML", its reply awaited, only when TakeControl took computer control
        Never,   // the port is released and the instrument left in its mode
    };
    struct TSettings {
        std::string Port;
        // 0: no polling. The session connects and identifies the instrument ("I", "M?") and
        // then puts on the line only what operations ask for (a command-line client).
        int PollingPeriodMs = 200;
        int PowerOnDelayMs = 3000;
        bool ReadOnly = false;
        // Stop switches every SLD off and checks it before the instrument is handed back; a
        // loss of the line longer than LongLossMs switches them off as soon as it is back.
        bool SwitchOffOnStop = false;
        int LongLossMs = 10000;
        // A line that fails (an error, a hang-up, no answer) or a port that does not open is
        // tried again by itself: after about 1 s, then at most every 5 s (RetryDelay). The same
        // instrument gets back the control mode it had; another one is not taken.
        bool AutoReconnect = false;
        THandBack HandBack = THandBack::Always;
        std::string ErrLogPath; // the driver's error log (UTF-8); empty: none
        int WakeFd = -1;        // readable: the waits of opening the port end at once (a signal)
        TSelfTestTiming SelfTest;
        // The audit log every change is appended to ("audit.jsonl"), as which front end; empty
        // path: none.
        std::string AuditPath;
        std::string FrontEnd = "tango";
        std::string SettingsError; // a property that does not parse: the device stays in FAULT
        std::string LastAction;    // told by Status from the start: what the previous worker did
    };
    using TOutcome = TSessionOutcome;
    using TClient = TSessionClient;
    using TSnapshotPtr = std::shared_ptr<const TInstrumentSnapshot>;

    explicit TInstrumentSession(TSettings settings);
    ~TInstrumentSession() override;
    TInstrumentSession(const TInstrumentSession &) = delete;
    TInstrumentSession &operator=(const TInstrumentSession &) = delete;

    const TSettings &Settings() const { return FSettings; }
    bool ReadOnly() const override { return FSettings.ReadOnly; }
    int WhenPublished(std::function<void()> fn) override { return FCallbacks.Add(std::move(fn)); }
    void StopWhenPublished(int id) override { FCallbacks.Remove(id); }

    // How connecting went, once the port was opened and the instrument identified or not: done,
    // or failed (NotConnected) with the reason; the model holds the link failure.
    std::shared_future<TOutcome> Connection() const { return FConnection; }

    // The latest published state; cheap, never waits on the line.
    TSnapshotPtr Snapshot() const override;
    // Waits until a snapshot newer than `seen` is published, Stop is called or the time is up;
    // returns the newest sequence number.
    uint64_t WaitChange(uint64_t seen, std::chrono::milliseconds timeout) const;

    // Ends a self test (SLDs off, channel switches put back), cancels a power-on delay, switches
    // every SLD off when SwitchOffOnStop says so, hands the instrument back to front-panel
    // control unless read-only, and joins the thread.
    void Stop();
    // The next Stop is a restart (the Tango device's Init): the instrument keeps its control
    // mode and its SLDs, whatever HandBack and SwitchOffOnStop say; a self test still ends.
    void RestartOnStop() { FRestart = true; }
    // After Stop: what the stop did to a running self test (empty when none ran), for the
    // Status of the device that follows on an Init.
    std::string StopNote() const { return FStopNote; }
    // After Stop: how the instrument was left, with the model before the port closed; failed
    // (LocalRefused) when a hand-back the settings asked for left it under computer control.
    const TOutcome &Ended() const { return FEnded; }

    // Commands. Each is checked against the rules at once (a refused one is answered without
    // touching the line) and again on the worker; the future holds the outcome.
    std::future<TOutcome> Remote(const TClient &client = {}) override;
    std::future<TOutcome> Local(const TClient &client = {}) override;
    std::future<TOutcome> SwitchOn(int channel,
                                   const TClient &client = {}) override; // returns in MOVING
    std::future<TOutcome> SwitchOff(int channel, const TClient &client = {}) override;
    std::future<TOutcome> SetSwitch(int number, int on,
                                    const TClient &client = {}) override; // on: 0 or 1
    std::future<TOutcome> StoreSwitches(const TClient &client = {}) override;
    std::future<TOutcome>
    SelfTest(const TClient &client = {}) override; // once started: RUNNING until the report
    // One command line as typed by service staff and the instrument's reply (in Reply), in any
    // control mode. A line that is not Sendable or longer than any command is refused
    // (BadArgument) and nothing is sent; a reply beginning with "!" is the instrument's refusal
    // of the line (failed, LineRefused).
    std::future<TOutcome> SendLine(const std::string &line, const TClient &client = {});
    // Ends a pending power-on delay of channel (as SwitchOn gave it) without sending anything;
    // done also when none was pending. why ends "SwitchOn(n) ..." in LastAction.
    std::future<TOutcome> CancelSwitchOn(int channel, const std::string &why) override;
    // The reply the session last decoded for command (a query of its refresh), when it came at
    // most maxAge ago; nothing otherwise. Any thread.
    std::optional<std::string> RecentReply(const std::string &command,
                                           std::chrono::milliseconds maxAge) const override;

    // Computer control ("MU", or "MC" for a type whose fourth letter is "D") when the
    // instrument is local, nothing sent when it is remote; failed (RemoteRefused) when it stays
    // local. What it took, a session that hands back IfTaken gives back at its end.
    std::future<TOutcome> TakeControl(const TClient &client = {}) override;
    // A front end's own step: job runs on the worker between two exchanges, with the driver,
    // whatever the link's state, and is answered with its outcome, the driver's messages and
    // model. Unlike the commands it is not checked against the rules: the step is the front
    // end's, and its exchanges go through the driver's Transact like the session's own.
    std::future<TOutcome> Run(TDriverJob job) override;
    // Records in the audit log a change the front end made with its own steps (Run).
    void Audit(const QString &operation, const QJsonObject &arguments, const TOutcome &outcome,
               const TClient &client = {}) const override;

signals:
    // Emitted on the worker after each published change: receivers on other threads get it
    // queued, the newest snapshot at the time they run may be newer still.
    void SnapshotPublished(TInstrumentSession::TSnapshotPtr snapshot);

private:
    using TJob = std::function<TOutcome()>;
    // What the audit log says of an operation besides its outcome.
    struct TAuditEntry {
        QString Operation;
        QJsonObject Arguments;
        TClient Client;
    };
    struct TQueued {
        TJob Job;
        std::promise<TOutcome> Promise;
        bool AnyLink = false; // run also once the link has failed
        std::optional<TAuditEntry> Audit;
    };
    // Answers the queued operation and records it.
    void Answer(TQueued &q, TOutcome o) const;
    void Audit(const TAuditEntry &entry, const TOutcome &o) const;
    // Records every SLD switched off (off: checked so) on an occasion ("on_stop", "after_loss").
    void AuditAllOff(const char *occasion, bool off) const;
    // Thrown between two exchanges when the worker must stop: a stop never leaves a reply on
    // its way, which the next identification of the port would read.
    struct TAborted {
    };
    void CheckStop() const;

    // Queues q unless the session stops or refused (called under the lock) says no; a refused
    // one is answered at once.
    std::future<TOutcome> Queue(TQueued q, const std::function<std::optional<TRefusal>()> &refused);
    std::future<TOutcome> Post(TOperation action, int a, int b, TJob job, TAuditEntry audit);
    std::future<TOutcome> PostAnyLink(TJob job, bool changes);
    TOutcome RunDriverJob(const TDriverJob &job);
    void TellConnection(TOutcome o);
    void Run();
    void Connect();
    // Opens the port and identifies the instrument with a new driver; false when that failed
    // (the link is failed with the reason).
    bool OpenAndIdentify();
    // The instrument answered "I" and "M?": the link is up; the first values are read.
    void Identified(bool first);
    // One more try at the port the line was lost on.
    void Reconnect();
    // The instrument is back after a loss (tried at triedAt): what it had is restored, or made
    // safe.
    void Restore(std::chrono::steady_clock::time_point triedAt);
    void Refresh();
    void RunJobs();
    bool JobsWaiting() const;
    // One exchange; false once the instrument stopped answering (then the link is failed).
    bool Exchange(const QString &command);
    void Publish();
    void Fail(const std::string &reason);
    std::optional<TOutcome> Refused(TOperation action, int a = 0, int b = 0) const;
    TOutcome LostOutcome() const;
    void Shutdown();

    // Actions on the worker (SLDActions.cpp).
    TOutcome DoRemote();
    TOutcome DoLocal();
    TOutcome DoSwitchOn(int channel);
    TOutcome PowerOnNow(int channel);
    void PowerOnIfDue(); // the power-on delay has ended: switch on and check
    TOutcome DoSwitchOff(int channel);
    TOutcome DoSetSwitch(int number, bool on);
    TOutcome DoStoreSwitches();
    TOutcome DoSelfTest();
    TOutcome DoSendLine(const QString &line);
    TOutcome DoTakeControl(TDriver &drv, const TClient &client = {});
    void CancelPowerOn(const std::string &why);
    void RunSelfTest();
    void SwitchAllOff();

    const TSettings FSettings;

    // Worker thread only.
    std::unique_ptr<TDriver> FDrv;
    TLineLease FLease;         // the worker holds the line for as long as it has the driver
    TInstrumentSnapshot FWork; // the state being built; copied out by Publish
    std::string FLastMessage;
    QStringList FMessages; // the driver's messages since the running job or connecting began
    bool FTookControl = false;
    bool FConnectionTold = false;
    std::promise<TOutcome> FConnected;
    TOutcome FEnded;
    QString FLastReply;
    // The last exchange whose reply was decoded; without one for ValidReplyBound the device is
    // not answering, however many lines come (the windows' 101 ticks of 70 ms).
    static constexpr std::chrono::milliseconds ValidReplyBound{101 * 70};
    std::chrono::steady_clock::time_point FLastValid{};
    std::optional<std::chrono::steady_clock::time_point> FPowerOnAt;
    // While the link is failed and AutoReconnect: the next try, and what the loss keeps.
    std::optional<std::chrono::steady_clock::time_point> FRetryAt;
    TLineLoss FLoss;
    bool FSelfTestRequested = false;
    int FCycle = 0;
    bool FAbortArmed = true; // off while Shutdown makes the instrument safe
    std::string FStopNote;

    // Shared, under FMutex.
    mutable std::mutex FMutex;
    mutable std::condition_variable FWake;    // jobs queued or stop
    mutable std::condition_variable FChanged; // snapshot published
    TSnapshotPtr FSnap;
    std::deque<TQueued> FJobs;
    bool FSelfTestQueued = false;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FRestart{false};
    std::shared_future<TOutcome> FConnection = FConnected.get_future().share();
    struct TRecent {
        std::string Reply;
        std::chrono::steady_clock::time_point At;
    };
    std::map<std::string, TRecent> FRecent; // by command; cleared when the link fails
    TPublishedCallbacks FCallbacks;

    std::thread FThread;
};

Q_DECLARE_METATYPE(TInstrumentSession::TSnapshotPtr)
