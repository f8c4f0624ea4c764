#pragma once
// TSimWire: the serial line's timing in both directions, without I/O. Bytes written by the
// program cross at the baud rate before a command counts as received; reply bytes leave no
// faster than the line carries them (10 bits per byte). Times are microseconds of one clock.

#include <QByteArray>
#include <deque>
#include <vector>

class TSimWire
{
public:
    explicit TSimWire(int baud); // 0: the line takes no time

    qint64 ByteUs() const { return FByteUs; }

    // Bytes the program wrote, read from the line at nowUs.
    void Receive(const QByteArray &bytes, qint64 nowUs);
    // The next command whose terminator has crossed by nowUs (CR, LF or CR LF end a line;
    // empty lines are dropped). Returns false when none has.
    bool TakeLine(qint64 nowUs, QByteArray &line, qint64 &arrivedUs);
    qint64 NextLineUs() const; // -1 when no complete line waits
    // The complete lines still crossing (not yet taken), in order.
    std::vector<QByteArray> WaitingLines() const;

    // Queues reply bytes that may start crossing at notBeforeUs, after what is queued already.
    void Send(const QByteArray &bytes, qint64 notBeforeUs);
    // Bytes that have fully crossed by nowUs, to be handed to the program.
    QByteArray TakeSent(qint64 nowUs);
    qint64 NextSentUs() const;                    // -1 when nothing is queued
    qint64 SendEndUs() const { return FTxEndUs; } // when the last queued byte is through

private:
    static constexpr int MaxLine = 256; // a longer line is noise: its tail is dropped

    struct TLine {
        QByteArray Text;
        qint64 ArrivedUs;
    };
    struct TByte {
        char Ch;
        qint64 DueUs;
    };
    qint64 FByteUs;
    qint64 FRxEndUs = 0, FTxEndUs = 0;
    QByteArray FPartial;
    std::deque<TLine> FLines;
    std::deque<TByte> FOut;
};
