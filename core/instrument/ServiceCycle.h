#pragma once
// TServiceCycle: the service window's conversation with the instrument, one tick (100 ms) at a
// time while the window is shown. A line the window queues goes out at the next tick once no
// reply is awaited (only the last one queued); otherwise, on the common page, the heat-sink
// temperature is read. A reply ends at CR; a line that plainly answers another command is
// decoded as it comes and the wait goes on; the wait is given up on the 101st tick, as it is
// when the instrument only answers with lines that do not decode. Switching the power monitor
// is stored in the instrument right after. The window draws what each reply brought.

#include "core/AuditLog.h"
#include "device/DeviceModel.h"
#include "device/ReplyCollector.h"

#include <QObject>
#include <QString>

class QTimer;
class TDriver;

class TServiceCycle : public QObject
{
    Q_OBJECT
public:
    static constexpr int TickMs = 100;
    // "US" n of the power monitor switch; the instrument stores the switches right after it.
    static constexpr int PowerMonitorSwitch = 8;

    explicit TServiceCycle(TDriver &drv, QObject *parent = nullptr);

    // The window is shown: nothing is awaited from before (Started), and the cycle ticks every
    // TickMs on its own thread from now on.
    void Start();
    // The window closes: the ticks stop, and what came meanwhile is read and dropped.
    void Stop();
    bool Running() const { return FRunning; }
    // The ticks stop while the cycle goes on running (whoever stepped Tick itself).
    void StopTicking();

    void Tick();
    // Reads the temperature when nothing is queued (the common page is on display).
    void SetPollTemperature(bool poll) { FPollTemperature = poll; }
    // The audit log the lines that change the instrument are recorded in; empty: none.
    void SetAuditPath(const QString &path) { FChange.SetLog(path); }
    // Queues a line; only the last one queued goes out.
    void Queue(const QString &line) { FPending = line; }

    QString PendingLine() const { return FPending; }
    bool Awaiting() const { return FAwaiting; }
    int TimeoutTicks() const { return FWaitTicks; }
    QString LastSentLine() const { return FReplies.Command(); }
    int SentCount() const { return FSentCount; }

signals:
    // Each with a copy of the model as it is then: the window may be on another thread.
    void Started(TDeviceModelPtr model);
    // At every tick, before anything is sent: the link may have been lost.
    void Ticked(TDeviceModelPtr model);
    // A queued line goes out.
    void LineSending(const QString &line);
    // A reply with the temperature ("UT") was decoded.
    void TemperatureRead(TDeviceModelPtr model);
    // The wait for a reply was given up: the instrument counts as lost.
    void GaveUp(TDeviceModelPtr model);

private:
    TDeviceModelPtr Model() const;
    void Send(const QString &line);
    // Hands one reply to the driver; false when the cycle was stopped meanwhile (a modal
    // message the driver raised, during which the window closed).
    bool Parse(const QString &reply, bool *decoded = nullptr);
    void TimedOut();

    TDriver &FDrv;
    QTimer *FTicks; // a child: it fires on the cycle's thread
    bool FRunning = false;
    bool FPollTemperature = false;
    bool FAwaiting = false;
    TPendingChange FChange; // what the line awaiting its reply changes
    QString FPending;
    QString FReceived;
    int FWaitTicks = 0;
    // CR ends a reply (the LF of a CR LF is dropped).
    TReplyCollector FReplies{u'\r', FReceived, FWaitTicks};
    int FSentCount = 0;
    // Ticks spent awaiting replies since the last decoded reply: lines that are no reply end an
    // exchange (the instrument refusing a value) but do not show the instrument alive.
    int FTicksWithoutReply = 0;
};
