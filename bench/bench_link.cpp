// Link latency: how long Query + ParseString take per command class against sldsim at 57600
// baud, beside the fixed waits of the original schedule and the wire floor of each exchange.

#include "device/Driver.h"
#include "sim/SimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

constexpr double Baud = 57600;
constexpr double LatencyMs = 1; // sldsim's default answer latency

// Ten bits on the wire per byte at 57600 baud, so 10 bytes take about 1.74 ms.
double WireMs(qsizetype bytes)
{
    return double(bytes) * 10.0 * 1000.0 / Baud;
}

// Nearest rank on a sorted copy, rounding q·(n−1): with 200 samples and q = 0.95 the index is 189.
double Percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
    return v[i];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // At least one round, so every sample vector handed to Percentile has at least one element.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200;

    TSimProcess sim({QStringLiteral("--settle"), QStringLiteral("0")});
    if (sim.PtyPath().isEmpty()) {
        std::fprintf(stderr, "sldsim did not start: %s\n", qPrintable(sim.ErrorText()));
        return 1;
    }
    TDriver drv;
    drv.Open(sim.PtyPath());
    // Connected and Remote are read from the model after this exchange; the benchmark stops unless
    // both hold.
    drv.Transact(QStringLiteral("MU"));
    if (!drv.Model().Connected || !drv.Model().Remote) {
        std::fprintf(stderr, "no remote connection to sldsim\n");
        return 1;
    }

    struct TClass {
        const char *Name;
        QString Command;
    };
    const TClass classes[] = {
        {"I", QStringLiteral("I")},         {"M?", QStringLiteral("M?")},
        {"UC?", QStringLiteral("UC?")},     {"UM c p", QStringLiteral("UM26")},
        {"UP c p", QStringLiteral("UP34")}, {"UT", QStringLiteral("UT")},
        {"UE", QStringLiteral("UE")},
    };

    std::printf("%-8s %8s %8s %10s %10s %8s\n", "command", "median", "p95", "fixed wait",
                "wire floor", "med/flr");
    double worst = 0;
    for (const TClass &c : classes) {
        std::vector<double> ms;
        qsizetype replyBytes = 0;
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer t;
            t.start();
            // Each sample times the query and the parsing of its reply together; replyBytes keeps
            // only the last reply's length for the floor.
            const QString reply = drv.Query(c.Command);
            drv.ParseString(reply);
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
            replyBytes = reply.size();
        }
        if (!drv.Model().Connected) {
            std::fprintf(stderr, "lost the connection during %s\n", c.Name);
            return 1;
        }
        // Floor of one exchange: the command plus two line-end bytes out, the last reply's
        // characters back, plus the answer latency. For "UM26" with a 10-character reply, 16 bytes
        // take 16 × 10 × 1000 / 57600 ≈ 2.78 ms, so the floor is 3.78 ms.
        const double floor = WireMs(c.Command.size() + 2 + replyBytes) + LatencyMs;
        const double median = Percentile(ms, 0.5);
        // The largest median-to-floor ratio over all command classes, printed at the end.
        worst = std::max(worst, median / floor);
        std::printf("%-8s %8.2f %8.2f %10d %10.2f %8.2f\n", c.Name, median, Percentile(ms, 0.95),
                    drv.Model().Delay, floor, median / floor);
    }

    // One data-logging record of a four-channel device: 16 measured values and the temperature.
    std::vector<double> rec;
    // At least 5 records, otherwise one per 20 rounds: 200 rounds give 10.
    for (int i = 0; i < std::max(5, rounds / 20); ++i) {
        QElapsedTimer t;
        t.start();
        for (int ch = 1; ch <= 4; ++ch)
            for (int p : {1, 5, 6, 7}) {
                drv.ParseString(drv.Query(QStringLiteral("UM%1%2").arg(ch).arg(p)));
                (void)drv.Model().FormatParamStr(ch, p);
            }
        drv.ParseString(drv.Query(QStringLiteral("UT")));
        rec.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::printf("logging record (16 x UM + UT): median %.1f ms, p95 %.1f ms (fixed schedule "
                "3250 ms)\n",
                Percentile(rec, 0.5), Percentile(rec, 0.95));
    drv.Close();
    std::printf("worst median/floor: %.2f\n", worst);
    return 0;
}
