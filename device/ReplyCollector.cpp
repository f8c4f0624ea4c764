#include "device/ReplyCollector.h"

#include "device/Driver.h"

TReplyCollector::TReplyCollector(QChar terminator, QString &received, int &ticks)
    : FTerminator(terminator), FReceived(received), FTicks(ticks)
{
}

Protocol::TReplyFit TReplyCollector::Fit(const QString &line) const
{
    return Protocol::FitReply(FCommand, line);
}

void TReplyCollector::Collect(const QString &got)
{
    ++FTicks;
    FReceived += got;
    DropLineFeed();
}

QString TReplyCollector::Line() const
{
    const qsizetype end = FReceived.indexOf(FTerminator);
    return end < 0 ? QString() : FReceived.left(end + 1);
}

QString TReplyCollector::TakeLine()
{
    const qsizetype end = FReceived.indexOf(FTerminator);
    if (end < 0)
        return {};
    const QString line = FReceived.left(end + 1);
    FReceived = FReceived.mid(end + 1, MaxRemainder);
    DropLineFeed();
    // The window takes every line as it comes, the ones that answer nothing too: a time-out
    // must still tell what came. A device that keeps talking fills the entry only so far, with
    // whole lines.
    if (FTaken.size() + line.size() <= MaxTaken)
        FTaken += line;
    return line;
}

void TReplyCollector::GiveUp(TDriver &drv)
{
    drv.ReplyTimedOut(FTaken + FReceived);
    FTicks = 0;
    FTaken.clear();
}

void TReplyCollector::DropLineFeed()
{
    // With CR as the line end, the LF of a CR LF (also one that came apart across two reads)
    // belongs to the line before.
    if (FTerminator == u'\r')
        while (FReceived.startsWith(u'\n'))
            FReceived.remove(0, 1);
}
