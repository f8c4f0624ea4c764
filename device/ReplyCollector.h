#pragma once
// TReplyCollector: a window's own reply collection, one timer tick at a time. Each tick appends
// what came; complete lines are handed out in order; an unfinished rest waits for its line end,
// bounded; a reply still missing on the TimeoutTicks-th tick is given up, with "timeout " and
// what came in the driver's error log, and the device counts as lost. The window keeps the
// buffer and the tick count as its own fields; the collector works on them.

#include "device/Protocol.h"

#include <QString>

class TDriver;

class TReplyCollector
{
public:
    // Beyond this many characters an unfinished reply is noise, not the start of a line.
    static constexpr int MaxRemainder = 40;
    // What a time-out's entry keeps of the lines that came while waiting.
    static constexpr int MaxTaken = 400;
    // The tick that gives up waiting: about 7 s at the main window's 70 ms, 10 s at 100 ms.
    static constexpr int TimeoutTicks = 101;

    // terminator ends a reply: LF (the main window) or CR (the service window, which drops the
    // LF of a CR LF). received and ticks are the window's buffer and tick count.
    TReplyCollector(QChar terminator, QString &received, int &ticks);
    TReplyCollector(const TReplyCollector &) = delete;
    TReplyCollector &operator=(const TReplyCollector &) = delete;

    // A command went out; its reply is awaited from the next tick on. Empty: any line will do.
    void Sent(const QString &command)
    {
        FCommand = command;
        FTaken.clear();
    }
    const QString &Command() const { return FCommand; }
    // How a received line stands to the command sent.
    Protocol::TReplyFit Fit(const QString &line) const;

    // One tick of waiting: counts it and appends got (what the driver's GetLine returned).
    void Collect(const QString &got);
    // The first complete line, its terminator included; empty when there is none yet.
    QString Line() const;
    bool HasLine() const { return FReceived.contains(FTerminator); }
    // Removes the first complete line and returns it; what followed it stays, at most
    // MaxRemainder characters of it.
    QString TakeLine();

    bool TimedOut() const { return FTicks >= TimeoutTicks; }
    // A reply came: the time-out counts afresh.
    void Restart()
    {
        FTicks = 0;
        FTaken.clear();
    }
    // Stops waiting: "timeout " and what came while waiting (the lines taken that answered
    // nothing, and the unfinished rest) go through the driver, which marks the device lost; the
    // count starts afresh.
    void GiveUp(TDriver &drv);

private:
    void DropLineFeed();

    QChar FTerminator;
    QString &FReceived;
    int &FTicks;
    QString FCommand;
    QString FTaken; // lines taken since the wait began, for the time-out's entry; bounded
};
