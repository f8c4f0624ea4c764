// bench_share: one instrument shared through its holder's socket, against sldsim (four channels,
// 57600 baud).
//   status socket/direct  the median wall time of `sldctl status --json` through the socket of
//                         `sldctl serve`, over the median of `sldctl status --json --direct` on
//                         a port nobody holds (each on an sldsim of its own); below 1 asking the
//                         holder is quicker than opening the port
//   fan-out cpu           the holder thread's CPU use in % of one core while the program's
//                         snapshots go to 50 subscribed clients, the window cycle polling at the
//                         main window's rate (a 70 ms tick)
//   fan-out p99           from the snapshot's publishing to the last of the 50 clients having
//                         read the event carrying it, over the snapshots that reached all 50 (the
//                         holder sends the newest snapshot when it wakes: the others are skipped
//                         and counted)
// The same two figures for a session that publishes after every exchange (sldctl serve, the
// Tango server) come first, as context.
// Everything runs with XDG_RUNTIME_DIR in a private temporary folder.
//
// Usage: bench_share [runs] [window s] (default 20 runs, 10 s)

#include "core/instrument/CycleAccess.h"
#include "core/instrument/InstrumentSession.h"
#include "core/instrument/WindowCycle.h"
#include "core/share/Holder.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "sim/SimProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace std::chrono;

namespace
{

constexpr int Clients = 50;
const QStringList SimArgs = {"--type", "KTX-Q", "--remote", "--settle", "0"};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The value at fraction q of the sorted values (nearest rank).
double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    const size_t rank = size_t(std::ceil(q * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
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

bool StatusWorks(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral(SLDCTL_PATH), args);
    p.waitForFinished(30000);
    const QJsonObject o = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    return p.exitCode() == 0 && o.value("channels").toArray().size() == 4;
}

// The ratio of the two medians; 0 when something failed.
double StatusRatio(int runs)
{
    TSimProcess held(SimArgs), unheld(SimArgs);
    if (held.PtyPath().isEmpty() || unheld.PtyPath().isEmpty()) {
        std::fprintf(stderr, "sldsim did not start: %s%s\n", qPrintable(held.ErrorText()),
                     qPrintable(unheld.ErrorText()));
        return 0;
    }
    QProcess serve;
    serve.start(QStringLiteral(SLDCTL_PATH), {"serve", "--port", held.PtyPath()});
    QByteArray said;
    QElapsedTimer t;
    t.start();
    while (!said.contains("serving") && serve.state() != QProcess::NotRunning &&
           t.elapsed() < 10000) {
        serve.waitForReadyRead(100);
        said += serve.readAllStandardError();
    }
    if (!said.contains("serving")) {
        std::fprintf(stderr, "sldctl serve did not start: %s\n", said.constData());
        return 0;
    }
    const QStringList viaSocket = {"status", "--json", "--port", held.PtyPath()};
    const QStringList direct = {"status", "--json", "--direct", "--port", unheld.PtyPath()};
    // The held port is locked by the holder: only the socket can have answered this one.
    if (!StatusWorks(viaSocket) || !StatusWorks(direct)) {
        std::fprintf(stderr, "sldctl status --json failed\n");
        return 0;
    }
    std::vector<double> socketMs, directMs;
    for (int i = 0; i < runs; ++i) {
        socketMs.push_back(TimedRun(viaSocket));
        directMs.push_back(TimedRun(direct));
        if (socketMs.back() < 0 || directMs.back() < 0) {
            std::fprintf(stderr, "a run of sldctl failed\n");
            return 0;
        }
    }
    serve.terminate();
    serve.waitForFinished(10000);
    std::printf("sldctl status --json through the socket: median %6.1f ms  p95 %6.1f ms\n",
                Median(socketMs), Quantile(socketMs, 0.95));
    std::printf("sldctl status --json --direct:           median %6.1f ms  p95 %6.1f ms  (%d "
                "runs each)\n",
                Median(directMs), Quantile(directMs, 0.95), runs);
    std::fflush(stdout);
    return Median(socketMs) / Median(directMs);
}

// The holder thread's user and system time in clock ticks; -1 when it is not found.
long HolderTicks()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + "/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "tv-holder")
            continue;
        QFile stat(tasks.filePath(tid + "/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        // After the name in parentheses: state is field 3, utime 14, stime 15.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return f.size() > 12 ? f[11].toLong() + f[12].toLong() : -1;
    }
    return -1;
}

// The 50 subscribers, read by one thread: when each snapshot's event reached the last of them.
struct TArrival {
    int Count = 0;
    steady_clock::time_point Last;
};

class TSubscribers
{
public:
    bool Connect(const QString &path)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        memcpy(a.sun_path, p.constData(), size_t(p.size()));
        static const char subscribe[] = "{\"id\":1,\"op\":\"subscribe\"}\n";
        for (int i = 0; i < Clients; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                send(fd, subscribe, sizeof subscribe - 1, MSG_NOSIGNAL) !=
                    ssize_t(sizeof subscribe - 1)) {
                if (fd >= 0)
                    close(fd);
                return false;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            FFds.push_back(fd);
        }
        FIn.resize(FFds.size());
        FSeen.assign(FFds.size(), false);
        FThread = std::thread([this] { Read(); });
        return true;
    }
    ~TSubscribers()
    {
        Stop();
        for (int fd : FFds)
            close(fd);
    }
    void Stop()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    // Clients that have had a snapshot event; clients the holder closed.
    int Receiving() const { return FReceiving.load(); }
    int Dropped() const { return FDropped.load(); }
    // After Stop only.
    const std::map<uint64_t, TArrival> &Arrivals() const { return FArrivals; }
    qint64 EventBytes() const { return FEventBytes; }

private:
    void Read()
    {
        std::vector<pollfd> fds;
        for (int fd : FFds)
            fds.push_back({fd, POLLIN, 0});
        std::vector<char> buf(1 << 16);
        while (!FStop) {
            if (poll(fds.data(), nfds_t(fds.size()), 50) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                for (;;) {
                    const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        ++FDropped;
                        fds[i].fd = -1; // poll ignores it from now on
                        break;
                    }
                    if (n < 0)
                        break;
                    const auto now = steady_clock::now();
                    FIn[i].append(buf.data(), size_t(n));
                    Lines(i, now);
                }
            }
        }
    }
    void Lines(size_t client, steady_clock::time_point now)
    {
        std::string &in = FIn[client];
        size_t start = 0, nl;
        static const char event[] = "{\"event\":\"snapshot\"";
        static const char key[] = "\"sequence\":";
        while ((nl = in.find('\n', start)) != std::string::npos) {
            const std::string_view line(in.data() + start, nl - start);
            start = nl + 1;
            if (line.substr(0, sizeof event - 1) != event)
                continue;
            // Strings in the line have their quotes escaped: the key is found only as a key.
            const size_t at = line.find(key);
            if (at == std::string_view::npos)
                continue;
            const uint64_t seq = std::strtoull(line.data() + at + sizeof key - 1, nullptr, 10);
            TArrival &a = FArrivals[seq];
            ++a.Count;
            a.Last = now;
            FEventBytes = qint64(line.size() + 1);
            if (!FSeen[client]) {
                FSeen[client] = true;
                ++FReceiving;
            }
        }
        in.erase(0, start);
    }

    std::vector<int> FFds;
    std::vector<std::string> FIn;
    std::vector<bool> FSeen;
    std::map<uint64_t, TArrival> FArrivals;
    qint64 FEventBytes = 0;
    std::atomic<int> FReceiving{0}, FDropped{0};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Waits with the events of this thread served (the window cycle's tick timer runs here).
bool WaitFor(const std::function<bool()> &pred, int timeoutMs)
{
    const auto end = steady_clock::now() + milliseconds(timeoutMs);
    while (!pred()) {
        if (steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void Pause(milliseconds ms)
{
    WaitFor([] { return false; }, int(ms.count()));
}

struct TFanOut {
    double CpuPercent = -1;
    double P99Ms = -1;
};

// The 50 clients subscribed to holder for windowS seconds: the holder thread's CPU, and per
// snapshot published (its time in published, by sequence) when the last client had it.
TFanOut Measure(const char *what, THolder &holder, std::mutex &mutex,
                const std::map<uint64_t, steady_clock::time_point> &published, int windowS)
{
    TFanOut result;
    TSubscribers subscribers;
    if (!subscribers.Connect(holder.SocketPath()) ||
        !WaitFor([&] { return subscribers.Receiving() == Clients; }, 10000)) {
        std::fprintf(stderr, "%s: the 50 clients did not subscribe\n", what);
        return result;
    }
    Pause(1s);
    const long ticks0 = HolderTicks();
    const auto t0 = steady_clock::now();
    Pause(seconds(windowS));
    const long ticks1 = HolderTicks();
    const auto t1 = steady_clock::now();
    // The last snapshots of the window still on their way.
    Pause(500ms);
    subscribers.Stop();

    const double seconds = duration<double>(t1 - t0).count();
    if (ticks0 >= 0 && ticks1 >= 0)
        result.CpuPercent =
            100.0 * double(ticks1 - ticks0) / double(sysconf(_SC_CLK_TCK)) / seconds;
    std::vector<double> delays;
    int inWindow = 0, partial = 0;
    std::lock_guard lock(mutex);
    for (const auto &[seq, at] : published) {
        if (at < t0 || at > t1)
            continue;
        ++inWindow;
        const auto a = subscribers.Arrivals().find(seq);
        if (a == subscribers.Arrivals().end())
            continue;
        if (a->second.Count < Clients) {
            ++partial;
            continue;
        }
        delays.push_back(duration<double, std::milli>(a->second.Last - at).count());
    }
    const int skipped = inWindow - int(delays.size()) - partial;
    std::printf("%s: %d clients, %.1f s: %d snapshots published (%.0f/s), %zu reached all "
                "clients, %d skipped, %d reached only some; %d clients dropped; event %lld "
                "bytes\n",
                what, Clients, seconds, inWindow, double(inWindow) / seconds, delays.size(),
                skipped, partial, subscribers.Dropped(),
                static_cast<long long>(subscribers.EventBytes()));
    result.P99Ms = delays.empty() ? -1 : Quantile(delays, 0.99);
    std::printf("%s: cpu %.1f %%, delay median %.2f ms, p99 %.2f ms, worst %.2f ms\n", what,
                result.CpuPercent, Quantile(delays, 0.5), result.P99Ms,
                delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()));
    return result;
}

// The program as the holder: the main window's cycle on a thread of its own, ticking every
// 70 ms, its snapshots as the window draws them.
TFanOut FanOutWindow(const QString &runtime, int windowS)
{
    TSimProcess sim(SimArgs);
    if (sim.PtyPath().isEmpty()) {
        std::fprintf(stderr, "sldsim did not start: %s\n", qPrintable(sim.ErrorText()));
        return {};
    }
    TDriver drv;
    TWindowCycle cycle(drv);
    QThread thread;
    cycle.moveToThread(&thread);
    thread.start();
    const QString port = sim.PtyPath();
    TCycleView view;
    cycle.Call([&] {
        cycle.RestNow();
        drv.Open(port);
        drv.Transact(Commands::SwitchState());
        cycle.SetQueriesPerRound(3);
        cycle.SetDisplayed(1, 6);
        cycle.Resume();
        view = cycle.View();
    });
    TFanOut result;
    if (view.Model->Connected) {
        std::mutex mutex;
        std::map<uint64_t, steady_clock::time_point> published;
        TCycleAccess access(cycle, drv, 0, {}, view);
        // Called with the access's new snapshot in place: its sequence is this view's.
        const int watching = access.WhenPublished([&] {
            const auto now = steady_clock::now();
            std::lock_guard lock(mutex);
            published[access.Snapshot()->Sequence] = now;
        });
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, &cycle, [&] { cycle.PostTick(); });
        tick.start(TWindowCycle::TickMs);
        THolder::TSettings h;
        h.Port = port;
        h.SocketPath = QDir(runtime).filePath(QStringLiteral("window.sock"));
        h.Program = QStringLiteral("bench");
        THolder holder(access, h);
        if (const QString e = holder.Start(); !e.isEmpty())
            std::fprintf(stderr, "the holder did not start: %s\n", qPrintable(e));
        else
            result = Measure("fan-out, the program's window cycle (a tick every 70 ms)", holder,
                             mutex, published, windowS);
        holder.Stop();
        tick.stop();
        access.StopWhenPublished(watching);
    } else {
        std::fprintf(stderr, "the window cycle did not connect to sldsim\n");
    }
    cycle.Call([&] {
        drv.Release();
        cycle.moveToThread(QCoreApplication::instance()->thread());
    });
    thread.quit();
    thread.wait();
    return result;
}

// sldctl serve or the Tango server as the holder: a session refreshing every 70 ms, which
// publishes a snapshot after each of a refresh's exchanges (about 250 a second).
TFanOut FanOutSession(const QString &runtime, int windowS)
{
    TSimProcess sim(SimArgs);
    if (sim.PtyPath().isEmpty()) {
        std::fprintf(stderr, "sldsim did not start: %s\n", qPrintable(sim.ErrorText()));
        return {};
    }
    std::mutex mutex;
    std::map<uint64_t, steady_clock::time_point> published;
    QObject receiver;

    TInstrumentSession::TSettings s;
    s.Port = sim.PtyPath().toStdString();
    s.PollingPeriodMs = 70;
    s.HandBack = TInstrumentSession::THandBack::Never;
    s.FrontEnd = "window";
    TInstrumentSession session(s);
    // Before the holder's own connection: the time is taken before the holder is woken.
    QObject::connect(
        &session, &TInstrumentSession::SnapshotPublished, &receiver,
        [&](const TInstrumentSession::TSnapshotPtr &snap) {
            const auto now = steady_clock::now();
            std::lock_guard lock(mutex);
            published[snap->Sequence] = now;
        },
        Qt::DirectConnection);
    TFanOut result;
    if (!WaitFor(
            [&] {
                const auto snap = session.Snapshot();
                return snap->Link == TLinkState::Connected && snap->HasData;
            },
            10000)) {
        std::fprintf(stderr, "the session did not connect to sldsim\n");
        session.Stop();
        return result;
    }
    THolder::TSettings h;
    h.Port = sim.PtyPath();
    h.SocketPath = QDir(runtime).filePath(QStringLiteral("fan-out.sock"));
    h.Program = QStringLiteral("bench");
    THolder holder(session, h);
    if (const QString e = holder.Start(); !e.isEmpty())
        std::fprintf(stderr, "the holder did not start: %s\n", qPrintable(e));
    else
        result = Measure("fan-out, a session (a snapshot per exchange)", holder, mutex, published,
                         windowS);
    holder.Stop();
    session.Stop();
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 20;
    const int windowS = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
    QTemporaryDir runtime;
    if (!runtime.isValid())
        return 1;
    // sldsim, sldctl and the holders below: none of them sees the user's own sockets.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    const double ratio = StatusRatio(runs);
    if (ratio <= 0)
        return 1;
    const TFanOut busy = FanOutSession(runtime.path(), windowS);
    const TFanOut fan = FanOutWindow(runtime.path(), windowS);
    if (fan.CpuPercent < 0 || fan.P99Ms < 0 || busy.CpuPercent < 0)
        return 1;
    std::printf("status socket/direct: %.2f\n", ratio);
    std::printf("fan-out cpu: %.1f %%\n", fan.CpuPercent);
    std::printf("fan-out p99: %.2f ms\n", fan.P99Ms);
    return 0;
}
