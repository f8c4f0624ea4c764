/*
 * Models both directions of a serial line as time-stamped queues, with no I/O. Receive assembles
 * lines that become due when their terminator has crossed; Send queues reply bytes one byte-time
 * apart; TakeLine and TakeSent release what is due by a given time.
 */
#include "sim/SimWire.h"

#include <algorithm>

// Rounds 10 bits per byte up to whole µs: 9600 baud gives (10 000 000 + 9 599) / 9600 = 1042.
TSimWire::TSimWire(int baud) : FByteUs(baud > 0 ? (10'000'000LL + baud - 1) / baud : 0) {}

void TSimWire::Receive(const QByteArray &bytes, qint64 nowUs)
{
    for (char ch : bytes) {
        // A byte ends one byte-time after the later of now and the previous byte's end; after CR,
        // the LF of CR LF finds FPartial empty and adds no line.
        FRxEndUs = std::max(FRxEndUs, nowUs) + FByteUs;
        if (ch == '\r' || ch == '\n') {
            if (!FPartial.isEmpty())
                FLines.push_back({FPartial, FRxEndUs});
            FPartial.clear();
        } else if (FPartial.size() < MaxLine) {
            FPartial += ch;
        }
    }
}

bool TSimWire::TakeLine(qint64 nowUs, QByteArray &line, qint64 &arrivedUs)
{
    if (FLines.empty() || FLines.front().ArrivedUs > nowUs)
        return false;
    line = FLines.front().Text;
    arrivedUs = FLines.front().ArrivedUs;
    FLines.pop_front();
    return true;
}

std::vector<QByteArray> TSimWire::WaitingLines() const
{
    std::vector<QByteArray> out;
    for (const TLine &l : FLines)
        out.push_back(l.Text);
    return out;
}

qint64 TSimWire::NextLineUs() const
{
    return FLines.empty() ? -1 : FLines.front().ArrivedUs;
}

void TSimWire::Send(const QByteArray &bytes, qint64 notBeforeUs)
{
    for (char ch : bytes) {
        FTxEndUs = std::max(FTxEndUs, notBeforeUs) + FByteUs;
        FOut.push_back({ch, FTxEndUs});
    }
}

QByteArray TSimWire::TakeSent(qint64 nowUs)
{
    QByteArray out;
    while (!FOut.empty() && FOut.front().DueUs <= nowUs) {
        out += FOut.front().Ch;
        FOut.pop_front();
    }
    return out;
}

qint64 TSimWire::NextSentUs() const
{
    return FOut.empty() ? -1 : FOut.front().DueUs;
}
