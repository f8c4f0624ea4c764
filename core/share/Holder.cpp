/*
 * Shares one instrument session with local client processes over a Unix-domain socket, served by a
 * thread of its own. Start claims the socket path, refusing one that another process answers on
 * and removing a stale one. It then sets the socket's owner and mode, makes a wake pipe and a stop
 * pipe, and has the session's publish callback write to the wake pipe before starting TImpl::Run.
 * Run polls the stop pipe, the wake pipe, the listening socket and each client. A wake sends a
 * newer snapshot to subscribers, new peers get a greeting, and newline-ended requests are parsed
 * and served. Operations the session answers through futures wait in Pending until Answer finds
 * them ready; Stop ends the loop through the stop pipe and joins the thread before anything it
 * uses is closed.
 */
#include "core/share/Holder.h"

#include "core/AuditLog.h"
#include "core/instrument/Rules.h"
#include "core/share/ShareProtocol.h"
#include "core/share/SocketPlace.h"
#include "device/Driver.h"

#include <QFile>
#include <QJsonArray>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <list>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono;
using TOutcome = TSessionOutcome;
namespace P = ShareProtocol;

namespace
{

QString SystemText(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

// Fails when the encoded path leaves no room for a terminating zero: on Linux, with a 108-byte
// sun_path, a path of 108 bytes is refused and one of 107 fits.
bool FillAddress(sockaddr_un &a, const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    if (p.size() >= qsizetype(sizeof a.sun_path))
        return false;
    // Zeroing first means the byte after the copied path is already zero, so sun_path ends
    // terminated.
    a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, p.constData(), size_t(p.size()));
    return true;
}

} // namespace

// The wake-up pipe the session's thread writes to when it publishes; closed under the lock so a
// late signal never writes to a descriptor that was reused.
struct TWake {
    // Taken by Poke and by Stop around the close, so a poke never writes to a closed descriptor.
    std::mutex Mutex;
    int Fd = -1;
    void Poke()
    {
        std::lock_guard lock(Mutex);
        if (Fd >= 0) {
            const char b = 1;
            // The result is ignored: a full non-blocking pipe already holds a wake-up, and Run
            // drains everything in the pipe on each one.
            [[maybe_unused]] const ssize_t n = write(Fd, &b, 1);
        }
    }
};

struct THolder::TImpl {
    struct TClient {
        int Fd = -1;
        int Id = 0;
        SocketPlace::TPeer Peer;
        QByteArray In;
        QByteArray Out;
        bool Skipping = false; // the rest of a line over the bound is dropped
        bool Subscribed = false;
        bool Closing = false;
        int PendingChannel = -1; // a power-on delay this client started
    };
    // The client is kept by Id rather than by reference, because it may be erased before the
    // future is ready; Extra adds fields to the reply made from the outcome.
    struct TPending {
        int Client = 0;
        QJsonValue Id;
        std::future<TOutcome> Future;
        std::function<QJsonObject(const TOutcome &)> Extra;
    };

    TInstrumentAccess &Session;
    const THolder::TSettings &Settings;
    THolder &Owner;
    int Listen = -1;
    int WakeRead = -1;
    int StopRead = -1, StopWrite = -1;
    // The publish callback keeps its own copy of this pointer, so the TWake it pokes outlives
    // TImpl if the callback runs late.
    std::shared_ptr<TWake> Wake = std::make_shared<TWake>();
    int Published = 0; // the session's callback
    std::list<TClient> Clients;
    std::list<TPending> Pending;
    int NextId = 1;
    // Sequence of the last snapshot broadcast: FanOut ignores a wake-up that brings no new
    // sequence.
    uint64_t SentSequence = 0;
    bool HadClient = false;
    static constexpr int NeverUsedMs = 30000;
    // Reset whenever the last client goes; with IdleMs it measures how long nobody has been
    // served.
    steady_clock::time_point EmptySince = steady_clock::now();

    TImpl(TInstrumentAccess &s, const THolder::TSettings &st, THolder &owner)
        : Session(s), Settings(st), Owner(owner)
    {
    }

    void Run();
    void Accept();
    void Read(TClient &c);
    void Flush(TClient &c);
    void Queue(TClient &c, const QByteArray &line);
    void Serve(TClient &c, const QByteArray &line);
    void Close(TClient &c);
    QByteArray SnapshotEvent(const TInstrumentSnapshot &snap) const;
    QByteArray ClientsEvent() const;
    // line() to every subscriber.
    void Broadcast(const std::function<QByteArray()> &line);
    void FanOut();
    void TellClientCount();
    void Answer();
    void Await(TClient &c, const QJsonValue &id, std::future<TOutcome> f,
               std::function<QJsonObject(const TOutcome &)> extra = {});
    TClient *Find(int id);
    TSessionClient ClientOf(const TClient &c) const
    {
        TSessionClient sc;
        sc.Pid = c.Peer.Pid;
        sc.User = c.Peer.User.toStdString();
        sc.Program = c.Peer.Program.toStdString();
        return sc;
    }
};

THolder::THolder(TInstrumentAccess &session, TSettings settings)
    : FSession(session), FSettings(std::move(settings))
{
    // An empty path means the default place derived from the port.
    if (FSettings.SocketPath.isEmpty())
        FSettings.SocketPath = SocketPlace::SocketPath(FSettings.Port);
}

THolder::~THolder()
{
    Stop();
}

QString THolder::Start()
{
    // Returns an empty string on success, including when already started; otherwise the reason it
    // could not serve.
    if (FImpl)
        return {};
    // The shared folder is prepared only for the default path; a path given in the settings is
    // used as it is.
    if (FSettings.SocketPath == SocketPlace::SocketPath(FSettings.Port)) {
        if (QString e = SocketPlace::PrepareFolder(FSettings.Group); !e.isEmpty())
            return e;
    }
    sockaddr_un addr{};
    if (!FillAddress(addr, FSettings.SocketPath))
        return QStringLiteral("the socket's path is too long: %1").arg(FSettings.SocketPath);
    const QByteArray path = QFile::encodeName(FSettings.SocketPath);

    struct stat st {
    };
    // lstat does not follow a symlink, so a link at the path fails S_ISSOCK and is left alone.
    if (lstat(path.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return QStringLiteral("%1 is there and is no socket").arg(FSettings.SocketPath);
        // A socket someone answers on is another holder's; one nobody answers on is stale.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            close(probe);
        if (answered)
            return QStringLiteral("another process serves %1").arg(FSettings.SocketPath);
        // Nothing answered: the old socket file is removed so bind can reuse the path.
        unlink(path.constData());
    }

    auto impl = std::make_unique<TImpl>(FSession, FSettings, *this);
    // Non-blocking, because Accept takes connections until accept4 fails.
    impl->Listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->Listen < 0)
        return QStringLiteral("cannot make a socket: %1").arg(SystemText(errno));
    if (bind(impl->Listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(impl->Listen, 64) != 0) {
        const int err = errno;
        close(impl->Listen);
        return QStringLiteral("cannot serve %1: %2").arg(FSettings.SocketPath, SystemText(err));
    }
    // The folder already keeps others out; the socket's own mode says the same.
    if (FSettings.Group) {
        // uid -1 keeps the owner and changes only the group; group members get 0770, otherwise
        // only the owner gets 0700.
        if (chown(path.constData(), uid_t(-1), *FSettings.Group) != 0 ||
            chmod(path.constData(), 0770) != 0) {
            const int err = errno;
            close(impl->Listen);
            unlink(path.constData());
            return QStringLiteral("cannot give %1 to the sharing group: %2")
                .arg(FSettings.SocketPath, SystemText(err));
        }
    } else {
        chmod(path.constData(), 0700);
    }
    // wake carries the session's publishes into poll; stop ends Run.
    int wake[2], stop[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(impl->Listen);
        unlink(path.constData());
        return QStringLiteral("cannot make a pipe: %1").arg(SystemText(errno));
    }
    if (pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(impl->Listen);
        close(wake[0]);
        close(wake[1]);
        unlink(path.constData());
        return QStringLiteral("cannot make a pipe: %1").arg(SystemText(errno));
    }
    impl->WakeRead = wake[0];
    impl->Wake->Fd = wake[1];
    impl->StopRead = stop[0];
    impl->StopWrite = stop[1];
    std::shared_ptr<TWake> w = impl->Wake;
    // The callback captures w, not impl, so it does not depend on TImpl being alive.
    impl->Published = FSession.WhenPublished([w] { w->Poke(); });
    FImpl = std::move(impl);
    // The thread starts only after FImpl is set, because its body reads FImpl.
    FThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "tv-holder"); // seen in top -H and the benchmark
        FImpl->Run();
    });
    return {};
}

void THolder::Stop()
{
    if (!FImpl)
        return;
    const char b = 1;
    // One byte makes the stop pipe readable, and Run leaves its loop at the next poll.
    [[maybe_unused]] const ssize_t n = write(FImpl->StopWrite, &b, 1);
    if (FThread.joinable())
        FThread.join();
    // Unregistered only after the join, so no publish reaches the holder thread after it has
    // ended.
    FSession.StopWhenPublished(FImpl->Published);
    {
        // A Poke on the session's thread either finishes before the close or sees Fd at -1
        // afterwards.
        std::lock_guard lock(FImpl->Wake->Mutex);
        close(FImpl->Wake->Fd);
        FImpl->Wake->Fd = -1;
    }
    close(FImpl->WakeRead);
    close(FImpl->StopRead);
    close(FImpl->StopWrite);
    close(FImpl->Listen);
    unlink(QFile::encodeName(FSettings.SocketPath).constData());
    FImpl.reset();
    // FClients is reset here because Run's final closing of clients does not update it.
    FClients = 0;
}

void THolder::TImpl::Run()
{
    for (;;) {
        // Fixed slots: 0 stop, 1 wake, 2 listen, then one per client in list order, which the loop
        // below relies on.
        std::vector<pollfd> fds{{StopRead, POLLIN, 0}, {WakeRead, POLLIN, 0}, {Listen, POLLIN, 0}};
        for (const TClient &c : Clients)
            fds.push_back({c.Fd, short(POLLIN | (c.Out.isEmpty() ? 0 : POLLOUT)), 0});
        // Operations answer through futures: while one is out, look again soon.
        int timeout = Pending.empty() ? -1 : 2;
        if (Settings.IdleMs > 0 && Clients.empty())
            timeout = timeout < 0 ? 100 : timeout;
        // An interrupted poll just goes round again; any other error ends the loop as Stop does.
        if (poll(fds.data(), nfds_t(fds.size()), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            char buf[256];
            // Several publishes may have poked; one drain and one FanOut cover them all.
            while (read(WakeRead, buf, sizeof buf) > 0) {
            }
            FanOut();
        }
        if (fds[2].revents)
            Accept();
        size_t i = 3;
        for (TClient &c : Clients) {
            // Clients that Accept appended during this pass have no pollfd yet, so the walk stops
            // when it reaches them.
            if (i >= fds.size() || fds[i].fd != c.Fd)
                break;
            const short ev = fds[i++].revents;
            // Hang-ups and errors go to Read too, where the end of file or the failed read marks
            // the client closing.
            if (ev & (POLLIN | POLLHUP | POLLERR))
                Read(c);
            if (!c.Closing && (ev & POLLOUT))
                Flush(c);
        }
        // Run after reading so a reply to a future that is already ready goes out in the same
        // pass.
        Answer();
        const size_t before = Clients.size();
        for (auto it = Clients.begin(); it != Clients.end();) {
            if (it->Closing) {
                Close(*it);
                it = Clients.erase(it);
            } else {
                ++it;
            }
        }
        if (Clients.size() != before) {
            Owner.FClients = int(Clients.size());
            if (Clients.empty())
                EmptySince = steady_clock::now();
            TellClientCount();
        }
        // A holder started for a client that never came goes too, after a longer wait.
        const milliseconds idleAfter(HadClient ? Settings.IdleMs
                                               : std::max(Settings.IdleMs, NeverUsedMs));
        // Only flags the owner; the loop keeps running until Stop.
        if (Settings.IdleMs > 0 && Clients.empty() && steady_clock::now() - EmptySince >= idleAfter)
            Owner.FIdle = true;
    }
    for (TClient &c : Clients)
        Close(c);
    Clients.clear();
}

void THolder::TImpl::Accept()
{
    for (;;) {
        // Taken until accept4 fails (EAGAIN), so one poll wake-up accepts every waiting
        // connection.
        const int fd = accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        const std::optional<SocketPlace::TPeer> peer = SocketPlace::PeerOf(fd);
        // Another user's connection is closed before a byte is read from it.
        if (!peer || !SocketPlace::Allowed(*peer, Settings.Group)) {
            close(fd);
            continue;
        }
        // The refusal is sent once, not queued, and the connection is closed whether or not all of
        // it went out.
        if (int(Clients.size()) >= Settings.MaxClients) {
            const QByteArray line = P::Line(P::ErrorReply(
                {QJsonValue::Null, QStringLiteral("TooManyClients"),
                 QStringLiteral("%1 clients are served already.").arg(Settings.MaxClients)}));
            [[maybe_unused]] const ssize_t n =
                send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        // std::list keeps each client at the same address as others are added and erased.
        TClient &c = Clients.emplace_back();
        c.Fd = fd;
        c.Id = NextId++;
        c.Peer = *peer;
        HadClient = true;
        Owner.FIdle = false;
        Owner.FClients = int(Clients.size());
        P::THolderInfo info{Settings.Port, Settings.Program, qint64(getpid()), int(Clients.size())};
        // The greeting carries the current snapshot; the count event goes only to subscribers, so
        // this client is not among them yet.
        Queue(c, P::Line(P::Greeting(info, *Session.Snapshot())));
        TellClientCount();
    }
}

void THolder::TImpl::Read(TClient &c)
{
    char buf[16384];
    for (;;) {
        const ssize_t n = read(c.Fd, buf, sizeof buf);
        // Zero is the peer's end; an interrupted or empty read also stops reading until the next
        // poll.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            c.Closing = true;
            return;
        }
        if (n < 0)
            break;
        c.In.append(buf, n);
        qsizetype nl;
        // Serve may close the client, through Queue's bound, which stops the remaining lines being
        // served.
        while (!c.Closing && (nl = c.In.indexOf('\n')) >= 0) {
            const QByteArray line = c.In.left(nl);
            c.In.remove(0, nl + 1);
            // The newline ending an over-long line is the end of what is dropped: that remainder
            // is not served.
            if (c.Skipping)
                c.Skipping = false;
            else if (!line.trimmed().isEmpty())
                Serve(c, line);
        }
        // The reply is the TError that ParseRequest gives for the over-long buffer; from then on
        // nothing is kept until its newline.
        if (!c.Skipping && c.In.size() > P::MaxLineBytes) {
            Queue(c, P::Line(P::ErrorReply(std::get<P::TError>(P::ParseRequest(c.In)))));
            c.Skipping = true;
        }
        // Dropping the data as it comes keeps In bounded while the long line runs on.
        if (c.Skipping)
            c.In.clear();
    }
}

void THolder::TImpl::Queue(TClient &c, const QByteArray &line)
{
    if (c.Closing)
        return;
    // The line is shared by every subscriber until one of them keeps part of it.
    if (c.Out.isEmpty())
        c.Out = line;
    else
        c.Out.append(line);
    // Sent at once; only what the socket does not take stays queued for POLLOUT.
    Flush(c);
    // A client that does not read is let go rather than kept in memory or waited for.
    if (c.Out.size() > Settings.MaxQueueBytes)
        c.Closing = true;
}

void THolder::TImpl::Flush(TClient &c)
{
    while (!c.Out.isEmpty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
        const ssize_t n = send(c.Fd, c.Out.constData(), size_t(c.Out.size()), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                c.Closing = true;
            return;
        }
        c.Out.remove(0, n);
    }
}

void THolder::TImpl::Close(TClient &c)
{
    close(c.Fd);
    c.Fd = -1;
    // A power-on delay whose client went away does not end in an SLD switched on for nobody.
    if (c.PendingChannel >= 0 && Session.Snapshot()->PendingSwitchOn == c.PendingChannel)
        Session.CancelSwitchOn(c.PendingChannel, "cancelled: its client went away");
}

THolder::TImpl::TClient *THolder::TImpl::Find(int id)
{
    // Closing clients are skipped, so no reply is queued for one that is about to go.
    for (TClient &c : Clients)
        if (c.Id == id && !c.Closing)
            return &c;
    return nullptr;
}

QByteArray THolder::TImpl::SnapshotEvent(const TInstrumentSnapshot &snap) const
{
    return P::Line(
        {{"event", "snapshot"}, {"snapshot", P::SnapshotJson(snap, Settings.PowerOnDelayMs)}});
}

QByteArray THolder::TImpl::ClientsEvent() const
{
    return P::Line({{"event", "clients"}, {"count", int(Clients.size())}});
}

void THolder::TImpl::Broadcast(const std::function<QByteArray()> &line)
{
    // Made once, and only when someone listens.
    QByteArray made;
    for (TClient &c : Clients) {
        if (!c.Subscribed || c.Closing)
            continue;
        // An empty array means not made yet, so line() is called at most once per broadcast.
        if (made.isEmpty())
            made = line();
        Queue(c, made);
    }
}

void THolder::TImpl::FanOut()
{
    const TInstrumentAccess::TSnapshotPtr snap = Session.Snapshot();
    if (snap->Sequence == SentSequence)
        return;
    SentSequence = snap->Sequence;
    Broadcast([&] { return SnapshotEvent(*snap); });
}

void THolder::TImpl::TellClientCount()
{
    Broadcast([this] { return ClientsEvent(); });
}

void THolder::TImpl::Await(TClient &c, const QJsonValue &id, std::future<TOutcome> f,
                           std::function<QJsonObject(const TOutcome &)> extra)
{
    // The reply is sent later by Answer, with the request's own Id.
    Pending.push_back({c.Id, id, std::move(f), std::move(extra)});
}

void THolder::TImpl::Answer()
{
    for (auto it = Pending.begin(); it != Pending.end();) {
        // A zero wait only checks the future, so a slow operation never holds the loop.
        if (it->Future.wait_for(seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
        }
        const TOutcome o = it->Future.get();
        // The reply is dropped if the client has gone in the meantime.
        if (TClient *c = Find(it->Client))
            Queue(*c,
                  P::Line(P::OutcomeReply(it->Id, o, it->Extra ? it->Extra(o) : QJsonObject{})));
        it = Pending.erase(it);
    }
}

void THolder::TImpl::Serve(TClient &c, const QByteArray &line)
{
    const auto parsed = P::ParseRequest(line);
    if (const auto *e = std::get_if<P::TError>(&parsed)) {
        Queue(c, P::Line(P::ErrorReply(*e)));
        return;
    }
    const P::TRequest &r = std::get<P::TRequest>(parsed);
    const TSessionClient who = ClientOf(c);
    // An immediate success reply, for requests the holder answers itself.
    const auto done = [&](const QJsonObject &extra = {}) {
        Queue(c, P::Line(P::OutcomeReply(r.Id, TOutcome{}, extra)));
    };
    switch (r.Op) {
    case P::TOp::Status:
        done({{"snapshot", P::SnapshotJson(*Session.Snapshot(), Settings.PowerOnDelayMs)}});
        return;
    case P::TOp::Subscribe: {
        // The success reply comes first, then the snapshot and the client count, so a new
        // subscriber starts from the current state.
        c.Subscribed = true;
        done();
        Queue(c, SnapshotEvent(*Session.Snapshot()));
        Queue(c, ClientsEvent());
        return;
    }
    case P::TOp::Unsubscribe:
        c.Subscribed = false;
        done();
        return;
    case P::TOp::Remote:
        Await(c, r.Id, Session.Remote(who));
        return;
    case P::TOp::Local:
        Await(c, r.Id, Session.Local(who));
        return;
    case P::TOp::TakeControl: {
        // Read before the operation, so "took" is true only when control went from local to
        // remote.
        const bool wasRemote = Session.Snapshot()->Remote;
        Await(c, r.Id, Session.TakeControl(who), [wasRemote](const TOutcome &o) {
            return QJsonObject{{"took", o.Ok && !wasRemote}};
        });
        return;
    }
    case P::TOp::Sld:
        if (r.On) {
            const int channel = r.Channel;
            const int clientId = c.Id;
            Await(c, r.Id, Session.SwitchOn(r.Channel, who),
                  [this, channel, clientId](const TOutcome &o) {
                      // The client is looked up again by Id when the outcome arrives, since it may
                      // have gone.
                      if (o.Pending)
                          if (TClient *owner = Find(clientId))
                              owner->PendingChannel = channel;
                      return QJsonObject{{"pending", o.Pending}};
                  });
        } else {
            Await(c, r.Id, Session.SwitchOff(r.Channel, who));
        }
        return;
    case P::TOp::Cancel:
        // Nothing this client started is waiting: answered at once with cancelled false.
        if (c.PendingChannel < 0) {
            done({{"cancelled", false}});
            return;
        }
        Await(c, r.Id, Session.CancelSwitchOn(c.PendingChannel, "cancelled by its client"),
              [](const TOutcome &) {
                  return QJsonObject{{"cancelled", true}};
              });
        // Cleared at once, so a second Cancel before the outcome is answered without going to the
        // session.
        c.PendingChannel = -1;
        return;
    case P::TOp::Switch:
        Await(c, r.Id, Session.SetSwitch(r.Number, r.On ? 1 : 0, who));
        return;
    case P::TOp::StoreSwitches:
        Await(c, r.Id, Session.StoreSwitches(who));
        return;
    case P::TOp::SelfTest:
        Await(c, r.Id, Session.SelfTest(who));
        return;
    case P::TOp::Send: {
        // Only the first line is sent.
        const std::string text = r.Lines.front().toStdString();
        if (auto refusal = CheckLine(*Session.Snapshot(), Session.ReadOnly(), text)) {
            Queue(c, P::Line(P::OutcomeReply(r.Id, TOutcome::Refused(*refusal))));
            return;
        }
        // Shared between the work on the session's side and the Extra that builds the reply.
        auto reply = std::make_shared<QString>();
        auto answered = std::make_shared<bool>(false);
        const QString command = r.Lines.front();
        // Queries are not audited, even when the request asks for it.
        const bool audit = r.AuditLine && !IsQueryLine(text);
        TInstrumentAccess *session = &Session;
        Await(c, r.Id, Session.Run([command, reply, answered, audit, session, who](TDriver &drv) {
            *answered = drv.Transact(command, reply.get());
            TOutcome o;
            if (!drv.Model().Connected)
                o = TOutcome::Failed("NotAnswering", "The instrument did not answer.");
            else if (!*answered)
                o = TOutcome::Failed("NotAnswered", "No reply of the kind the line asks for.");
            if (audit)
                session->Audit(QStringLiteral("raw_line"), {{"line", MaskedLine(command)}}, o, who);
            // Only a lost connection fails the request; a reply of the wrong kind still succeeds,
            // with answered false.
            return drv.Model().Connected ? TOutcome{} : o;
        }),
              [reply, answered](const TOutcome &) {
                  return QJsonObject{{"reply", *reply}, {"answered", *answered}};
              });
        return;
    }
    case P::TOp::Read: {
        // Checked as if reading "I", with read-only not applied, since reading changes nothing.
        if (auto refusal = CheckLine(*Session.Snapshot(), false, "I")) {
            Queue(c, P::Line(P::OutcomeReply(r.Id, TOutcome::Refused(*refusal))));
            return;
        }
        // What the session's own refresh read recently is served as it is; the rest is read.
        auto replies = std::make_shared<std::vector<std::pair<QString, bool>>>();
        std::vector<QString> missing;
        for (const QString &l : r.Lines) {
            // An "I" reply up to 24 hours old is served; any other line is served only within
            // MaxAgeMs.
            const milliseconds age =
                l == QStringLiteral("I") ? hours(24) : milliseconds(r.MaxAgeMs);
            if (auto recent = Session.RecentReply(l.toStdString(), age))
                replies->emplace_back(QString::fromStdString(*recent), true);
            else {
                replies->emplace_back(QString(), false);
                missing.push_back(l);
            }
        }
        const auto reply = [replies](const TOutcome &) {
            QJsonArray a;
            for (const auto &[text, answered] : *replies)
                a.append(QJsonObject{{"reply", text}, {"answered", answered}});
            return QJsonObject{{"replies", a}};
        };
        // Every line was recent: answered at once without touching the line.
        if (missing.empty()) {
            done(reply(TOutcome{}));
            return;
        }
        const QStringList lines = r.Lines;
        Await(c, r.Id, Session.Run([lines, replies](TDriver &drv) {
            for (qsizetype i = 0; i < lines.size(); ++i) {
                // Only missing entries are read, in request order; a lost connection stops the
                // loop and leaves later entries unanswered.
                auto &[text, answered] = (*replies)[size_t(i)];
                if (!answered)
                    answered = drv.Transact(lines[i], &text);
                if (!drv.Model().Connected)
                    return TOutcome::Failed("NotAnswering", "The instrument did not answer.");
            }
            return TOutcome{};
        }),
              reply);
        return;
    }
    case P::TOp::Audit: {
        // On picks a success or a "Failed" outcome carrying Detail; either is recorded in the
        // audit log as the client's own.
        const TOutcome o = r.On ? TOutcome{} : TOutcome::Failed("Failed", r.Detail.toStdString());
        Session.Audit(r.Operation, r.Arguments, o, who);
        done();
        return;
    }
    }
}
