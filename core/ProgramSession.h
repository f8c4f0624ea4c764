#pragma once
// TProgramSession: the instrument as the desktop program has it, apart from any window: the
// window cycle (the 70 ms conversation with the instrument) on a thread of its own, ticked there
// by the session's own timer; the self test; and, while the instrument is connected, the same
// instrument served on the local socket to sldctl and scripts. main.cpp makes it before the
// windows and ends it after them. The windows are given it: the main window forwards the
// operator's requests to its cycle and draws what the cycle tells it, the power adjustment
// dialog runs its exchanges on the cycle's thread, the self-test window shows its run.

#include "core/instrument/CycleView.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

class QThread;
class QTimer;
class TIniFile;
class TCycleAccess;
class TDriver;
class THolder;
class TWindowCycle;

class TSelfTestRun;
class TServiceCycle;

class TProgramSession : public QObject
{
    Q_OBJECT
public:
    // Where the cycle runs: on a thread of its own (the program), or on the caller's, where a
    // test steps it (Tick) with polling stopped and a window's work runs at once.
    enum class TThreading { Caller, Own };
    // drv: the instrument, for as long as the session lives.
    explicit TProgramSession(TDriver &drv, TThreading threading = TThreading::Own);
    ~TProgramSession() override;
    TProgramSession(const TProgramSession &) = delete;
    TProgramSession &operator=(const TProgramSession &) = delete;

    TDriver &Driver() const { return FDrv; }
    TWindowCycle &Cycle() const { return *FCycle; }
    // The self test, run on a thread of its own while the cycle rests; the self-test window
    // shows what it tells.
    TSelfTestRun &SelfTest() const { return *FSelfTest; }
    // The service window's conversation (one line at a time, its own 100 ms tick), on the
    // cycle's thread; the service window listens to it and hands it its lines.
    TServiceCycle &ServiceCycle() const { return *FServiceCycle; }
    // The service window is shown, the window cycle resting: the service cycle ticks, its
    // changes recorded in the audit log; pollTemperature: the common page is on display.
    void StartServiceCycle(bool pollTemperature);
    // The service window closes: the service cycle stops once its last tick has ended.
    void StopServiceCycle();
    // A line for the service cycle (only the last one queued goes out, at its next tick).
    void QueueServiceLine(const QString &line);
    // Whether the service cycle reads the temperature when nothing is queued (the common page).
    void PollServiceTemperature(bool poll);
    // One tick of the service cycle now, and its own ticks stopped (a test steps it).
    void TickServiceCycle();
    void StopServiceTicking();

    // Polling: the cycle ticks every TWindowCycle::TickMs on its own thread while started. The
    // main window stops it while its own work has the line and starts it again after.
    void StartPolling();
    void StopPolling();
    bool Polling() const { return FPolling; }
    int PollingPeriodMs() const;
    // The port, on the cycle's thread while the cycle rests; the operator's choice of port ends
    // any waiting for a lost instrument. Open: once the instrument has answered, a remote one's
    // switches are read (no "USB MODE" press does it) and the cycle goes on; then runs on
    // context's thread with the view. Close: "ML" first when remote, then the port released.
    void Open(const QString &port, QObject *context, std::function<void(const TCycleView &)> then);
    void Close(QObject *context);

    // Data logging: a record every intervalMs (its timer on the cycle's thread), read as soon as
    // the line is free. Stop cancels a record waiting for the line or being read (off means
    // off); Pause only stops the schedule (the self test or the service window has the line).
    void StartDataLog(int intervalMs);
    void StopDataLog();
    void PauseDataLog();
    bool DataLogging() const { return FLogging; }
    // One record asked for now (what the schedule asks for at each interval).
    void LogTick();

    // The operator's requests. Each is recorded on the cycle's thread and served by the ticks to
    // come in the cycle's fixed order; the cycle tells its view at once (Changed).
    // SLD tag (1-4, 0 all) toggled after the power-on delay while every SLD is off (anySldOn:
    // as the window shows them), at once otherwise. Returns when it is due, for the countdown.
    QDateTime ToggleSld(int tag, bool anySldOn);
    // A pending toggle is forgotten: nothing is sent for it.
    void CancelSldToggle();
    // Local when remote, remote when local; with readSwitches, the switches are read after.
    void ToggleControl(bool readSwitches);
    // Switch number toggled; the switches stored as they are; the switches read.
    void ToggleSwitch(int number);
    void StoreSwitches();
    // Service mode with the access code when not in it, back to local control when in it.
    void ToggleServiceMode(const QString &accessCode);
    // The serial number stored (a Sendable text).
    void StoreSerial(const QString &serial);
    // Work that needs a window and the line: the cycle rests once it is due and announces it
    // (WindowWorkDue); Resume after the work.
    void RequestWindowWork(TWindowWork work);
    // The cycle rests from now on, for the window's work with the port (waits for it).
    void RestNow();
    // The window's work has ended: the cycle goes on.
    void Resume();
    // What the cycle queries besides the channel states: the channel and parameter on display
    // (1-based), the heat-sink temperature too (3 kinds of query) or not (2).
    void ShowParameter(int channel, int param);
    void SetQueriesPerRound(int kinds);
    // The round of queries starts again with the channel states.
    void RestartRound();
    // What was sent and requested of the connection before is forgotten (a new identification).
    void ForgetRequests();
    // What the instrument sent meanwhile is dropped (before the service window takes over).
    void DropInput();
    // A window's exchanges (the power levels) run on the cycle's thread while it rests: work
    // there, then `then` on context's thread with the view as the work left it.
    void RunWork(std::function<void(TDriver &)> work, QObject *context,
                 std::function<void(const TCycleView &)> then = {});

    // fn runs on the cycle's thread (at once there), and the cycle then tells its view: how each
    // request above reaches the cycle (and a test's own).
    void Request(std::function<void(TWindowCycle &)> fn);
    // fn (an exchange or a few) runs on the cycle's thread at the next tick the line is free.
    void RunWhenFree(std::function<void()> fn);
    // One tick now, on the cycle's thread (what a test steps the cycle with, polling stopped).
    void Tick();

    // What the settings file says of the instrument's session.
    struct TSettings {
        bool RestOnServiceMode = false; // [SERVICE] SERVICEVIEW: the service window takes over
        int PowerOnDelayMs = 0;       // [SETTINGS] POWERONDELAY (3000 when absent), also a client's
        bool SwitchOffOnStop = false; // [SETTINGS] SWITCHOFFONSTOP: every SLD off before End
        bool AutoReconnect = true;    // [SETTINGS] AUTORECONNECT
        int LongLossMs = 10000;       // [SETTINGS] LONGLOSS in s: a longer loss switches SLDs off
        bool Serve = true;            // [SHARING] SERVE: the instrument is served to others
        QString Group; // [SHARING] GROUP: the group let in besides the user; empty none
    };
    static TSettings SettingsFrom(const TIniFile &ini);
    // Takes the settings (the audit log at its default place); serving starts once connected.
    void Configure(const TSettings &settings);
    const TSettings &Settings() const { return FSettings; }
    // Nothing is served from now on (the program closes).
    void EndSharing();
    // How many clients share the instrument now.
    int Clients() const { return FClients; }

    // The program closes: nothing is served any more, the cycle rests, every SLD goes off first
    // when the settings say so (checked, and recorded), the instrument is handed back ("ML")
    // and the port released, and the cycle's thread ends.
    void End();

signals:
    void ClientsChanged(int clients);
    // What the cycle tells, on the session's thread (see TWindowCycle).
    void Changed(const TCycleView &view);
    void Reconnected(const TCycleView &view);
    void OtherInstrumentFound(const TCycleView &view);
    void NotConnected();
    void WindowWorkDue(TWindowWork work);
    void LogMessage(const QString &text);
    void Identified(const TCycleView &view);
    void SwitchesRead(const TCycleView &view);
    void ModeChanged(const TCycleView &view);

private:
    // The cycle comes back to this thread and its thread ends (End's last step); the cycle then
    // runs on this thread, at once.
    void StopThread();
    // fn runs on the service cycle's thread: at once there, queued otherwise.
    void OnServiceCycle(std::function<void(TServiceCycle &)> fn);
    // running says at once whether timer runs; the timer, the cycle's, is started (every
    // intervalMs, or at its own interval for 0) or stopped on the cycle's thread, unless asked
    // otherwise meanwhile.
    void RunTimer(QTimer *timer, std::atomic<bool> &running, bool run, int intervalMs = 0);
    // Serving starts once the port is open and the instrument identified, and ends when the
    // port closes or changes; while a lost line is waited for, the clients wait with it.
    void FollowSharing(const TCycleView &view);
    void StopSharing();
    void CountClients();

    TDriver &FDrv;
    std::unique_ptr<TWindowCycle> FCycle;
    std::unique_ptr<TSelfTestRun> FSelfTest;
    std::unique_ptr<TServiceCycle> FServiceCycle;
    QThread *FThread = nullptr;
    QTimer *FTicks = nullptr; // a child of the cycle: it lives and fires on the cycle's thread
    std::atomic<bool> FPolling = false;
    QTimer *FLogTicks = nullptr; // the same
    std::atomic<bool> FLogging = false;

    TSettings FSettings;
    bool FConfigured = false; // nothing is served before the settings are taken
    bool FEnded = false;
    std::unique_ptr<TCycleAccess> FAccess;
    std::unique_ptr<THolder> FHolder;
    QString FSharedPort;
    int FClients = 0;
    QTimer *FCountTimer = nullptr; // the client count, also while nothing is polled
};
