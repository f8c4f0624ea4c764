#pragma once
// What a driver put on the line and read from it, in order, as it happens (TDriver::LineSent
// and Received): tests watch the wire through this, not through the error log.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class TDriver;

class TWire
{
public:
    struct TEntry {
        bool Sent; // a command line (masked, without CR LF); else what a read collected
        QString Text;
    };

    TWire() = default;
    explicit TWire(TDriver &drv) { Watch(drv); }
    TWire(const TWire &) = delete;
    TWire &operator=(const TWire &) = delete;

    // Records drv's traffic from now on, beside whatever else is watched.
    void Watch(TDriver &drv);
    // From here on Sent() and Entries() report only what follows.
    void Mark() { FMark = FEntries.size(); }

    QList<TEntry> Entries() const { return FEntries.mid(FMark); }
    // The command lines sent since the mark.
    QStringList Sent() const;

private:
    QObject FContext; // ends the connections with the recorder
    QList<TEntry> FEntries;
    qsizetype FMark = 0;
};
