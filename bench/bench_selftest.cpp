// Self test: the wall time of a four-channel run against sldsim at 57600 baud with instant TEC
// settling, beside its floor (the procedure's own waits plus the wire time of every exchange)
// and beside the fixed-wait schedule (every exchange taking its full query wait).

#include "core/SelfTestProcedure.h"
#include "device/Driver.h"
#include "device/Protocol.h"
#include "sim/SimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

namespace
{

constexpr double Baud = 57600;
constexpr double LatencyMs = 1; // sldsim's default answer latency

// Command with its CR LF out, the reply (terminator included) back, then the answer latency.
double WireMs(const QString &command, const QString &reply)
{
    return double(command.size() + 2 + reply.size()) * 10.0 * 1000.0 / Baud + LatencyMs;
}

class TNoReport : public TSelfTestReport
{
public:
    void LineAppended(const QString &) override {}
    void LineChanged(int, const QString &) override {}
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TSimProcess sim({QStringLiteral("--type"), QStringLiteral("KTX-Q"), QStringLiteral("--settle"),
                     QStringLiteral("0"), QStringLiteral("--baud"), QStringLiteral("57600")});
    if (sim.PtyPath().isEmpty()) {
        std::fprintf(stderr, "sldsim did not start: %s\n", qPrintable(sim.ErrorText()));
        return 1;
    }
    TDriver drv;
    drv.Open(sim.PtyPath());
    if (!drv.Model().Connected || drv.Model().ChannelCount != 4) {
        std::fprintf(stderr, "no four-channel instrument on sldsim\n");
        return 1;
    }

    const TSelfTestTiming timing; // the instrument's waits
    TNoReport report;
    TSelfTestProcedure procedure(drv, report, timing);
    int exchanges = 0, polls = 0;
    double wireMs = 0, fixedMs = 0, pollWireMs = 0, pollFixedMs = 0;
    procedure.OnExchange = [&](const QString &command, const QString &reply, bool settlePoll) {
        if (settlePoll) {
            // Polls fill the settling time; only the one that crosses its end adds to it.
            ++polls;
            pollWireMs = WireMs(command, reply);
            pollFixedMs = Protocol::QueryDelay(command);
            return;
        }
        ++exchanges;
        wireMs += WireMs(command, reply);
        fixedMs += Protocol::QueryDelay(command);
    };

    QElapsedTimer t;
    t.start();
    procedure.Run();
    const double wallMs = double(t.nsecsElapsed()) / 1e6;

    int settled = 0;
    for (const QString &line : procedure.Lines())
        settled += line.contains(QStringLiteral("temperature stabilized")) ? 1 : 0;
    if (settled != 4 || !drv.Model().Connected) {
        std::fprintf(stderr, "the run did not pass on all four channels\n");
        return 1;
    }
    const double waitsMs = 4.0 * timing.StableMs + 5.0 * timing.SleepMs;
    const double floorMs = waitsMs + wireMs + 4 * pollWireMs;
    const double scheduleMs = waitsMs + fixedMs + 4 * pollFixedMs;

    std::printf("exchanges %d (+ %d settling polls)\n", exchanges, polls);
    std::printf("%-28s %10.1f ms\n", "procedure waits (4x5s+5x0.5s)", waitsMs);
    std::printf("%-28s %10.1f ms\n", "wire time of the exchanges", wireMs + 4 * pollWireMs);
    std::printf("%-28s %10.1f ms\n", "floor", floorMs);
    std::printf("%-28s %10.1f ms\n", "fixed-wait schedule", scheduleMs);
    std::printf("%-28s %10.1f ms\n", "measured", wallMs);
    std::printf("selftest/schedule: %.3f\n", wallMs / scheduleMs);
    std::printf("selftest/floor: %.3f\n", wallMs / floorMs);
    drv.Close();
    return 0;
}
