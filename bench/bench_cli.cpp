// sldctl against sldsim (four channels, 57600 baud): the wall time of `sldctl status --json`
// beside its floor (the wire time of its exchanges plus the start of `sldctl --version`), and
// the fastest `watch` sample period beside the wire time of one sample.

#include "device/Driver.h"
#include "sim/SimProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace
{

constexpr double Baud = 57600;
constexpr double LatencyMs = 1; // sldsim's default answer latency

// Command with its CR LF out, the reply (terminator included) back, then the answer latency.
double WireMs(const QString &command, const QString &reply)
{
    return double(command.size() + 2 + reply.size()) * 10.0 * 1000.0 / Baud + LatencyMs;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double P95(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(0.95 * double(v.size())))];
}

// One run of sldctl with its output thrown away: wall time in ms, or -1 when it failed.
double TimedRun(const QStringList &args)
{
    QList<QByteArray> bytes{QByteArray(SLDCTL_PATH)};
    for (const QString &a : args)
        bytes << a.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    QElapsedTimer t;
    t.start();
    pid_t pid = 0;
    int status = 0;
    const bool ok = posix_spawn(&pid, SLDCTL_PATH, &fa, nullptr, argv.data(), environ) == 0 &&
                    waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    const double ms = double(t.nsecsElapsed()) / 1e6;
    posix_spawn_file_actions_destroy(&fa);
    return ok ? ms : -1;
}

// The exchanges `sldctl status` makes, as the driver sees them: wire time of the lot.
double StatusWireMs(TDriver &drv, int *exchanges)
{
    QStringList cmds = {"I", "M?", "UC?", "US?", "UT"};
    for (int c = 1; c <= drv.Model().ChannelCount; ++c)
        cmds << QStringLiteral("UP%1%2").arg(c).arg(4) << QStringLiteral("UM%1%2").arg(c).arg(6)
             << QStringLiteral("UM%1%2").arg(c).arg(5) << QStringLiteral("UM%1%2").arg(c).arg(7);
    double ms = 0;
    for (const QString &c : cmds) {
        const QString r = drv.Query(c);
        if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
            std::printf("  %-5s %-14s %.2f ms\n", qPrintable(c), qPrintable(r.trimmed()),
                        WireMs(c, r));
        ms += WireMs(c, r);
    }
    *exchanges = int(cmds.size());
    return ms;
}

// One watch sample: the four logged values of every channel and the temperature.
double SampleWireMs(TDriver &drv, int *exchanges)
{
    QStringList cmds;
    for (int c = 1; c <= drv.Model().ChannelCount; ++c)
        for (int p : {1, 5, 6, 7})
            cmds << QStringLiteral("UM%1%2").arg(c).arg(p);
    cmds << QStringLiteral("UT");
    double ms = 0;
    for (const QString &c : cmds)
        ms += WireMs(c, drv.Query(c));
    *exchanges = int(cmds.size());
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 30;
    TSimProcess sim({"--type", "KTX-Q", "--settle", "0", "--baud", "57600"});
    if (sim.PtyPath().isEmpty()) {
        std::fprintf(stderr, "sldsim did not start: %s\n", qPrintable(sim.ErrorText()));
        return 1;
    }
    const QString port = sim.PtyPath();

    // The floors, from the replies this instrument gives.
    int statusExchanges = 0, sampleExchanges = 0;
    double statusWire = 0, sampleWire = 0;
    {
        TDriver drv;
        drv.Open(port);
        if (!drv.Model().Connected) {
            std::fprintf(stderr, "no instrument on %s\n", qPrintable(port));
            return 1;
        }
        statusWire = StatusWireMs(drv, &statusExchanges);
        sampleWire = SampleWireMs(drv, &sampleExchanges);
        drv.Release();
    }

    // The JSON is checked once; the timed runs only need their exit status.
    QProcess check;
    check.start(QStringLiteral(SLDCTL_PATH), {"status", "--json", "--port", port});
    check.waitForFinished(30000);
    const QJsonObject status = QJsonDocument::fromJson(check.readAllStandardOutput()).object();
    if (check.exitCode() != 0 || status.value("channels").toArray().size() != 4) {
        std::fprintf(stderr, "sldctl status --json failed\n");
        return 1;
    }

    std::vector<double> start, run;
    for (int i = 0; i < rounds; ++i) {
        start.push_back(TimedRun({"--version"}));
        run.push_back(TimedRun({"status", "--json", "--port", port}));
        if (start.back() < 0 || run.back() < 0) {
            std::fprintf(stderr, "a run of sldctl failed\n");
            return 1;
        }
    }
    const double floor = statusWire + Median(start);
    std::printf("sldctl --version (start):  median %6.1f ms  p95 %6.1f ms\n", Median(start),
                P95(start));
    std::printf("status: %d exchanges, wire %.1f ms; floor (wire + start) %.1f ms\n",
                statusExchanges, statusWire, floor);
    std::printf("sldctl status --json:      median %6.1f ms  p95 %6.1f ms  (%d runs)\n",
                Median(run), P95(run), rounds);
    std::printf("status/floor: %.2f\n", Median(run) / floor);

    // The fastest watch: back-to-back samples, the period from the samples' own times.
    const int samples = std::max(20, rounds * 2);
    QProcess watch;
    watch.start(QStringLiteral(SLDCTL_PATH), {"watch", "--interval", "0", "--count",
                                              QString::number(samples), "--json", "--port", port});
    watch.waitForFinished(120000);
    std::vector<QDateTime> times;
    for (const QByteArray &line : watch.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            times.push_back(QDateTime::fromString(
                QJsonDocument::fromJson(line).object().value("time").toString(),
                Qt::ISODateWithMs));
    if (watch.exitCode() != 0 || int(times.size()) != samples) {
        std::fprintf(stderr, "sldctl watch failed\n");
        return 1;
    }
    std::vector<double> periods;
    for (size_t i = 1; i < times.size(); ++i)
        periods.push_back(double(times[i - 1].msecsTo(times[i])));
    const double period = double(times.front().msecsTo(times.back())) / double(samples - 1);
    std::printf("watch: %d exchanges per sample, wire %.1f ms; period mean %.1f ms, median "
                "%.1f ms, p95 %.1f ms (%d samples)\n",
                sampleExchanges, sampleWire, period, Median(periods), P95(periods), samples);
    std::printf("watch/floor: %.2f\n", period / sampleWire);
    return 0;
}
