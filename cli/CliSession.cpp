#include "cli/CliSession.h"

#include "cli/CliOutput.h"
#include "cli/CliSignals.h"
#include "core/AuditLog.h"
#include "core/FileLocations.h"
#include "core/instrument/Rules.h"
#include "device/Driver.h"
#include "device/SerialPort.h"

#include <csignal>
#include <pthread.h>

using CliOut::Err;
using namespace std::chrono_literals;

namespace
{

// The driver's modal messages as lines on stderr.
QString OneLine(const QString &text)
{
    QString t = text;
    return t.replace(QStringLiteral("  \r"), QStringLiteral(": ")).replace(u'\r', u' ');
}

} // namespace

TCliSession::TCliSession(bool stayRemote) : FStayRemote(stayRemote) {}

TCliSession::~TCliSession()
{
    Finish();
}

int TCliSession::Open(const TCliContext &c)
{
    const QString &port = c.Port;
    const bool errLog = c.Settings.ErrLog;
    FPort = port;
    TInstrumentSession::TSettings settings;
    settings.Port = port.toStdString();
    settings.PollingPeriodMs = 0; // sldctl's exchanges only
    settings.HandBack =
        FStayRemote ? TInstrumentSession::THandBack::Never : TInstrumentSession::THandBack::IfTaken;
    if (errLog) {
        FileLocations().MakeFolders();
        settings.ErrLogPath = FileLocations().ErrLogPath().toStdString();
    }
    // Ctrl+C during the probe of a silent port ends it at once, not after every wait of it.
    settings.WakeFd = CliSignals::WakeFd();
    settings.FrontEnd = "sldctl";
    settings.AutoReconnect = c.Request.Command == TCommand::Watch || c.Request.WaitS > 0;
    if (FileLocations().MakeFolders())
        settings.AuditPath = TAuditLog::DefaultPath().toStdString();
    {
        // The worker takes no signal: the handler runs here, where sldctl waits, and the worker
        // learns of it by the wake descriptor and the flag.
        sigset_t block, old;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        FSession = std::make_unique<TInstrumentSession>(settings);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    std::shared_future<TOutcome> connection = FSession->Connection();
    while (connection.wait_for(20ms) != std::future_status::ready) {
    }
    TOutcome o = connection.get();
    if (!o.Ok && c.Request.WaitS > 0 && !CliSignals::Interrupted()) {
        const TInstrumentSession::TSnapshotPtr snap = FSession->Snapshot();
        Err(QStringLiteral("%1 (%2); up to %3 s")
                .arg(QString::fromStdString(WaitingText(*snap)),
                     QString::fromStdString(snap->FaultReason))
                .arg(c.Request.WaitS));
        if (AwaitInstrument(c.Request.WaitS))
            return ExitOk;
    }
    Took(o, false);
    QStringList messages;
    for (const QString &m : o.Messages)
        messages << OneLine(m);
    if (CliSignals::Interrupted()) {
        Err(QStringLiteral("interrupted while opening %1").arg(port));
        return ExitInstrument;
    }
    // The port could not be opened: the system's reason and what to do about it, once.
    if (FModel.LinkFailure.OpenFailed) {
        // An error log that cannot be written is told before the port's own message.
        for (const QString &m : std::as_const(messages))
            if (!m.startsWith(QStringLiteral("Can't open ")))
                Err(m);
        Err(QStringLiteral("cannot open port %1: %2").arg(port, FModel.LinkFailure.Reason));
        if (const QString hint = PortOpenHint(FModel.LinkFailure.Errno); !hint.isEmpty())
            Err(QStringLiteral("hint: ") + hint);
        return ExitPort;
    }
    bool unsupported = false;
    for (const QString &m : std::as_const(messages)) {
        Err(m);
        unsupported = unsupported || m.startsWith(QStringLiteral("Unsupported device"));
    }
    if (!FModel.Connected) {
        Err(unsupported ? QStringLiteral("the instrument on %1 is not supported").arg(port)
                        : QStringLiteral("no instrument answered on %1").arg(port));
        return ExitInstrument;
    }
    return ExitOk;
}

bool TCliSession::AwaitInstrument(double seconds)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(qint64(seconds * 1000));
    for (;;) {
        const TInstrumentSession::TSnapshotPtr snap = FSession->Snapshot();
        if (snap->Link == TLinkState::Connected && snap->HasData)
            break;
        if (CliSignals::Interrupted() || std::chrono::steady_clock::now() >= deadline)
            return false;
        FSession->WaitChange(snap->Sequence, 100ms);
    }
    // The model as the session's driver has it now.
    Step([](TDriver &) { return TOutcome{}; });
    return FModel.Connected;
}

void TCliSession::Post(std::function<void()> fn)
{
    std::lock_guard lock(FPostedMutex);
    FPosted.push_back(std::move(fn));
}

void TCliSession::RunPosted()
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(FPostedMutex);
            if (FPosted.empty())
                return;
            fn = std::move(FPosted.front());
            FPosted.pop_front();
        }
        fn();
    }
}

TCliSession::TOutcome TCliSession::Await(std::future<TOutcome> f)
{
    // A short slice: progress posted by the step is printed while it runs.
    while (f.wait_for(20ms) != std::future_status::ready)
        RunPosted();
    RunPosted();
    return f.get();
}

void TCliSession::Took(const TOutcome &o, bool print)
{
    if (print)
        for (const QString &m : o.Messages)
            Err(OneLine(m));
    if (o.Model)
        FModel = *o.Model;
}

TCliSession::TOutcome TCliSession::Step(TInstrumentSession::TDriverJob job)
{
    const TOutcome o = Await(FSession->Run(std::move(job)));
    Took(o);
    return o;
}

bool TCliSession::Exchange(const QString &command)
{
    return Step([command](TDriver &drv) {
               TOutcome o;
               o.Ok = drv.Transact(command);
               return o;
           })
        .Ok;
}

QList<bool> TCliSession::ExchangeAll(const QStringList &commands, int required)
{
    QList<bool> answered;
    Step([&commands, &answered, required](TDriver &drv) {
        for (const QString &c : commands)
            if (!(answered << drv.Transact(c)).last() && answered.size() <= required)
                break;
        return TOutcome{};
    });
    for (qsizetype i = 0; i < std::min<qsizetype>(required, answered.size()); ++i)
        if (!answered[i]) {
            Err(QStringLiteral("the instrument did not answer \"%1\"").arg(commands[i]));
            return {};
        }
    answered.resize(commands.size());
    return answered;
}

bool TCliSession::Require(const QString &command)
{
    if (Exchange(command))
        return true;
    Err(QStringLiteral("the instrument did not answer \"%1\"").arg(command));
    return false;
}

bool TCliSession::TakeControl()
{
    if (FModel.Remote)
        return true;
    Took(Await(FSession->TakeControl()));
    if (!FModel.Remote)
        Err(QStringLiteral("the instrument refused computer control"));
    return FModel.Remote;
}

void TCliSession::Audit(const QString &operation, const QJsonObject &arguments, bool done)
{
    if (FSession)
        FSession->Audit(operation, arguments,
                        done ? TOutcome{}
                             : TOutcome::Failed("Failed", CliOut::LastError().toStdString()));
}

bool TCliSession::Finish()
{
    if (FFinished)
        return true;
    FFinished = true;
    bool ok = true;
    if (FSession) {
        FSession->Stop();
        const TOutcome &end = FSession->Ended();
        Took(end);
        ok = end.Ok;
        if (!ok)
            Err(QStringLiteral("the instrument did not return to front-panel control"));
    }
    FControlAtFinish = CliOut::ControlMode(FModel);
    return ok;
}

QString TCliSession::Control() const
{
    return FFinished ? FControlAtFinish : CliOut::ControlMode(FModel);
}
