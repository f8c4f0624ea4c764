/*
 * Runs the instrument's window cycle, self test and service cycle for the desktop program, apart
 * from any window. Each operator request is wrapped in a lambda posted to the cycle's thread and
 * followed by one Publish. The cycle's signals are relayed through the session so windows receive
 * them on the session's thread. The poll and log timers live on the cycle's thread and are started
 * or stopped there through RunTimer. Each Changed view decides whether the instrument is served on
 * the local socket. End and the destructor run the same order: stop sharing, stop the timers,
 * bring the cycles home and stop their thread.
 */
#include "core/ProgramSession.h"

#include "core/AuditLog.h"
#include "core/IniFile.h"
#include "core/instrument/CycleAccess.h"
#include "core/instrument/Rules.h"
#include "core/instrument/SelfTestRun.h"
#include "core/instrument/ServiceCycle.h"
#include "core/instrument/WindowCycle.h"
#include "core/share/Holder.h"
#include "core/share/SocketPlace.h"
#include "device/Commands.h"
#include "device/Driver.h"

#include <QThread>
#include <QTimer>
#include <algorithm>

TProgramSession::TProgramSession(TDriver &drv, TThreading threading)
    : FDrv(drv), FCycle(std::make_unique<TWindowCycle>(drv)),
      FSelfTest(std::make_unique<TSelfTestRun>(&drv)),
      FServiceCycle(std::make_unique<TServiceCycle>(drv))
{
    // Parented to the cycle, so moveToThread below carries the timer along; it must then be
    // started and stopped on that thread, which is why RunTimer posts those calls.
    FTicks = new QTimer(FCycle.get());
    FTicks->setObjectName(QStringLiteral("PollTimer"));
    FTicks->setInterval(TWindowCycle::TickMs);
    connect(FTicks, &QTimer::timeout, FCycle.get(), &TWindowCycle::Tick);
    FLogTicks = new QTimer(FCycle.get());
    FLogTicks->setObjectName(QStringLiteral("DataLogTimer"));
    // The context is the cycle, so LogTick runs on the cycle's thread; it only posts a request.
    connect(FLogTicks, &QTimer::timeout, FCycle.get(), [this] { LogTick(); });
    // With TThreading::Caller no thread is made: the cycle stays on the caller's thread and
    // StopThread returns at once.
    if (threading == TThreading::Own) {
        FThread = new QThread(this);
        FThread->setObjectName(QStringLiteral("cycle"));
        FCycle->moveToThread(FThread);
        // The service cycle shares the cycle's thread, so OnServiceCycle's calls are queued to it
        // and StopServiceCycle can use the cycle's Call.
        FServiceCycle->moveToThread(FThread);
        FThread->start();
    }
    // Connected before the relays below, so serving follows a view before the windows see the same
    // Changed.
    connect(FCycle.get(), &TWindowCycle::Changed, this, &TProgramSession::FollowSharing);
    // The windows listen to the session, never to the cycle: its news reach them on this thread.
    TWindowCycle *cycle = FCycle.get();
    connect(cycle, &TWindowCycle::Changed, this, &TProgramSession::Changed);
    connect(cycle, &TWindowCycle::Reconnected, this, &TProgramSession::Reconnected);
    connect(cycle, &TWindowCycle::OtherInstrumentFound, this,
            &TProgramSession::OtherInstrumentFound);
    connect(cycle, &TWindowCycle::NotConnected, this, &TProgramSession::NotConnected);
    connect(cycle, &TWindowCycle::WindowWorkDue, this, &TProgramSession::WindowWorkDue);
    connect(cycle, &TWindowCycle::LogMessage, this, &TProgramSession::LogMessage);
    connect(cycle, &TWindowCycle::Identified, this, &TProgramSession::Identified);
    connect(cycle, &TWindowCycle::SwitchesRead, this, &TProgramSession::SwitchesRead);
    connect(cycle, &TWindowCycle::ModeChanged, this, &TProgramSession::ModeChanged);
    // The self test has the driver to itself from its start to its end: the cycle rests and
    // does not look at it meanwhile.
    connect(FSelfTest.get(), &TSelfTestRun::Started, this, [this] {
        FCycle->SetLentElsewhere(true);
        TAuditLog(TAuditLog::DefaultPath())
            .Record(QStringLiteral("window"), {QStringLiteral("selftest"), {}}, true);
    });
    connect(FSelfTest.get(), &TSelfTestRun::Ended, this, [this] {
        const TSelfTestOutcome &o = FSelfTest->Outcome();
        TAuditLog(TAuditLog::DefaultPath())
            .Record(QStringLiteral("window"), {QStringLiteral("selftest_end"), {}}, !o.Stopped,
                    o.Summary);
        // The cycle is handed the driver back before any switch-off is requested, so that request
        // is not held up by the lending.
        FCycle->SetLentElsewhere(false);
        // Cut short by a lost line with SLDs it could not switch off: they go off once the
        // instrument is back.
        if (o.Stopped && !o.NotRestored.isEmpty())
            Request([](TWindowCycle &c) { c.SwitchOffWhenBack(); });
    });
    // Parented to the session, not the cycle: it fires on the session's thread, where FHolder
    // lives. It runs every 500 ms, but only while something is served.
    FCountTimer = new QTimer(this);
    FCountTimer->setObjectName(QStringLiteral("ShareTimer"));
    FCountTimer->setInterval(500);
    connect(FCountTimer, &QTimer::timeout, this, &TProgramSession::CountClients);
}

TProgramSession::~TProgramSession()
{
    // Sharing ends first, so no holder refers to FAccess or the cycle; the thread stops last, so
    // the cycles are back on this thread before their unique_ptrs destroy them. The driver is not
    // closed here; End does that.
    EndSharing();
    StopPolling();
    PauseDataLog();
    StopThread();
}

void TProgramSession::Request(std::function<void(TWindowCycle &)> fn)
{
    // Captures the cycle rather than this, and publishes after fn, so each request yields exactly
    // one view.
    FCycle->Post([cycle = FCycle.get(), fn = std::move(fn)] {
        fn(*cycle);
        cycle->Publish();
    });
}

QDateTime TProgramSession::ToggleSld(int tag, bool anySldOn)
{
    // The due time is fixed on this thread, so the countdown returned matches the moment the cycle
    // is given.
    const QDateTime due =
        QDateTime::currentDateTime().addMSecs(PowerOnWaitMs(anySldOn, FSettings.PowerOnDelayMs));
    Request([tag, due](TWindowCycle &c) { c.ScheduleSldToggle(tag, due); });
    return due;
}

void TProgramSession::CancelSldToggle()
{
    Request([](TWindowCycle &c) { c.CancelSldToggle(); });
}

void TProgramSession::ToggleControl(bool readSwitches)
{
    Request([readSwitches](TWindowCycle &c) {
        c.ToggleControl();
        if (readSwitches)
            c.RequestSwitch(QChar(Commands::SwitchStateSuffix));
    });
}

void TProgramSession::ToggleSwitch(int number)
{
    Request([number](TWindowCycle &c) { c.RequestSwitch(QString::number(number)); });
}

void TProgramSession::StoreSwitches()
{
    Request([](TWindowCycle &c) { c.RequestSwitch(QChar(Commands::StoreSwitchesSuffix)); });
}

void TProgramSession::ToggleServiceMode(const QString &accessCode)
{
    Request([accessCode](TWindowCycle &c) { c.ToggleServiceMode(accessCode); });
}

void TProgramSession::StoreSerial(const QString &serial)
{
    Request([serial](TWindowCycle &c) { c.SetSerial(serial); });
}

void TProgramSession::RequestWindowWork(TWindowWork work)
{
    Request([work](TWindowCycle &c) { c.RequestWindowWork(work); });
}

void TProgramSession::RestNow()
{
    // Call rather than Request: the caller goes on only once the cycle rests, and no view is
    // published.
    FCycle->Call([cycle = FCycle.get()] { cycle->RestNow(); });
}

void TProgramSession::Resume()
{
    Request([](TWindowCycle &c) { c.Resume(); });
}

void TProgramSession::ShowParameter(int channel, int param)
{
    Request([channel, param](TWindowCycle &c) { c.SetDisplayed(channel, param); });
}

void TProgramSession::SetQueriesPerRound(int kinds)
{
    Request([kinds](TWindowCycle &c) { c.SetQueriesPerRound(kinds); });
}

void TProgramSession::RestartRound()
{
    Request([](TWindowCycle &c) { c.RestartRound(); });
}

void TProgramSession::ForgetRequests()
{
    Request([](TWindowCycle &c) { c.Reset(); });
}

void TProgramSession::DropInput()
{
    // Whatever line is waiting is read and thrown away; nothing runs after.
    FCycle->RunWork([](TDriver &drv) { drv.GetLine(); }, nullptr);
}

void TProgramSession::RunWork(std::function<void(TDriver &)> work, QObject *context,
                              std::function<void(const TCycleView &)> then)
{
    FCycle->RunWork(std::move(work), context, std::move(then));
}

void TProgramSession::OnServiceCycle(std::function<void(TServiceCycle &)> fn)
{
    // With the default connection type the functor runs directly when already on the service
    // cycle's thread, and is queued otherwise.
    QMetaObject::invokeMethod(FServiceCycle.get(),
                              [cycle = FServiceCycle.get(), fn = std::move(fn)] { fn(*cycle); });
}

void TProgramSession::StartServiceCycle(bool pollTemperature)
{
    // The audit path is resolved here and set before Start, so the start can already be recorded.
    OnServiceCycle([pollTemperature, audit = TAuditLog::DefaultPath()](TServiceCycle &c) {
        c.SetAuditPath(audit);
        c.Start();
        c.SetPollTemperature(pollTemperature);
    });
}

void TProgramSession::StopServiceCycle()
{
    FCycle->Call([cycle = FServiceCycle.get()] { cycle->Stop(); });
}

void TProgramSession::QueueServiceLine(const QString &line)
{
    OnServiceCycle([line](TServiceCycle &c) { c.Queue(line); });
}

void TProgramSession::PollServiceTemperature(bool poll)
{
    OnServiceCycle([poll](TServiceCycle &c) { c.SetPollTemperature(poll); });
}

void TProgramSession::TickServiceCycle()
{
    OnServiceCycle([](TServiceCycle &c) { c.Tick(); });
}

void TProgramSession::StopServiceTicking()
{
    OnServiceCycle([](TServiceCycle &c) { c.StopTicking(); });
}

void TProgramSession::RunTimer(QTimer *timer, std::atomic<bool> &running, bool run, int intervalMs)
{
    // The flag changes at once, so Polling() and DataLogging() report the latest request. A posted
    // call whose run differs from the flag is stale: for Start then Stop in quick succession, the
    // start call sees false and returns, and only the stop acts.
    running = run;
    FCycle->Post([timer, &running, run, intervalMs] {
        if (running != run) // asked otherwise since
            return;
        if (!run)
            timer->stop();
        else if (intervalMs > 0)
            timer->start(intervalMs);
        else
            timer->start();
    });
}

void TProgramSession::StartPolling()
{
    RunTimer(FTicks, FPolling, true);
}

void TProgramSession::StopPolling()
{
    RunTimer(FTicks, FPolling, false);
}

int TProgramSession::PollingPeriodMs() const
{
    // Reading from this thread relies on FTicks's interval being set only in the constructor;
    // RunTimer never passes one for it.
    return FTicks->interval();
}

void TProgramSession::Open(const QString &port, QObject *context,
                           std::function<void(const TCycleView &)> then)
{
    TWindowCycle *cycle = FCycle.get();
    cycle->RunWork(
        [port, cycle](TDriver &drv) {
            // Choosing a port ends waiting for a lost instrument before the port is opened.
            cycle->StopWaiting();
            drv.Open(port);
            if (drv.Model().Connected && drv.Model().Remote)
                drv.Transact(Commands::SwitchState());
            // The cycle resumes even when the open failed; then runs afterwards with the resulting
            // view.
            cycle->Resume();
        },
        context, std::move(then));
}

void TProgramSession::Close(QObject *context)
{
    TWindowCycle *cycle = FCycle.get();
    cycle->RunWork(
        [cycle](TDriver &drv) {
            cycle->StopWaiting();
            // When not connected only the waiting ends.
            if (drv.Model().Connected)
                drv.Close();
        },
        context);
}

void TProgramSession::StartDataLog(int intervalMs)
{
    RunTimer(FLogTicks, FLogging, true, intervalMs);
}

void TProgramSession::PauseDataLog()
{
    RunTimer(FLogTicks, FLogging, false);
}

void TProgramSession::StopDataLog()
{
    // The stop is posted before the cancel, so on the cycle's thread the timer is stopped first
    // and cannot ask for a record after the cancel.
    PauseDataLog();
    Request([](TWindowCycle &c) { c.CancelLogRecord(); });
}

void TProgramSession::LogTick()
{
    Request([](TWindowCycle &c) { c.RequestLogRecord(); });
}

void TProgramSession::RunWhenFree(std::function<void()> fn)
{
    Request([fn = std::move(fn)](TWindowCycle &c) { c.RunWhenFree(fn); });
}

void TProgramSession::Tick()
{
    FCycle->PostTick();
}

TProgramSession::TSettings TProgramSession::SettingsFrom(const TIniFile &ini)
{
    TSettings s;
    s.RestOnServiceMode = ini.ReadBool("SERVICE", "SERVICEVIEW", false);
    s.PowerOnDelayMs = ini.ReadInteger("SETTINGS", "POWERONDELAY", 3000);
    s.SwitchOffOnStop = ini.ReadBool("SETTINGS", "SWITCHOFFONSTOP", false);
    s.AutoReconnect = ini.ReadBool("SETTINGS", "AUTORECONNECT", true);
    // LONGLOSS is in seconds, clamped to 0..86400 before scaling: absent gives 10000 ms, 100000
    // gives 86400000 ms, -5 gives 0.
    s.LongLossMs = std::clamp(ini.ReadInteger("SETTINGS", "LONGLOSS", 10), 0, 86400) * 1000;
    s.Serve = ini.ReadBool("SHARING", "SERVE", true);
    s.Group = ini.ReadString("SHARING", "GROUP", QString());
    return s;
}

void TProgramSession::Configure(const TSettings &settings)
{
    FSettings = settings;
    FConfigured = true;
    // The cycle gets its own copy of the settings; FSettings stays on this thread for
    // FollowSharing and End.
    Request([s = settings, audit = TAuditLog::DefaultPath()](TWindowCycle &c) {
        c.SetRestOnServiceMode(s.RestOnServiceMode);
        c.SetAuditPath(audit);
        c.SetAutoReconnect(s.AutoReconnect, s.SwitchOffOnStop, s.LongLossMs);
    });
}

void TProgramSession::EndSharing()
{
    // Keeps FollowSharing from serving again after this.
    FEnded = true;
    StopSharing();
}

void TProgramSession::FollowSharing(const TCycleView &view)
{
    const bool connected = view.Model->Connected;
    const QString port = view.Model->CommPort;
    // Serving stops when the line is gone and not being waited for, or when the port changed.
    // While a lost instrument is waited for (Waiting, not connected), the holder stays.
    if (FHolder && ((!connected && !view.Waiting) || (connected && port != FSharedPort)))
        StopSharing();
    if (FHolder || !FConfigured || !FSettings.Serve || FEnded || !connected || port.isEmpty())
        return;
    // FAccess is made before the holder, which is built on it; both are reset holder first.
    FAccess = std::make_unique<TCycleAccess>(*FCycle, FDrv, FSettings.PowerOnDelayMs,
                                             TAuditLog::DefaultPath(), view);
    THolder::TSettings h;
    h.Port = port;
    h.Program = QStringLiteral("tervalonique");
    h.PowerOnDelayMs = FSettings.PowerOnDelayMs;
    if (!FSettings.Group.isEmpty())
        h.Group = SocketPlace::GroupNamed(FSettings.Group);
    FHolder = std::make_unique<THolder>(*FAccess, h);
    FSharedPort = port;
    // Not served (no runtime folder, another holder): the program works on as before.
    if (!FHolder->Start().isEmpty()) {
        FHolder.reset();
        FAccess.reset();
        return;
    }
    FCountTimer->start();
}

void TProgramSession::StopSharing()
{
    FCountTimer->stop();
    FHolder.reset();
    FAccess.reset();
    FSharedPort.clear();
    // Run once more so a count that drops to 0 is announced when serving stops.
    CountClients();
}

void TProgramSession::CountClients()
{
    const int clients = FHolder ? FHolder->Clients() : 0;
    if (clients != FClients) {
        FClients = clients;
        emit ClientsChanged(clients);
    }
}

void TProgramSession::End()
{
    EndSharing();
    StopPolling();
    PauseDataLog();
    // The switch-off choice is read now and captured; Call waits, so the port is closed on the
    // cycle's thread before the thread is stopped.
    FCycle->Call([this, switchOffFirst = FSettings.SwitchOffOnStop] {
        FCycle->RestNow();
        if (switchOffFirst)
            FCycle->SwitchAllOffNow();
        FDrv.Close();
    });
    StopThread();
}

void TProgramSession::StopThread()
{
    // Returns when no thread was made or it already ended, so the destructor's call after End does
    // nothing here.
    if (!FThread || !FThread->isRunning())
        return;
    // The cycles come home first: they are destroyed on this thread, with the session.
    QThread *home = thread();
    // Qt lets an object be moved only from the thread it lives on, so the moves run inside Call on
    // the cycle's thread, before quit and wait.
    FCycle->Call([this, home] {
        FServiceCycle->moveToThread(home);
        FCycle->moveToThread(home);
    });
    FThread->quit();
    FThread->wait();
}
