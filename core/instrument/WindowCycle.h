#pragma once
// TWindowCycle: the desktop's conversation with the instrument, one tick (70 ms) at a time. One
// command is on the line at a time; its reply is collected over the following ticks and given up
// on the 101st. The operator's requests go first, in a fixed order (control mode, the work of a
// window, the serial number, service mode, a switch, an SLD at the end of its power-on delay);
// otherwise every eleventh tick sends one query of the round (the channel states, the heat-sink
// temperature or the displayed parameter). A data-log record waits for the line and is then read
// at once. The cycle only talks to the instrument: what needs a window (a question, the self
// test, the power adjustment dialog, a message) is announced by signal, never opened from a tick.

#include "core/AuditLog.h"
#include "core/DataLogRecord.h"
#include "core/instrument/CycleView.h"
#include "core/instrument/LineLoss.h"
#include "device/DeviceModel.h"
#include "device/LineLease.h"
#include "device/ReplyCollector.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>

class QThread;
class TDriver;

class TWindowCycle : public QObject
{
    Q_OBJECT
public:
    static constexpr int TickMs = 70;
    // Idle ticks between two queries of the round.
    static constexpr int IdleTicksPerQuery = 10;

    using TWindowWork = ::TWindowWork;

    explicit TWindowCycle(TDriver &drv, QObject *parent = nullptr);

    // One tick: collects the awaited reply or sends the next command.
    void Tick();
    // Work with what the cycle may be working on happens on the cycle's thread: fn runs there,
    // at once when that is the caller's.
    void Post(std::function<void()> fn);
    // Posts a tick, unless one is waiting already.
    void PostTick();
    // Runs fn on the cycle's thread and waits for it (the window's start and close).
    void Call(const std::function<void()> &fn);

    TCycleView View() const;
    // The view another thread may make while the driver is lent to it: the model only.
    TCycleView LentView() const;
    // Tells the window the view as it is now (Changed).
    void Publish();
    // The instrument entering service mode makes the cycle rest for the service window.
    void SetRestOnServiceMode(bool rest) { FRestOnServiceMode = rest; }
    // The cycle rests from now on, for work the window does with the driver (opening the port,
    // the service window), until Resume.
    void RestNow(TWindowWork work = TWindowWork::Window);
    // A window's exchanges (opening the port, the power levels, the service window's lines) run
    // on the cycle's thread, where the driver is worked with, while the cycle rests: work runs
    // there, then `then` on the caller's thread (context's) with the view as the work left it.
    // On the caller's own thread both run at once.
    using TDriverWork = std::function<void(TDriver &)>;
    void RunWork(TDriverWork work, QObject *context,
                 std::function<void(const TCycleView &)> then = {});
    // fn (an exchange or a few) runs on the cycle's thread at the next tick the line is free.
    void RunWhenFree(std::function<void()> fn) { FWhenFree.push_back(std::move(fn)); }

    // The round of queries: the channel and parameter on display (1-based), and how many kinds
    // of query the round has (2: channel states and the parameter, 3: and the temperature).
    void SetDisplayed(int channel, int param);
    void SetQueriesPerRound(int n) { FQueriesPerRound = n; }
    int QueriesPerRound() const { return FQueriesPerRound; }
    // The round starts again with the channel states (the first query after the start).
    void RestartRound() { FRoundIndex = 1; }
    int RoundIndex() const { return FRoundIndex; }

    // Requests, served by the ticks to come.
    // Local when remote, remote when local.
    void ToggleControl() { FToggleControl = true; }
    bool ControlTogglePending() const { return FToggleControl; }
    // "US" with suffix: a switch number, "S" to store, "?" to read.
    void RequestSwitch(const QString &suffix) { FSwitch = suffix; }
    QString PendingSwitch() const { return FSwitch; }
    // "UC" tag (0 all) once due has passed.
    void ScheduleSldToggle(int tag, const QDateTime &due);
    void CancelSldToggle();
    int PendingSld() const { return FSldTag; }
    QDateTime SldDue() const { return FSldDue; }
    // Service mode with the access code when not in it, back to local control when in it.
    void ToggleServiceMode(const QString &accessCode);
    // Forgets what was sent and requested of the connection before (a new identification).
    void Reset();
    // Stores the instrument's serial number (a Sendable text).
    void SetSerial(const QString &serial);
    bool SerialPending() const { return FSerial.has_value(); }
    void RequestWindowWork(TWindowWork work);
    bool WorkRequested(TWindowWork work) const { return FWorkRequested.contains(work); }
    // The window's work has ended: the cycle goes on and the line is free again.
    void Resume();
    bool Resting() const { return FResting.load() != TWindowWork::None; }
    // The window lends the driver on to another thread while the cycle rests (the self test),
    // and takes it back.
    void SetLentElsewhere(bool lent) { FLentElsewhere = lent; }

    // The audit log the changes the cycle sends are recorded in, with their results; empty:
    // none.
    void SetAuditPath(const QString &path) { FChange.SetLog(path); }
    // Every SLD off and checked, for a close with "switch every SLD off first" set; only under
    // computer control (the front panel's SLDs are its own). False when one stays on or the
    // instrument did not answer. Recorded in the audit log.
    bool SwitchAllOffNow();
    // A data-log record: read at once when the line is free, otherwise as soon as it is; not
    // read under local control. Written to the data file as it is read.
    void RequestLogRecord();
    // Logging was switched off: a record waiting or being read is not written.
    void CancelLogRecord();
    bool LogPending() const { return FLogPending; }

    // A reply is awaited.
    bool Awaiting() const { return FAwaiting; }
    // The collection so far of the awaited reply (the reply buffer).
    QString &Received() { return FReceived; }
    void SetAwaiting(bool awaiting) { FAwaiting = awaiting; }
    // A reply awaited, no record waiting, the line not held: another exchange may start.
    bool LineFree() const;

    // A lost line (the instrument stopped answering, the port went) is tried again by
    // itself, after about 1 s and then at most every 5 s, with no dialog. The same instrument
    // gets back the computer control it had and nothing else; another one is announced
    // (OtherInstrumentFound) and not taken. With switchOffAfterLongLoss a loss longer than
    // longLossMs switches every SLD off as soon as the instrument is back.
    void SetAutoReconnect(bool on, bool switchOffAfterLongLoss = false, int longLossMs = 10000);
    // "Connection" takes over: the waiting ends.
    void StopWaiting();
    // A self test cut short by the loss left SLDs on: they go off as soon as the instrument is
    // back, before anything else.
    void SwitchOffWhenBack() { FLoss.SwitchOffWhenBack(); }

signals:
    // The instrument is back after a loss, identified and its control mode restored.
    void Reconnected(const TCycleView &view);
    // Another instrument answered after a loss (view.OtherInstrument says which).
    void OtherInstrumentFound(const TCycleView &view);
    // After every tick and request: what the window shows.
    void Changed(const TCycleView &view);
    // The driver's news from the cycle's own exchanges, with the view as each left it.
    void Identified(const TCycleView &view);
    void SwitchesRead(const TCycleView &view);
    void ModeChanged(const TCycleView &view);
    // The driver is not connected: the ticks have nothing to do until it is again.
    void NotConnected();
    // The line is the window's for this work until Resume.
    void WindowWorkDue(TWindowWork work);
    // A data-log record could not be written (the message says why), or writing works again
    // after records were lost.
    void LogMessage(const QString &text);

private:
    void BeginWaiting();
    void ScheduleRetry();
    void TryReconnect();
    void RestoreAfterLoss();
    // "UC?", "UC9" when one is on, "UC?": every SLD off and checked; recorded in the audit log
    // with occasion ("on_stop", "after_loss") set.
    bool SwitchAllOff(const QString &occasion);
    void Collect();
    void Send(const QString &command);
    void SendRoundQuery();
    void ReadLogRecord();

    TDriver &FDrv;
    bool FChanged = false; // since the last Publish
    mutable TDeviceModelPtr FLastModel = std::make_shared<const TDeviceModel>();
    // The self test's thread has the driver while the cycle rests for it.
    std::atomic<bool> FLentElsewhere = false;
    // Whether this thread may read the driver now.
    bool DriverMine() const;

    bool FAwaiting = false;
    TPendingChange FChange; // what the line awaiting its reply changes
    QString FReceived;
    int FWaitTicks = 0;
    TReplyCollector FReplies{u'\n', FReceived, FWaitTicks};
    int FIdleTicks = 0;
    int FRoundIndex = 0;
    int FQueriesPerRound = 0;
    int FChannel = 1;
    int FParam = 1;

    bool FToggleControl = false;
    QString FSwitch;
    int FSldTag = 0;
    QDateTime FSldDue{QDate(1899, 12, 30), QTime(0, 0)};
    std::optional<QString> FServiceCode;
    std::optional<QString> FSerial;
    QList<TWindowWork> FWorkRequested; // in the order they are served
    std::atomic<TWindowWork> FResting = TWindowWork::None;
    bool FRestOnServiceMode = false;
    std::vector<std::function<void()>> FWhenFree;
    std::atomic<bool> FTickPosted = false;

    bool FAutoReconnect = false;
    bool FSwitchOffAfterLongLoss = false;
    int FLongLossMs = 10000;
    bool FWaiting = false;
    bool FWasConnected = false; // a tick saw this connection up: its loss is waited out
    int FWaitGeneration = 0;    // a try scheduled before StopWaiting does nothing
    TLineLoss FLoss;
    QString FWaitPort, FWaitReason, FOtherInstrument;
    QDateTime FLastRead;
    // Under computer control as the last connected tick saw it: at a loss, the mode to restore.
    bool FRemoteLastSeen = false;
    int FCancelledSld = 0;

    bool FLogPending = false;
    bool FLogCancelled = false;
    qint64 FLogRecordsLost = 0; // records not written since writing last worked
};
