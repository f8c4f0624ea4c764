/*
 * Puts a simulated instrument behind a pseudo-terminal. Open creates the master and slave and the
 * optional symlink; Run then loops on ppoll over the master, standard input and the wire's timers.
 * Bytes read from the master go into TSimWire, which releases a line once it has crossed at the
 * baud rate; the instrument's replies are queued back on the wire and written to the master when
 * due. Standard input carries commands, each answered by one line on standard output.
 */
#include "sim/SimPty.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace
{

// Written only by OnStopSignal and tested at the top of each round in Run; volatile sig_atomic_t
// is the type a signal handler may set.
volatile sig_atomic_t StopRequested = 0;

void OnStopSignal(int)
{
    StopRequested = 1;
}

// err: errno as the failing call left it, taken before anything else can change it.
QString SystemError(const char *what, int err)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(strerror(err)));
}

} // namespace

// FLinkName keeps the --link name because RemoveLink clears FStartup.Link; Replug copies it back
// before reopening.
TSimPty::TSimPty(TSimInstrument &instrument, const TSimStartup &startup)
    : FInstrument(instrument), FStartup(startup), FLinkName(startup.Link), FWire(startup.Baud)
{
}

TSimPty::~TSimPty()
{
    RemoveLink();
    if (FSlave >= 0)
        close(FSlave);
    if (FMaster >= 0)
        close(FMaster);
}

qint64 TSimPty::NowUs() const
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic, so wall-clock changes cannot move timers. Example: 3 s and 2 500 999 ns give 3
    // 000 000 + 2 500 = 3 002 500 µs.
    return qint64(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

QString TSimPty::Open()
{
    FMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (FMaster < 0)
        return SystemError("posix_openpt", errno);
    if (grantpt(FMaster) != 0 || unlockpt(FMaster) != 0)
        return SystemError("grantpt/unlockpt", errno);
    const char *name = ptsname(FMaster);
    if (!name)
        return SystemError("ptsname", errno);
    FSlavePath = QString::fromLocal8Bit(name);
    // Holding the slave open ourselves keeps the master readable while the program has it
    // closed: without a slave, reads on the master fail with EIO and poll reports hang-up.
    FSlave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (FSlave < 0)
        return SystemError("open slave", errno);
    // Raw mode passes bytes through without echo, line editing or CR/LF translation. The termios
    // speed is fixed; line timing comes from FWire and the startup baud instead. If tcgetattr
    // fails the defaults stay and Open still succeeds.
    termios tio{};
    if (tcgetattr(FSlave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B57600);
        cfsetospeed(&tio, B57600);
        tcsetattr(FSlave, TCSANOW, &tio);
    }
    fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK);

    if (!FStartup.Link.isEmpty()) {
        const QByteArray link = FStartup.Link.toLocal8Bit();
        struct stat st {
        };
        // lstat looks at the link itself, so a dangling symlink left by an earlier run is found
        // and replaced; a file or directory of that name is refused, never overwritten.
        if (lstat(link.constData(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                return QStringLiteral("--link %1 exists and is not a symlink").arg(FStartup.Link);
            unlink(link.constData());
        }
        if (symlink(name, link.constData()) != 0)
            return SystemError("symlink", errno);
    }
    return {};
}

void TSimPty::RemoveLink()
{
    if (FStartup.Link.isEmpty())
        return;
    const QByteArray link = FStartup.Link.toLocal8Bit();
    char target[4096];
    const ssize_t n = readlink(link.constData(), target, sizeof target - 1);
    // Only our own link goes: another simulator may have taken the name over since.
    if (n > 0 && QByteArray(target, int(n)) == FSlavePath.toLocal8Bit())
        unlink(link.constData());
    // Clearing the name makes later calls, from HangUp or the destructor, do nothing until Replug
    // restores it.
    FStartup.Link.clear();
}

void TSimPty::HangUp()
{
    // Disarms the timer so the hang-up happens once; descriptors set to -1 make Run stop polling
    // and writing the master, and Unplug and Replug see the line as unplugged.
    FHangupUs = -1;
    RemoveLink();
    if (FSlave >= 0)
        close(FSlave);
    if (FMaster >= 0)
        close(FMaster);
    FSlave = FMaster = -1;
}

QString TSimPty::Unplug()
{
    if (FMaster < 0)
        return QStringLiteral("error: not plugged in");
    HangUp();
    FWire = TSimWire(FStartup.Baud); // what was crossing the cable is lost with it
    return QStringLiteral("ok unplugged");
}

QString TSimPty::Replug(const QByteArray &serial)
{
    if (FMaster >= 0)
        return QStringLiteral("error: plugged in already (unplug first)");
    if (!serial.isEmpty()) {
        // Faults are copied out before the assignment replaces the instrument, then restored, so
        // only the serial and the power-up state change. FInstrument is a reference: the caller's
        // object itself is replaced.
        TSimOptions options = FInstrument.Options();
        options.Serial = serial;
        const TSimFaults faults = FInstrument.Faults();
        FInstrument = TSimInstrument(options);
        FInstrument.SetFaults(faults);
    }
    FStartup.Link = FLinkName;
    if (const QString error = Open(); !error.isEmpty()) {
        // Open may fail halfway, with the master open but no slave; HangUp closes what it got and
        // sets FMaster to -1, so a later replug is accepted.
        HangUp();
        return QStringLiteral("error: ") + error;
    }
    return QStringLiteral("ok ") + FSlavePath;
}

void TSimPty::AdvanceClock(qint64 nowUs)
{
    // Only whole milliseconds go to the instrument and FClockUs moves by exactly those, so the
    // rest carries over. Example: FClockUs 1 000 000 and now 1 002 700 give ms 2 and FClockUs 1
    // 002 000, keeping 700 µs for next time.
    const qint64 ms = (nowUs - FClockUs) / 1000;
    if (ms > 0) {
        FInstrument.Advance(ms);
        FClockUs += ms * 1000;
    }
}

void TSimPty::Schedule(const std::vector<QByteArray> &replies, qint64 arrivedUs)
{
    QByteArray data;
    for (const QByteArray &r : replies)
        data += r;
    if (data.isEmpty())
        return;
    const TSimFaults &f = FInstrument.Faults();
    const qint64 start = arrivedUs + (qint64(FStartup.LatencyMs) + f.LateMs) * 1000;
    if (f.PiecesMs <= 0 || data.size() < 3) {
        FWire.Send(data, start);
        return;
    }
    // Fewer than three bytes went whole above. 10 bytes give third 3 and pieces of 3, 3 and 4;
    // each later piece waits PiecesMs after the previous one has fully crossed.
    const int third = int(data.size()) / 3;
    FWire.Send(data.left(third), start);
    FWire.Send(data.mid(third, third), FWire.SendEndUs() + f.PiecesMs * 1000LL);
    FWire.Send(data.mid(2 * third), FWire.SendEndUs() + f.PiecesMs * 1000LL);
}

void TSimPty::ReadMaster()
{
    char buf[4096];
    const ssize_t n = read(FMaster, buf, sizeof buf);
    if (n > 0) {
        FWire.Receive(QByteArray(buf, int(n)), NowUs());
    } else if (n < 0 && errno == EIO) {
        // No slave open after all (should not happen while we hold one): do not spin.
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
}

void TSimPty::ReadStdin()
{
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    // End of input or a hard error stops standard input being polled for good; EINTR and EAGAIN
    // only mean try again next round.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        FStdinOpen = false;
        return;
    }
    if (n < 0)
        return;
    FStdinBuf.append(buf, int(n));
    qsizetype eol;
    // Lines end at LF; an unfinished tail stays in FStdinBuf for the next read, and trimmed() also
    // removes a CR before the LF.
    while ((eol = FStdinBuf.indexOf('\n')) >= 0) {
        const QString line = QString::fromLocal8Bit(FStdinBuf.left(eol)).trimmed();
        FStdinBuf.remove(0, eol + 1);
        if (!line.isEmpty())
            Control(line);
    }
}

QString TSimPty::Received(bool clear)
{
    // What the program wrote before asking counts, though its bytes may still be crossing.
    for (pollfd p{FMaster, POLLIN, 0}; FMaster >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
         p.revents = 0)
        ReadMaster();
    const std::vector<QByteArray> crossing = FWire.WaitingLines();
    const QString text = SimControl::ReceivedText(FInstrument.Received(), crossing);
    if (clear)
        FInstrument.ClearReceived(int(crossing.size()));
    return text;
}

void TSimPty::Control(const QString &line)
{
    const qint64 now = NowUs();
    AdvanceClock(now);
    const int hangupBefore = FInstrument.Faults().HangupMs;
    const QStringList words = line.simplified().split(u' ');
    QString answer;
    // Only the exact text "received clear" clears; "received" with any other words still reports
    // without clearing.
    if (words[0] == QStringLiteral("received"))
        answer = Received(line.simplified() == QStringLiteral("received clear"));
    else if (words == QStringList{QStringLiteral("unplug")})
        answer = Unplug();
    else if (words == QStringList{QStringLiteral("replug")})
        answer = Replug({});
    else if (words.size() == 3 && words[0] == QStringLiteral("replug") &&
             words[1] == QStringLiteral("--serial"))
        answer = Replug(words[2].toLatin1());
    else if (words[0] == QStringLiteral("replug"))
        answer = QStringLiteral("error: replug takes --serial N or nothing");
    else
        answer = SimControl::Execute(FInstrument, line);
    const int hangup = FInstrument.Faults().HangupMs;
    // The timer is re-armed from now when the delay changed or a fault hangup command ran, even
    // with an unchanged value; a negative delay or an unplugged line disarms it. Example: "fault
    // hangup 500" at now 10 000 000 µs sets FHangupUs to 10 500 000.
    if (hangup != hangupBefore || line.simplified().startsWith("fault hangup"))
        FHangupUs = hangup >= 0 && FMaster >= 0 ? now + hangup * 1000LL : -1;
    const QByteArray out = answer.toLocal8Bit() + "\n";
    fwrite(out.constData(), 1, size_t(out.size()), stdout);
    fflush(stdout);
}

void TSimPty::Run()
{
    struct sigaction sa {
    };
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigset_t block, original;
    sigemptyset(&block);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(s, &sa, nullptr);
        sigaddset(&block, s);
    }
    // Signals are taken only inside ppoll, so none is lost between the check and the wait.
    sigprocmask(SIG_BLOCK, &block, &original);
    // Ignored so a write to a closed pipe or line returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    FClockUs = NowUs();
    if (FStartup.Faults.HangupMs >= 0)
        FHangupUs = FClockUs + FStartup.Faults.HangupMs * 1000LL;

    while (!StopRequested) {
        const qint64 now = NowUs();
        AdvanceClock(now);
        if (FHangupUs >= 0 && now >= FHangupUs)
            HangUp();
        QByteArray line;
        qint64 arrived = 0;
        // Replies are timed from each line's arrival, not from now, so a late round adds no delay
        // to them.
        while (FWire.TakeLine(now, line, arrived))
            Schedule(FInstrument.Feed(line), arrived);
        const QByteArray out = FWire.TakeSent(now);
        if (FMaster >= 0 && !out.isEmpty()) {
            // What the slave cannot take is lost, as on a line nobody reads.
            [[maybe_unused]] const ssize_t n = write(FMaster, out.constData(), size_t(out.size()));
        }

        qint64 wakeUs = -1;
        // wakeUs is the earliest timer that is set; with none, ppoll gets no timeout and waits for
        // input or a signal.
        for (qint64 t : {FWire.NextLineUs(), FWire.NextSentUs(), FHangupUs})
            if (t >= 0 && (wakeUs < 0 || t < wakeUs))
                wakeUs = t;
        timespec timeout{};
        if (wakeUs >= 0) {
            const qint64 waitUs = std::max<qint64>(0, wakeUs - NowUs());
            timeout.tv_sec = waitUs / 1'000'000;
            timeout.tv_nsec = (waitUs % 1'000'000) * 1000;
        }
        pollfd fds[2];
        nfds_t count = 0;
        int masterIdx = -1, stdinIdx = -1;
        if (FMaster >= 0) {
            masterIdx = int(count);
            fds[count++] = {FMaster, POLLIN, 0};
        }
        if (FStdinOpen) {
            stdinIdx = int(count);
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        // The original mask lets the blocked stop signals in only during the wait; one arriving
        // makes ppoll return -1 and the loop then sees StopRequested. With nothing to poll, ppoll
        // just waits for the timer or a signal.
        const int r = ppoll(fds, count, wakeUs >= 0 ? &timeout : nullptr, &original);
        if (r <= 0)
            continue;
        if (masterIdx >= 0 && (fds[masterIdx].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadMaster();
        if (stdinIdx >= 0 && (fds[stdinIdx].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            ReadStdin();
    }
    sigprocmask(SIG_SETMASK, &original, nullptr);
}
