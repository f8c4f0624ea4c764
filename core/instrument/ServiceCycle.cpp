#include "core/instrument/ServiceCycle.h"

#include "device/Commands.h"
#include "device/Driver.h"
#include "device/Protocol.h"

#include <QTimer>

TServiceCycle::TServiceCycle(TDriver &drv, QObject *parent)
    : QObject(parent), FDrv(drv), FTicks(new QTimer(this))
{
    FTicks->setObjectName(QStringLiteral("PollTimer"));
    FTicks->setInterval(TickMs);
    connect(FTicks, &QTimer::timeout, this, &TServiceCycle::Tick);
}

TDeviceModelPtr TServiceCycle::Model() const
{
    return std::make_shared<const TDeviceModel>(FDrv.Model());
}

void TServiceCycle::Start()
{
    FRunning = true;
    FAwaiting = false;
    FTicks->start();
    emit Started(Model());
}

void TServiceCycle::Stop()
{
    FRunning = false;
    FTicks->stop();
    FDrv.GetLine();
}

void TServiceCycle::StopTicking()
{
    FTicks->stop();
}

void TServiceCycle::Send(const QString &line)
{
    FChange.Sent(line, FDrv.Model());
    FDrv.SendLine(line.toLatin1());
    FAwaiting = true;
    FReplies.Sent(line);
    ++FSentCount;
}

void TServiceCycle::Tick()
{
    // A tick inside another exchange, or inside a modal message raised while this tick decodes
    // a reply, would put a second command on the line: it waits for the next tick instead.
    const TLineLease lease = FDrv.TryLease();
    if (!lease)
        return;
    emit Ticked(Model());
    if (!FDrv.Model().Connected)
        return;

    if (FAwaiting) {
        ++FTicksWithoutReply;
        FReplies.Collect(FDrv.GetLine());
        // A line that plainly answers another command (a late reply of an earlier one) is
        // decoded as it comes; the wait goes on for this command's own.
        while (FReplies.HasLine() && FReplies.Fit(FReplies.Line()) == Protocol::TReplyFit::Other)
            if (!Parse(FReplies.TakeLine()))
                return;
        if (!FReplies.HasLine()) {
            if (FReplies.TimedOut() || FTicksWithoutReply >= TReplyCollector::TimeoutTicks)
                TimedOut();
            return;
        }
        const QString reply = FReplies.TakeLine();
        FAwaiting = false;
        FReplies.Restart();
        if (!FReceived.isEmpty()) {
            // A further reply has begun: take it on a later tick, before sending anything.
            FAwaiting = true;
            Parse(reply);
            return;
        }
        bool decoded = false;
        const bool running = Parse(reply, &decoded);
        FChange.Ended(decoded,
                      QStringLiteral("the reply \"%1\" was not understood").arg(reply.trimmed()));
        if (!running)
            return;
        // An instrument that only ever answers with lines that do not decode is gone.
        if (!decoded && FTicksWithoutReply >= TReplyCollector::TimeoutTicks) {
            TimedOut();
            return;
        }
        if (reply.size() >= 2 && reply[1] == u'T')
            emit TemperatureRead(Model());
    }

    if (!FPending.isEmpty()) {
        const QString line = FPending;
        emit LineSending(line);
        Send(line);
        // Switching the power monitor is stored in the instrument right after.
        FPending = line == Commands::ToggleSwitch(PowerMonitorSwitch) ? Commands::StoreSwitches()
                                                                      : QString();
        FReceived.clear();
    } else if (FPollTemperature) {
        Send(Commands::Temperature());
        FReceived.clear();
    }
}

bool TServiceCycle::Parse(const QString &reply, bool *decoded)
{
    const bool ok = FDrv.ParseString(reply);
    if (ok)
        FTicksWithoutReply = 0;
    if (decoded)
        *decoded = ok;
    return FRunning;
}

void TServiceCycle::TimedOut()
{
    FChange.Ended(false, QStringLiteral("no reply to \"%1\"").arg(MaskedLine(FReplies.Command())));
    FReplies.GiveUp(FDrv);
    FAwaiting = false;
    FTicksWithoutReply = 0;
    emit GaveUp(Model());
}
