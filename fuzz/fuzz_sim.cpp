// Feeds arbitrary bytes to the simulator's parsers: the serial line's framing and the instrument's
// command parser, the run-time control commands and the start options. Input: chunks separated by
// NUL bytes; a chunk starting with 0x01 is a control command, 0x02 a command line of options,
// 0x03 a time step (next two bytes, ms), anything else bytes on the serial line.

#include "sim/SimControl.h"
#include "sim/SimInstrument.h"
#include "sim/SimWire.h"

#include <QByteArrayList>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// What the instrument owes every line it answers: CR LF terminated lines with no other line break,
// and a state that the physics allow.
// maxLength: the longest reply the wire's field widths allow; 0 when the options are arbitrary.
void CheckReplies(const TSimInstrument &sim, const std::vector<QByteArray> &replies,
                  int maxLength = 24)
{
    for (const QByteArray &r : replies) {
        Check(r.endsWith("\r\n"));
        const QByteArray body = r.chopped(2);
        Check(!body.contains('\r') && !body.contains('\n') && !body.isEmpty());
        Check(maxLength == 0 || body.size() <= maxLength);
    }
    Check(sim.ChannelCount() >= 0 && sim.ChannelCount() <= TSimInstrument::MaxChannels);
    const char mode = sim.ModeLetter();
    Check(mode == 'L' || mode == 'U' || mode == 'S' || mode == 'E');
    for (int c = 1; c <= sim.ChannelCount(); ++c) {
        const quint8 s = sim.ChannelState(c);
        const bool sldOn = s & 0x20;
        // An SLD is on only while its channel is enabled, settled and the output allowed.
        Check(!sldOn || ((s & 0x01) && (s & 0x04) && sim.OutputAllowed()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the instrument: channel count, firmware generation, start mode and
    // line speed.
    const uint8_t shape = data[0];
    TSimOptions options;
    static const char *const types[] = {"KTX-S", "KTX-D", "KTX-T", "KTX-Q", "KTX-", "X"};
    options.DeviceType = types[shape % 6];
    options.Firmware = (shape & 0x08) ? "14" : "21";
    options.StartRemote = shape & 0x10;
    options.SettleSeconds = (shape & 0x20) ? 0 : 0.5;
    TSimInstrument sim(options);
    TSimWire wire((shape & 0x40) ? 57600 : 0);
    qint64 nowUs = 0;

    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    for (const QByteArray &chunk : input.split('\0')) {
        if (chunk.isEmpty())
            continue;
        switch (chunk[0]) {
        case 0x01: {
            const QString answer =
                SimControl::Execute(sim, QString::fromLocal8Bit(chunk.mid(1)).trimmed());
            Check(answer.isEmpty() || answer.startsWith(QLatin1String("ok")) ||
                  answer.startsWith(QLatin1String("error: ")));
            CheckReplies(sim, {});
            break;
        }
        case 0x02: {
            QStringList args{QStringLiteral("sldsim")};
            for (const QByteArray &a : chunk.mid(1).split(' '))
                args << QString::fromLocal8Bit(a);
            TSimStartup startup;
            QString message;
            const TSimParse parsed = ParseStartup(args, startup, message);
            Check(parsed != TSimParse::Error || !message.isEmpty());
            if (parsed == TSimParse::Run) {
                TSimInstrument other(startup.Instrument);
                other.SetFaults(startup.Faults);
                CheckReplies(other, other.Feed("I"), 0);
            }
            break;
        }
        case 0x03: {
            const int ms = chunk.size() > 2 ? (uchar(chunk[1]) << 8 | uchar(chunk[2])) : 1;
            sim.Advance(ms);
            nowUs += ms * 1000LL;
            CheckReplies(sim, {});
            break;
        }
        default: {
            wire.Receive(chunk, nowUs);
            nowUs += wire.ByteUs() * chunk.size();
            QByteArray line;
            qint64 arrived = 0;
            while (wire.TakeLine(nowUs, line, arrived)) {
                Check(arrived <= nowUs && !line.isEmpty());
                Check(!line.contains('\r') && !line.contains('\n'));
                const std::vector<QByteArray> replies = sim.Feed(line);
                CheckReplies(sim, replies);
                for (const QByteArray &r : replies)
                    wire.Send(r, arrived);
            }
            const qint64 end = wire.SendEndUs();
            const QByteArray sent = wire.TakeSent(end);
            Check(wire.NextSentUs() < 0);
            Check(sent.isEmpty() || sent.endsWith("\r\n"));
            break;
        }
        }
    }
    (void)sim.Describe();
    return 0;
}
