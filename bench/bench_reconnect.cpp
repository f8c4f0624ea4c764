// bench_reconnect: how soon a front end shows a fresh value again after the instrument's cable
// is plugged back. sldsim runs behind a link; each round unplugs it, waits until the front end
// says it is waiting for the instrument, plugs it back ("replug") and takes the time from then
// to the first value read after it:
//   floor      a fresh driver opening the link and reading one value at once (no front end)
//   window     the main window's cycle (70 ms ticks on a thread of its own), as the window
//              draws it: its view connected again with a read after the replug
//   session    the instrument session at the Tango device's default polling (200 ms): the
//              first snapshot with a sample taken after the replug (what the device serves)
//   watch      `sldctl watch --json --interval 0.05`: the first sample with values again
// Each line prints "<case>: median <N> ms, worst <N> ms" over the rounds, and the ratio of the
// median to the floor's. The front ends try the port again about 1 s after the loss, then at
// most every 5 s: the replug comes right after the loss is shown, so the first try is the one
// that finds it.
//
// Usage: bench_reconnect [rounds] (default 20)

#include "core/instrument/InstrumentSession.h"
#include "core/instrument/WindowCycle.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "sim/SimProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace std::chrono;

namespace
{

struct TFigures {
    double Median = 0, Worst = 0;
};

TFigures Figures(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {};
    return {v[v.size() / 2], v.back()};
}

// Serves events until pred holds or timeoutMs passed; false on the time-out.
bool Until(const std::function<bool()> &pred, int timeoutMs = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// One round: unplug, wait until lost() says the front end noticed, replug and time until
// fresh(t0) holds. -1 when a step did not come.
double Round(TSimProcess &sim, const std::function<bool()> &lost,
             const std::function<bool(const QDateTime &)> &fresh)
{
    if (!sim.Unplug() || !Until(lost))
        return -1;
    QElapsedTimer t;
    const QDateTime t0 = QDateTime::currentDateTime();
    t.start();
    if (!sim.Replug())
        return -1;
    if (!Until([&] { return fresh(t0); }))
        return -1;
    return double(t.nsecsElapsed()) / 1e6;
}

void Print(const char *name, const std::vector<double> &ms, double floor)
{
    const TFigures f = Figures(ms);
    std::printf("%s: median %.1f ms, worst %.1f ms", name, f.Median, f.Worst);
    if (floor > 0)
        std::printf(", median/floor %.1f", f.Median / floor);
    std::printf(" (%zu rounds)\n", ms.size());
    std::fflush(stdout);
}

bool Failed(const char *name, double ms)
{
    if (ms >= 0)
        return false;
    std::fprintf(stderr, "%s: a round did not complete\n", name);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyUSB0"));
    TSimProcess sim({"--type", "KTX-Q", "--remote", "--settle", "0", "--link", link});
    if (!sim.IsRunning()) {
        std::fprintf(stderr, "sldsim did not start: %s\n", qPrintable(sim.ErrorText()));
        return 1;
    }

    // The floor: a driver of its own, opened on the link the moment it is back.
    std::vector<double> floor;
    for (int i = 0; i < rounds; ++i) {
        if (!sim.Unplug() || !sim.Replug())
            return 1;
        QElapsedTimer t;
        t.start();
        TDriver drv;
        drv.Open(link);
        const bool ok = drv.Model().Connected && drv.Transact(Commands::Temperature());
        floor.push_back(double(t.nsecsElapsed()) / 1e6);
        drv.Release();
        if (Failed("floor", ok ? 0 : -1))
            return 1;
    }
    const double floorMedian = Figures(floor).Median;
    Print("floor", floor, 0);

    // The main window's cycle on its own thread, ticked every 70 ms as the window ticks it.
    {
        TDriver drv;
        drv.Open(link);
        QThread thread;
        auto *cycle = new TWindowCycle(drv);
        cycle->SetAutoReconnect(true);
        cycle->SetQueriesPerRound(3);
        cycle->SetDisplayed(1, 1);
        cycle->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, cycle, &QObject::deleteLater);
        thread.start();
        TCycleView view;
        QObject receiver;
        QObject::connect(cycle, &TWindowCycle::Changed, &receiver,
                         [&view](const TCycleView &v) { view = v; });
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, cycle, [cycle] { cycle->PostTick(); });
        ticks.start(TWindowCycle::TickMs);
        if (!Until([&] { return view.Model->Connected && view.LastRead.isValid(); }))
            return 1;
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            const double r = Round(
                sim, [&] { return view.Waiting; },
                [&](const QDateTime &t0) {
                    return !view.Waiting && view.Model->Connected && view.LastRead >= t0;
                });
            if (Failed("window", r))
                return 1;
            ms.push_back(r);
        }
        ticks.stop();
        Print("window", ms, floorMedian);
        cycle->Call([cycle, &drv] {
            cycle->StopWaiting();
            drv.Release();
        });
        thread.quit();
        thread.wait();
    }

    // The session at the Tango device's polling period.
    {
        TInstrumentSession::TSettings s;
        s.Port = link.toStdString();
        s.PollingPeriodMs = 200;
        s.AutoReconnect = true;
        s.HandBack = TInstrumentSession::THandBack::Never;
        TInstrumentSession session(s);
        const auto snap = [&session] { return session.Snapshot(); };
        if (!Until([&] { return snap()->Link == TLinkState::Connected && snap()->HasData; }))
            return 1;
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            const double r = Round(
                sim, [&] { return snap()->Waiting; },
                [&](const QDateTime &t0) {
                    const auto s = snap();
                    const auto since =
                        system_clock::time_point(milliseconds(t0.toMSecsSinceEpoch()));
                    return s->Link == TLinkState::Connected && s->HasData && s->SampleTime > since;
                });
            if (Failed("session", r))
                return 1;
            ms.push_back(r);
        }
        Print("session", ms, floorMedian);
    }

    // sldctl watch, its samples read as they come.
    {
        QProcess watch;
        watch.start(QStringLiteral(SLDCTL_PATH),
                    {"watch", "--json", "--interval", "0.05", "--port", link});
        QByteArray pending;
        bool lastRead = false; // the newest sample carried values
        const auto follow = [&] {
            pending += watch.readAllStandardOutput();
            watch.readAllStandardError();
            qsizetype nl;
            while ((nl = pending.indexOf('\n')) >= 0) {
                const QJsonObject o = QJsonDocument::fromJson(pending.left(nl)).object();
                pending.remove(0, nl + 1);
                lastRead = !o.value("heat_sink_c").isNull();
            }
        };
        if (!Until([&] {
                follow();
                return lastRead;
            }))
            return 1;
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            const double r = Round(
                sim,
                [&] {
                    follow();
                    return !lastRead;
                },
                [&](const QDateTime &) {
                    follow();
                    return lastRead;
                });
            if (Failed("watch", r))
                return 1;
            ms.push_back(r);
        }
        watch.terminate();
        watch.waitForFinished(5000);
        Print("watch", ms, floorMedian);
    }
    return 0;
}
