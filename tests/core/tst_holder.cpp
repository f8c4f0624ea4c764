// The holder's socket against a session on sldsim: the greeting and requests answered with the
// session's results and the same refusal reasons, bad requests answered without harm, a client
// that does not read dropped, many clients coming and going, a stale socket replaced, another
// user kept out (and let in by the group setting), and a departing client's power-on delay
// cancelled. Built with ThreadSanitizer by ./test.sh as well.

#include "core/AuditLog.h"
#include "core/instrument/InstrumentSession.h"
#include "core/share/Holder.h"
#include "core/share/HolderClient.h"
#include "core/share/ShareProtocol.h"
#include "core/share/SocketPlace.h"
#include "sim/SimProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// sldsim, a session polling it and a holder serving the session in a private runtime folder.
struct TRig {
    QTemporaryDir Runtime;
    TSimProcess Sim;
    std::unique_ptr<TInstrumentSession> Session;
    std::unique_ptr<THolder> Holder;
    QString AuditPath;

    // Builds the sim, a session polling its pseudo-terminal and a holder serving that session. The
    // sim gets the caller's arguments plus "--settle 0". The same powerOnDelayMs goes to both the
    // session and the holder settings, and tune can change the holder settings just before the
    // holder is made.
    explicit TRig(QStringList simArgs = {}, int powerOnDelayMs = 0,
                  const std::function<void(THolder::TSettings &)> &tune = {})
        : Sim(simArgs << "--settle"
                      << "0")
    {
        // Set before the session and the holder are built, so that the socket folder the tests
        // check lies under this temporary directory and goes away with it.
        qputenv("XDG_RUNTIME_DIR", Runtime.path().toLocal8Bit());
        AuditPath = Runtime.filePath(QStringLiteral("audit.jsonl"));
        TInstrumentSession::TSettings s;
        s.Port = Sim.PtyPath().toStdString();
        // A 70 ms polling period keeps fresh snapshots, and with them the Sequence count, coming
        // well inside the tests' 10 s waits.
        s.PollingPeriodMs = 70;
        s.PowerOnDelayMs = powerOnDelayMs;
        s.HandBack = TInstrumentSession::THandBack::Never;
        s.AuditPath = AuditPath.toStdString();
        s.FrontEnd = "sldctl";
        Session = std::make_unique<TInstrumentSession>(s);
        THolder::TSettings h;
        h.Port = Sim.PtyPath();
        h.Program = QStringLiteral("test");
        h.PowerOnDelayMs = powerOnDelayMs;
        if (tune)
            tune(h);
        // The holder is given the session by reference, so the session must outlive it. The
        // destructor keeps that order.
        Holder = std::make_unique<THolder>(*Session, h);
    }
    // The holder goes first, because it refers to the session. Only then is the session stopped,
    // so the holder never serves a stopped session.
    ~TRig()
    {
        Holder.reset();
        Session->Stop();
    }
    // True once the link is up and at least one poll has filled the snapshot. Before that, the
    // greeting and status would carry no instrument data.
    bool Ready() const
    {
        const auto s = Session->Snapshot();
        return s->Link == TLinkState::Connected && s->HasData;
    }
    // Empty on success. Otherwise the text says why the holder could not serve, for example
    // "another process serves".
    QString Start() { return Holder->Start(); }
    // Asks the sim for its "state" text and takes the two hex digits after " chN ". The SLD counts
    // as on when bit 0x20 of that byte is set. For example, "ch2 2F" gives 0x2F & 0x20 != 0, so
    // true, and "ch2 0F" gives false. No match also gives false.
    bool SimSldOn(int channel)
    {
        const QString reply = Sim.Command(QStringLiteral("state"));
        const QRegularExpression re(QStringLiteral(" ch%1 ([0-9A-F]{2}) ").arg(channel));
        const QRegularExpressionMatch m = re.match(reply);
        return m.hasMatch() && (m.captured(1).toUInt(nullptr, 16) & 0x20) != 0;
    }
};

// "(none)" for a missing reply, so a timeout shows up as a readable mismatch rather than as an
// empty string.
QString Result(const std::optional<QJsonObject> &reply)
{
    return reply ? reply->value(QStringLiteral("result")).toString() : QStringLiteral("(none)");
}

// Empty both for a reply without a reason and for no reply at all. Tests that compare an empty
// reason rely on the Result check to catch a missing reply.
QString Reason(const std::optional<QJsonObject> &reply)
{
    return reply ? reply->value(QStringLiteral("reason")).toString() : QString();
}

// Copies the arguments and then sets "op", so an "op" key inside args is overwritten.
QJsonObject Request(const QString &op, const QJsonObject &args = {})
{
    QJsonObject o = args;
    o[QStringLiteral("op")] = op;
    return o;
}

// What a process of another user gets from the socket at path: 0 the greeting, 1 the
// connection closed without one, 2 no connection.
int ConnectAs(uid_t uid, gid_t gid, const QByteArray &path)
{
    // The child drops its supplementary groups and sets the gid before the uid, because after
    // setuid it could no longer change its groups. Exit codes: 3 means the identity change failed,
    // 2 the connection failed, 4 nothing arrived within 10 s, 1 the holder closed without data,
    // and 0 a greeting was read.
    const pid_t pid = fork();
    if (pid == 0) {
        // Only system calls here: the parent runs threads.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(3);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Zero-filled, so the copied path is followed by a NUL byte.
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path.constData(), size_t(path.size()));
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            _exit(2);
        pollfd p{fd, POLLIN, 0};
        char buf[64];
        // A connection the holder closes also makes poll report the socket readable. The read that
        // follows then returns 0, so the child exits with 1 rather than 4.
        if (poll(&p, 1, 10000) != 1)
            _exit(4);
        _exit(read(fd, buf, sizeof buf) > 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

class TstHolder : public QObject
{
    Q_OBJECT
private slots:
    // The sim starts in remote mode. The holder must serve the same data the session has: serial
    // number, channel count and the snapshot.
    void greetingAndStatus()
    {
        TRig r({"--remote"});
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QCOMPARE(r.Start(), QString());
        QVERIFY(r.Holder->SocketPath().startsWith(r.Runtime.path() + "/tervalonique/"));
        // In Qt's permission flags, 0x0077 covers every group and other bit. The socket folder
        // must therefore give nothing to other users.
        QCOMPARE(QFileInfo(r.Runtime.path() + "/tervalonique").permissions() & 0x0077, 0);

        THolderClient a, b;
        QVERIFY2(a.Connect(r.Holder->SocketPath()), qPrintable(a.Error()));
        QVERIFY(b.Connect(r.Holder->SocketPath()));
        // b connected after a, so its greeting already counts two clients.
        const QJsonObject g = b.Greeting();
        QCOMPARE(g.value("tervalonique").toInt(), ShareProtocol::Version);
        QCOMPARE(g.value("instrument").toObject().value("serial").toString(), "123456");
        QCOMPARE(g.value("instrument").toObject().value("channels").toInt(), 4);
        // The holder runs inside the test process, so its pid is the test's own.
        QCOMPARE(g.value("holder").toObject().value("pid").toInteger(), qint64(getpid()));
        QCOMPARE(g.value("clients").toInt(), 2);
        QCOMPARE(r.Holder->Clients(), 2);

        const auto st = a.Call(Request("status"));
        QCOMPARE(Result(st), "done");
        const TInstrumentSnapshot snap =
            ShareProtocol::SnapshotFromJson(st->value("snapshot").toObject());
        QCOMPARE(snap.Link, TLinkState::Connected);
        QVERIFY(snap.Remote);
        QCOMPARE(snap.SerialNumber, std::string("123456"));
        // The wire snapshot carries the state as text. With the sim under remote control and no
        // fault, that text is "ON".
        QCOMPARE(st->value("snapshot").toObject().value("state").toString(), "ON");
        // The holder's snapshot is the session's, field for field.
        QCOMPARE(snap.Channels, r.Session->Snapshot()->Channels);
    }

    // Fills nearly every snapshot field with a value other than its default. It encodes the
    // snapshot, frames it as one protocol line, parses it back and decodes it, so that any field
    // lost or mixed up on the way fails a comparison.
    void snapshotSurvivesTheWire()
    {
        TInstrumentSnapshot s;
        s.Link = TLinkState::Connected;
        s.Port = "/dev/ttyUSB0";
        s.DeviceType = "KTX-Q";
        s.SerialNumber = "4711";
        s.FirmwareVersion = "14";
        s.ChannelCount = 3;
        s.Remote = true;
        s.Interlock = true;
        s.PowerMeasured = true;
        s.OutputPower = 1.5;
        s.HeatSinkTemperature = 27;
        // Only the second channel gets values, so comparing the whole array also checks that the
        // other channels come back as defaults.
        s.Channels[1] = {true, true, true, false, true, true, false, 150, 149.5, 12000, 33.3, 0.12};
        // An uneven pattern: index 5 off and index 6 on would catch switches that are shifted or
        // reversed.
        s.Switches = {true, true, false, false, true, false, true, false};
        s.PendingSwitchOn = 2;
        s.SelfTestRunning = true;
        s.SelfTestProgress = 42;
        s.SelfTestStopped = s.SelfTestInterrupted = true;
        s.SelfTestNotRestored = {"SLD 1 could not be switched off."};
        s.SelfTestSummary = "Interrupted.";
        s.LastAction = "SwitchOn(2) done.";
        s.HasData = true;
        s.SampleTime = TReadTime{std::chrono::milliseconds(1765650000123)};
        s.ReadAt.Temperature = s.SampleTime;
        s.ReadAt.IReal[1] = s.SampleTime;
        s.Sequence = 99;
        const TInstrumentSnapshot back = ShareProtocol::SnapshotFromJson(
            QJsonDocument::fromJson(ShareProtocol::Line(ShareProtocol::SnapshotJson(s, 3000)))
                .object());
        QCOMPARE(back.Channels, s.Channels);
        QCOMPARE(back.Switches[6], true);
        QCOMPARE(back.Switches[5], false);
        QCOMPARE(back.ReadAt, s.ReadAt);
        QCOMPARE(back.SampleTime, s.SampleTime);
        QCOMPARE(back.OutputPower, 1.5);
        QCOMPARE(back.HeatSinkTemperature, 27);
        QCOMPARE(back.PendingSwitchOn, 2);
        QCOMPARE(back.SelfTestProgress, 42);
        // SelfTestLostAt was never set, so it has to come back empty rather than made up.
        QVERIFY(back.SelfTestStopped && back.SelfTestInterrupted && back.SelfTestLostAt.empty());
        QCOMPARE(back.SelfTestNotRestored, s.SelfTestNotRestored);
        QCOMPARE(back.SelfTestSummary, s.SelfTestSummary);
        QCOMPARE(back.Sequence, uint64_t(99));
        QCOMPARE(back.LastAction, s.LastAction);
        QVERIFY(back.Interlock && back.Remote && back.SelfTestRunning);
    }

    // A client's time the clock cannot hold is read as never read, not wrapped around.
    void snapshotTimeOutOfRange_data()
    {
        QTest::addColumn<QString>("time");
        QTest::addColumn<bool>("read");
        QTest::newRow("inside") << "2026-12-13T20:14:30.125Z" << true;
        QTest::newRow("before 1678") << "1581-01-01T00:00:00.000Z" << false;
        QTest::newRow("after 2261") << "2262-04-12T00:00:00.000Z" << false;
        QTest::newRow("last year") << "9999-12-31T23:59:59.999Z" << false;
    }
    void snapshotTimeOutOfRange()
    {
        QFETCH(QString, time);
        QFETCH(bool, read);
        // The same time text goes into sample_time and into read_at.i_set[0]. Both paths must then
        // agree: either both are read or both stay at the default.
        const TInstrumentSnapshot s = ShareProtocol::SnapshotFromJson(
            {{"sample_time", time}, {"read_at", QJsonObject{{"i_set", QJsonArray{time}}}}});
        QCOMPARE(s.SampleTime != TReadTime{}, read);
        QCOMPARE(s.ReadAt.ISet[0], s.SampleTime);
        // An accepted time must come back as exactly the same text, milliseconds included.
        if (read)
            QCOMPARE(ShareProtocol::SnapshotJson(s, 0).value("sample_time").toString(), time);
    }

    // Each row gives the sim arguments, one raw request line and the expected result and reason.
    // In these rows, "refused" comes with a reason the instrument's state gives, such as
    // LocalControl or InterlockOpen. "error" is for a request that is malformed or names something
    // that does not exist.
    void requests_data()
    {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("reason");
        const QStringList local{"--local"}, remote{"--remote"};
        // Taking remote control is itself allowed while the instrument is under local control.
        QTest::newRow("remote") << local << "{\"op\":\"remote\"}"
                                << "done"
                                << "";
        QTest::newRow("SLD under local control")
            << local << "{\"op\":\"sld\",\"channel\":1,\"on\":true}"
            << "refused"
            << "LocalControl";
        QTest::newRow("SLD with the interlock open")
            << QStringList{"--remote", "--fault", "interlock=on"}
            << "{\"op\":\"sld\",\"channel\":0,\"on\":true}"
            << "refused"
            << "InterlockOpen";
        QTest::newRow("switch by name")
            << remote << "{\"op\":\"switch\",\"name\":\"interlock\",\"on\":true}"
            << "done"
            << "";
        QTest::newRow("no such channel") << remote << "{\"op\":\"sld\",\"channel\":7,\"on\":true}"
                                         << "error"
                                         << "BadArgument";
        // A raw "UC1" switches an SLD, so local control refuses it. The "UC?" query in the next
        // row passes.
        QTest::newRow("raw toggle under local control")
            << local << "{\"op\":\"send\",\"line\":\"UC1\"}"
            << "refused"
            << "LocalControl";
        QTest::newRow("a query") << local << "{\"op\":\"send\",\"line\":\"UC?\"}"
                                 << "done"
                                 << "";
        // One line in the list that is not a query rejects the whole read.
        QTest::newRow("read takes queries only")
            << remote << "{\"op\":\"read\",\"lines\":[\"UC?\",\"UC1\"]}"
            << "error"
            << "BadArgument";
        // The closing brace is missing, so this line is not valid JSON.
        QTest::newRow("bad JSON") << remote << "{\"op\":\"status\""
                                  << "error"
                                  << "BadJson";
        QTest::newRow("not an object") << remote << "[1,2]"
                                       << "error"
                                       << "NotAnObject";
        QTest::newRow("unknown op") << remote << "{\"op\":\"format_disk\"}"
                                    << "error"
                                    << "UnknownOp";
        QTest::newRow("on is no boolean")
            << remote << "{\"op\":\"sld\",\"channel\":1,\"on\":\"yes\"}"
            << "error"
            << "BadArgument";
    }
    void requests()
    {
        QFETCH(QStringList, simArgs);
        QFETCH(QString, request);
        QFETCH(QString, result);
        QFETCH(QString, reason);
        // A new rig for each row, so that the mode one row switches does not carry over into the
        // next.
        TRig r(simArgs);
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QCOMPARE(r.Start(), QString());
        THolderClient c;
        QVERIFY(c.Connect(r.Holder->SocketPath()));
        // Requests are newline-terminated lines. Without the "\n" the holder would go on waiting
        // for the rest of the line.
        QVERIFY(c.SendRaw(request.toUtf8() + "\n"));
        const auto reply = c.NextLine(10000);
        QCOMPARE(Result(reply), result);
        QCOMPARE(Reason(reply), reason);
        // Whatever the request was, the connection goes on serving.
        QCOMPARE(Result(c.Call(Request("status"), 10000)), "done");
    }

    void oversizedLineIsSkipped()
    {
        TRig r({"--remote"});
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QCOMPARE(r.Start(), QString());
        THolderClient c;
        QVERIFY(c.Connect(r.Holder->SocketPath()));
        // 200 KB in one line: answered once, the rest of the line dropped, the next one served.
        const QByteArray big =
            "{\"op\":\"send\",\"line\":\"" + QByteArray(200 * 1024, 'U') + "\"}\n";
        QVERIFY(c.SendRaw(big));
        const auto reply = c.NextLine(10000);
        QCOMPARE(Reason(reply), "LineTooLong");
        // The holder echoes "id" back, which tells the answer to this request apart from anything
        // left over from the long line.
        QVERIFY(c.SendRaw("{\"id\":\"next\",\"op\":\"status\"}"
                          "\n"));
        const auto next = c.NextLine(10000);
        QCOMPARE(next->value("id").toString(), "next");
        QCOMPARE(Result(next), "done");
    }

    void operationsReachTheInstrument()
    {
        // The sim starts under local control, so the first request has to be "remote" before an
        // SLD may be switched.
        TRig r({"--local"});
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QCOMPARE(r.Start(), QString());
        THolderClient c, watcher;
        QVERIFY(c.Connect(r.Holder->SocketPath()));
        QVERIFY(watcher.Connect(r.Holder->SocketPath()));
        // The watcher subscribes before any change, so it receives the snapshots that follow the
        // switch-on.
        QCOMPARE(Result(watcher.Call(Request("subscribe"))), "done");
        QCOMPARE(Result(c.Call(Request("remote"))), "done");
        const auto on = c.Call(Request("sld", {{"channel", 2}, {"on", true}}));
        QCOMPARE(Result(on), "done");
        // The pending flag is false here because the rig was built with a power-on delay of 0.
        QCOMPARE(on->value("pending").toBool(), false); // no power-on delay set
        QTRY_VERIFY_WITH_TIMEOUT(r.SimSldOn(2), 10000);
        // The other client sees the change in a snapshot of its own.
        bool seen = false;
        while (!seen) {
            const auto e = watcher.NextEvent(10000);
            QVERIFY(e);
            // The channel array is zero-based, so index 1 is SLD 2. NextEvent gives no value after
            // 10 s, and QVERIFY(e) then ends the loop as a failure.
            if (e->value("event").toString() == "snapshot")
                seen = e->value("snapshot")
                           .toObject()
                           .value("channel")
                           .toArray()[1]
                           .toObject()
                           .value("sld_on")
                           .toBool();
        }
        // Read replies come from what the session read, or from the line.
        const auto read = c.Call(Request("read", {{"lines", QJsonArray{"UC?", "UM26"}}}));
        QCOMPARE(Result(read), "done");
        QCOMPARE(read->value("replies").toArray().size(), 2);
        QVERIFY(read->value("replies").toArray()[0].toObject().value("reply").toString().startsWith(
            "UC"));
        // The audit log names the client by its credentials.
        QCOMPARE(Result(c.Call(Request("sld", {{"channel", 2}, {"on", false}}))), "done");
        const QList<TAuditRecord> records = TAuditLog(r.AuditPath).Read();
        QVERIFY(!records.isEmpty());
        const TAuditRecord &last = records.last();
        QCOMPARE(last.Operation, "sld_off");
        QCOMPARE(last.ClientPid, qint64(getpid()));
        // The kernel keeps 15 characters of a program's name.
        QCOMPARE(last.ClientProgram,
                 QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15));
    }

    void departingClientCancelsItsDelay()
    {
        // A power-on delay of 1500 ms leaves a switch-on pending long enough for its client to
        // disconnect first.
        TRig r({"--remote"}, 1500);
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QCOMPARE(r.Start(), QString());
        {
            THolderClient c;
            QVERIFY(c.Connect(r.Holder->SocketPath()));
            const auto on = c.Call(Request("sld", {{"channel", 1}, {"on", true}}));
            QCOMPARE(Result(on), "done");
            QVERIFY(on->value("pending").toBool());
            QCOMPARE(r.Session->Snapshot()->PendingSwitchOn, 1);
        }
        // -1 is the value with nothing pending. The holder cancels the pending switch-on once the
        // connection is gone.
        QTRY_COMPARE_WITH_TIMEOUT(r.Session->Snapshot()->PendingSwitchOn, -1, 5000);
        QVERIFY(r.Session->Snapshot()->LastAction.find("its client went away") !=
                std::string::npos);
        // Well past the delay: SLD 1 never went on.
        QTest::qWait(2000);
        QVERIFY(!r.SimSldOn(1));
        // The sim must not even have received the toggle line, which shows that nothing was sent
        // to it.
        QVERIFY(!r.Sim.Received().contains("UC1"));
    }

    void clientThatDoesNotReadIsDropped()
    {
        // An 8 KiB queue limit makes the holder give up on a client that does not read after a
        // modest backlog.
        TRig r({"--remote"}, 0, [](THolder::TSettings &h) { h.MaxQueueBytes = 8 * 1024; });
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QCOMPARE(r.Start(), QString());
        THolderClient lazy, busy;
        QVERIFY(lazy.Connect(r.Holder->SocketPath()));
        QVERIFY(busy.Connect(r.Holder->SocketPath()));
        // Subscribed, then never read again: the socket's buffer fills, then the holder's queue.
        QVERIFY(lazy.SendRaw("{\"op\":\"subscribe\"}"
                             "\n"));
        // Snapshots pile up first in the kernel's socket buffer and only then in the holder's
        // queue, hence the long timeout. The count drops from 2 to 1 when the non-reading client
        // is dropped.
        QTRY_COMPARE_WITH_TIMEOUT(r.Holder->Clients(), 1, 60000);
        // The other client and the session went on meanwhile.
        const uint64_t seq = r.Session->Snapshot()->Sequence;
        QCOMPARE(Result(busy.Call(Request("status"), 10000)), "done");
        QTRY_VERIFY_WITH_TIMEOUT(r.Session->Snapshot()->Sequence > seq, 10000);
    }

    void manyClientsComeAndGo()
    {
        TRig r({"--remote"});
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QCOMPARE(r.Start(), QString());
        // Three rounds of 50 connections. In each round, even-numbered clients subscribe and
        // odd-numbered ones ask for status. After each round the count has to fall back to 0, so
        // that departures are cleaned up every time and not just once.
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<THolderClient>> clients;
            for (int i = 0; i < 50; ++i) {
                clients.push_back(std::make_unique<THolderClient>());
                QVERIFY2(clients.back()->Connect(r.Holder->SocketPath()),
                         qPrintable(clients.back()->Error()));
                QCOMPARE(Result(clients.back()->Call(Request(i % 2 ? "status" : "subscribe"))),
                         "done");
            }
            QCOMPARE(r.Holder->Clients(), 50);
            // Subscribers are asked again as well, so they must still answer status while their
            // snapshots are flowing.
            for (auto &c : clients)
                QCOMPARE(Result(c->Call(Request("status"), 10000)), "done");
            clients.clear();
            QTRY_COMPARE_WITH_TIMEOUT(r.Holder->Clients(), 0, 10000);
        }
    }

    void staleSocketIsReplaced()
    {
        TRig r({"--remote"});
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        const QString path = SocketPlace::SocketPath(r.Sim.PtyPath());
        // Empty means the folder is ready. Binding the stale socket needs the folder to exist.
        QVERIFY(SocketPlace::PrepareFolder().isEmpty());
        {
            // A socket file whose process is gone: bound, never listened on, closed.
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            const QByteArray p = QFile::encodeName(path);
            memcpy(a.sun_path, p.constData(), size_t(p.size()));
            QCOMPARE(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            // Closed without listen, so the file remains but a connect to it is refused. That is
            // what lets the holder treat it as stale.
            close(fd);
        }
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(r.Start(), QString());
        THolderClient c;
        QVERIFY(c.Connect(path));

        // A live holder is not replaced.
        THolder::TSettings again;
        again.Port = r.Sim.PtyPath();
        // A second holder for the same port, with every other setting left at its default. It must
        // find the first holder still answering and refuse to take over.
        THolder second(*r.Session, again);
        QVERIFY(second.Start().contains("another process serves"));
        QVERIFY(c.Call(Request("status"), 10000));

        // Stopping removes the socket.
        r.Holder->Stop();
        QVERIFY(!QFileInfo::exists(path));
        // With the socket gone, the existing connection gets no answer either.
        QVERIFY(!c.Call(Request("status"), 10000));
    }

    void anotherUserIsKeptOut_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<int>("expected");
        // Without a group setting the other user's connection is accepted and then closed without
        // a greeting (1). With the group set to nogroup it receives the greeting (0).
        QTest::newRow("same user only") << false << 1;
        QTest::newRow("the sharing group") << true << 0;
    }
    void anotherUserIsKeptOut()
    {
        QFETCH(bool, group);
        QFETCH(int, expected);
        // Only root can fork a child that switches to another uid and gid.
        if (geteuid() != 0)
            QSKIP("needs root to run a client as another user");
        const uid_t nobody = 65534;
        const gid_t nogroup = 65534;
        QTemporaryDir open;
        // A socket anybody could reach: only the credentials decide.
        chmod(QFile::encodeName(open.path()).constData(), 0755);
        const QString path = open.filePath(QStringLiteral("s.sock"));
        TRig r({"--remote"}, 0, [&](THolder::TSettings &h) {
            h.SocketPath = path;
            if (group)
                h.Group = nogroup;
        });
        QCOMPARE(r.Start(), QString());
        // Done after Start, because the socket file only exists once the holder has bound it.
        chmod(QFile::encodeName(path).constData(), 0777);
        QCOMPARE(ConnectAs(nobody, nogroup, QFile::encodeName(path)), expected);
        THolderClient me;
        // The holder's own user is still let in with either setting.
        QVERIFY(me.Connect(path));
    }
};

// QTest::qWait and the QTRY macros run events on this QCoreApplication.
QTEST_GUILESS_MAIN(TstHolder)
#include "tst_holder.moc"
