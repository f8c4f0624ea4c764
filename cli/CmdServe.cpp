// serve: holds the port without a window and serves its instrument session on the local socket
// until SIGTERM (or, with --until-idle, until its last client has gone). The session polls as the
// Tango device does, tries a lost line again by itself, and at the end gives back what it took:
// computer control it took, and every SLD off when [SETTINGS] SWITCHOFFONSTOP says so.

#include "cli/CliOutput.h"
#include "cli/CliSession.h"
#include "cli/CliSignals.h"
#include "cli/Subcommands.h"
#include "core/AuditLog.h"
#include "core/FileLocations.h"
#include "core/instrument/Rules.h"
#include "core/share/Holder.h"
#include "core/share/SocketPlace.h"
#include "device/SerialPort.h"

using namespace CliOut;
using namespace std::chrono_literals;

namespace
{

constexpr int ServePollingMs = 200;
// How long an --until-idle holder stays after its last client, for the next one of a script.
constexpr int IdleMs = 2000;

} // namespace

int RunServe(const TCliContext &c)
{
    const TCliRequest &r = c.Request;
    const QString groupName = r.Group.isEmpty() ? c.Settings.ShareGroup : r.Group;
    std::optional<gid_t> group;
    if (!groupName.isEmpty()) {
        group = SocketPlace::GroupNamed(groupName);
        if (!group) {
            Err(QStringLiteral("serve: no group \"%1\"").arg(groupName));
            return ExitUsage;
        }
    }
    TInstrumentSession::TSettings settings;
    settings.Port = c.Port.toStdString();
    settings.PollingPeriodMs = ServePollingMs;
    settings.PowerOnDelayMs = c.Settings.PowerOnDelay;
    settings.SwitchOffOnStop = c.Settings.SwitchOffOnStop;
    settings.AutoReconnect = true;
    settings.HandBack = TInstrumentSession::THandBack::IfTaken;
    settings.WakeFd = CliSignals::WakeFd();
    settings.FrontEnd = "sldctl";
    // A test aid, as for the Tango server.
    if (const auto t = SelfTestTimingFromEnvironment())
        settings.SelfTest = *t;
    if (FileLocations().MakeFolders()) {
        settings.AuditPath = TAuditLog::DefaultPath().toStdString();
        if (c.Settings.ErrLog)
            settings.ErrLogPath = FileLocations().ErrLogPath().toStdString();
    }
    // Signals are taken on this thread, which waits for them.
    std::unique_ptr<TInstrumentSession> session;
    CliSignals::WithoutSignals([&] { session = std::make_unique<TInstrumentSession>(settings); });
    std::shared_future<TInstrumentSession::TOutcome> connection = session->Connection();
    while (connection.wait_for(20ms) != std::future_status::ready) {
    }
    const TInstrumentSession::TOutcome o = connection.get();
    if (!o.Ok && o.Model && o.Model->LinkFailure.OpenFailed &&
        o.Model->LinkFailure.Errno == EBUSY) {
        // The port is someone else's: whoever holds it serves it, or nobody may share it.
        session->Stop();
        Err(QStringLiteral("cannot open port %1: %2").arg(c.Port, o.Model->LinkFailure.Reason));
        if (const QString hint = PortOpenHint(EBUSY); !hint.isEmpty())
            Err(QStringLiteral("hint: ") + hint);
        return ExitPort;
    }
    if (!o.Ok)
        Err(QStringLiteral("%1 (%2)").arg(QString::fromStdString(WaitingText(settings.Port)),
                                          QString::fromStdString(o.Description)));

    THolder::TSettings hs;
    hs.Port = c.Port;
    hs.Program = QStringLiteral("sldctl");
    hs.Group = group;
    hs.PowerOnDelayMs = c.Settings.PowerOnDelay;
    hs.IdleMs = r.UntilIdle ? IdleMs : 0;
    THolder holder(*session, hs);
    if (const QString error = holder.Start(); !error.isEmpty()) {
        session->Stop();
        Err(QStringLiteral("cannot serve %1: %2").arg(c.Port, error));
        return ExitPort;
    }
    Err(QStringLiteral("serving %1 on %2").arg(c.Port, holder.SocketPath()));
    while (!CliSignals::Interrupted() && !holder.IdleReached())
        CliSignals::Wait(100);
    holder.Stop();
    session->Stop();
    const TInstrumentSession::TOutcome &end = session->Ended();
    if (!end.Ok) {
        Err(QString::fromStdString(end.Description));
        return ExitInstrument;
    }
    return ExitOk;
}
