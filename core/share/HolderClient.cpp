/*
 * Client side of the holder's socket, one JSON object per line. Connect opens a Unix stream socket
 * and accepts the holder only when the first line carries this build's ShareProtocol::Version.
 * ReadLine keeps partial input in FIn and hands out whole lines. Await reads lines until a
 * predicate accepts one, queuing the events it passes in FEvents. Call tags each request with a
 * growing id and waits for the reply with that id, while NextEvent drains the queue before
 * reading. A failed read or write closes the socket, and Close drops the buffered input and queued
 * events, so Connected turns false.
 */
#include "core/share/HolderClient.h"

#include "core/share/ShareProtocol.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

THolderClient::~THolderClient()
{
    Close();
}

void THolderClient::Close()
{
    if (FFd >= 0)
        close(FFd);
    FFd = -1;
    FIn.clear();
    FEvents.clear();
}

bool THolderClient::Connect(const QString &socketPath, int timeoutMs)
{
    Close();
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un addr{};
    // sun_path needs room for the path and a terminating zero, which the zero-initialised addr
    // supplies. On Linux's 108-byte sun_path, a path of 108 bytes or more is refused here.
    if (path.size() >= qsizetype(sizeof addr.sun_path)) {
        FError = QStringLiteral("the socket's path is too long");
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    FFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0 || ::connect(FFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        FError = QString::fromLocal8Bit(strerror(errno));
        Close();
        return false;
    }
    // The greeting is the first line. If it never comes or is not a JSON object, greeting stays
    // empty, and its missing version field reads as 0.
    const std::optional<QByteArray> line = ReadLine(timeoutMs);
    const QJsonObject greeting = line ? QJsonDocument::fromJson(*line).object() : QJsonObject{};
    if (greeting.value(QStringLiteral("tervalonique")).toInt() != ShareProtocol::Version) {
        // When no line came, an error ReadLine already set (the holder closed) is kept. Otherwise
        // a greeting with a "reason" is a refusal and its "detail" becomes the error; any other
        // mismatch gets the generic text.
        if (FError.isEmpty() || line)
            FError = greeting.contains(QStringLiteral("reason"))
                         ? greeting.value(QStringLiteral("detail")).toString()
                         : QStringLiteral("the holder speaks another protocol");
        Close();
        return false;
    }
    FGreeting = greeting;
    return true;
}

bool THolderClient::SendRaw(const QByteArray &bytes)
{
    qsizetype sent = 0;
    // send may take only part of the bytes, so this loops until all are out. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error here rather than a SIGPIPE.
    while (FFd >= 0 && sent < bytes.size()) {
        const ssize_t n =
            send(FFd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            FError = QStringLiteral("the holder went away: %1")
                         .arg(QString::fromLocal8Bit(strerror(errno)));
            Close();
            return false;
        }
        sent += n;
    }
    // False when called on a closed client, since the loop then never runs.
    return FFd >= 0;
}

std::optional<QByteArray> THolderClient::ReadLine(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // Lines already buffered by an earlier read come out before any poll, so one read that
        // brought three lines serves three calls.
        const qsizetype nl = FIn.indexOf('\n');
        if (nl >= 0) {
            QByteArray line = FIn.left(nl);
            FIn.remove(0, nl + 1);
            return line;
        }
        if (FFd < 0)
            return std::nullopt;
        // The remaining time is recomputed on each pass so the bound covers the whole wait: with
        // 5000 ms given and 1200 spent, poll gets 3800. A negative timeout passes -1 to poll,
        // which waits without bound.
        const int left = timeoutMs < 0 ? -1 : int(std::max<qint64>(0, timeoutMs - t.elapsed()));
        pollfd p{FFd, POLLIN, 0};
        const int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        // A timeout is not an error: FError stays as it was and a partial line remains in FIn for
        // the next call.
        if (r == 0)
            return std::nullopt;
        char buf[65536];
        const ssize_t n = read(FFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is end of file, meaning the holder closed its end.
        if (n <= 0) {
            FError = QStringLiteral("the holder went away");
            Close();
            return std::nullopt;
        }
        FIn.append(buf, n);
    }
}

std::optional<QJsonObject> THolderClient::NextLine(int timeoutMs)
{
    if (const auto line = ReadLine(timeoutMs))
        return QJsonDocument::fromJson(*line).object();
    return std::nullopt;
}

std::optional<QJsonObject>
THolderClient::Await(const std::function<bool(const QJsonObject &)> &wanted, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // One budget spans every line read, so lines the predicate rejects use up the caller's
        // time.
        const int left = timeoutMs < 0 ? -1 : int(std::max<qint64>(0, timeoutMs - t.elapsed()));
        // A line that is neither wanted nor an event, such as a reply to another id, is dropped.
        const std::optional<QJsonObject> o = NextLine(left);
        if (!o || wanted(*o))
            return o;
        // An event that came while a reply was awaited waits for NextEvent.
        if (o->contains(QStringLiteral("event")))
            FEvents.push_back(*o);
    }
}

std::optional<QJsonObject> THolderClient::Call(QJsonObject request, int timeoutMs)
{
    // Ids start at 1 and grow on every call, even one whose send fails.
    const qint64 id = FNextId++;
    request[QStringLiteral("id")] = id;
    if (!SendRaw(ShareProtocol::Line(request)))
        return std::nullopt;
    return Await(
        [id](const QJsonObject &o) {
            // An event is never taken for the reply. A reply without an id reads as 0, which no id
            // given here matches.
            return !o.contains(QStringLiteral("event")) &&
                   o.value(QStringLiteral("id")).toInteger() == id;
        },
        timeoutMs);
}

std::optional<QJsonObject> THolderClient::NextEvent(int timeoutMs)
{
    // Queued events come out oldest first, before anything newer is read.
    if (!FEvents.empty()) {
        QJsonObject e = FEvents.front();
        FEvents.pop_front();
        return e;
    }
    return Await([](const QJsonObject &o) { return o.contains(QStringLiteral("event")); },
                 timeoutMs);
}

bool THolderClient::Done(const std::optional<QJsonObject> &reply)
{
    // An error, refused or failed reply, or no reply at all, counts as not done.
    return reply && reply->value(QStringLiteral("result")).toString() == QStringLiteral("done");
}
