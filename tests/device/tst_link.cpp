// The serial layer and the driver over real pseudo-terminals with a scripted peer.

#include "tests/device/DriverProbe.h"
#include "tests/device/PtyPeer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/file.h>
#include <termios.h>

namespace
{

using TAction = TPtyPeer::TAction;

const QByteArray Ident = "I:KTX-Q:14:123456\r\n";

// A well-behaved instrument in remote mode.
QList<TAction> Instrument(const QByteArray &line)
{
    if (line == "I")
        return {{0, Ident}};
    if (line == "M?")
        return {{0, "MU\r\n"}};
    if (line == "UC?")
        return {{0, "UC12121\r\n"}};
    if (line == "UE")
        return {{0, "UE1\r\n"}};
    return {};
}

qint64 Timed(const std::function<void()> &f)
{
    QElapsedTimer t;
    t.start();
    f();
    return t.elapsed();
}

} // namespace

class TstLink : public QObject
{
    Q_OBJECT
private slots:
    void openIdentifies();
    void probeWithSixBytes();
    void probeAnsweredLate_data();
    void probeAnsweredLate();
    void noDeviceAnswers();
    void replyInPieces();
    void textAfterLineFeedStays();
    void noReplyBounds();
    void closeSendsMlAndRestores();
    void releaseSendsNothing();
    void openWhileOpenClosesFirst();
    void staleInputDiscarded();
    void emulationNames_data();
    void emulationNames();
    void refusedPorts_data();
    void refusedPorts();
    void portOpenHint_data();
    void portOpenHint();
    void busyPort();
    void writeTimeout_data();
    void writeTimeout();
    void stuckLineGivesUp();
    void hangUpMidExchange();
    void errorLogFormat();
    void noLogWhenOff();
};

void TstLink::openIdentifies()
{
    TPtyPeer peer(Instrument);
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QVERIFY(p.Drv.Model().Connected);
    QVERIFY(p.Drv.Model().Remote);
    QCOMPARE(p.Drv.Model().DeviceType, QStringLiteral("KTX-Q"));
    QCOMPARE(p.Drv.Model().ChannelCount, 4);
    QCOMPARE(p.Drv.Model().Version, QStringLiteral("1.4"));
    QCOMPARE(p.Drv.Model().Serial, QStringLiteral("123456"));
    QCOMPARE(p.Events.mid(0, 2), (QStringList{QStringLiteral("Init"), QStringLiteral("Mode")}));
    QCOMPARE(peer.Lines(), (QList<QByteArray>{"I", "M?"}));
    QVERIFY(p.Messages.isEmpty());

    QCOMPARE(p.Drv.Query(QStringLiteral("UC?")), QStringLiteral("UC12121\r\n"));
    // The reply is returned as soon as its line end is in, not after the fixed wait: "UE" has
    // the longest (300 ms), so a reply taken early cannot be mistaken for one waited out. A
    // waited-out reply takes the whole Delay every time; the quickest of a few exchanges is
    // judged, so one the machine happened to hold up does not count.
    qint64 quickest = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 5; ++i) {
        QString reply;
        quickest = std::min(quickest, Timed([&] { reply = p.Drv.Query(QStringLiteral("UE")); }));
        QCOMPARE(reply, QStringLiteral("UE1\r\n"));
    }
    QCOMPARE(p.Drv.Model().Delay, 300);
    QVERIFY2(quickest < p.Drv.Model().Delay, qPrintable(QString::number(quickest)));
    p.Drv.Close();
}

void TstLink::probeWithSixBytes()
{
    int probes = 0;
    TPtyPeer peer([&](const QByteArray &line) -> QList<TAction> {
        if (line == "I" && ++probes == 1)
            return {{0, "I:ab\r\n"}}; // six bytes: not enough for an identification
        return Instrument(line);
    });
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QCOMPARE(peer.Lines(), (QList<QByteArray>{"I", "I", "M?"}));
    QVERIFY(p.Drv.Model().Connected);
    QCOMPARE(p.Drv.Model().DeviceType, QStringLiteral("KTX-Q"));
    QVERIFY(p.Messages.isEmpty());
    p.Drv.Close();
}

void TstLink::probeAnsweredLate_data()
{
    QTest::addColumn<int>("lateMs"); // the first "I" is answered this late, later ones at once
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<bool>("noValidDevice"); // the probe's message
    // The probe's first wait is 200 ms, its second "I" waits 500 ms more; then the
    // identification is asked once more as a query (2 x 50 ms, 11 x 100 ms while connecting).
    QTest::newRow("within the probe's second wait")
        << 450 << true << QList<QByteArray>{"I", "I", "M?"} << false;
    // The probe has already said so when the query's reply identifies the device.
    QTest::newRow("within the identification query after the probe")
        << 1300 << true << QList<QByteArray>{"I", "I", "I", "M?"} << true;
    QTest::newRow("beyond every wait")
        << 3000 << false << QList<QByteArray>{"I", "I", "I", "M?"} << true;
}

// An instrument slow to answer its first identification: every answer it owes still comes, and
// none of them passes for the reply to a later command.
void TstLink::probeAnsweredLate()
{
    QFETCH(int, lateMs);
    QFETCH(bool, connected);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(bool, noValidDevice);
    std::atomic<int> probes{0};
    TPtyPeer peer([&](const QByteArray &line) -> QList<TAction> {
        if (line == "I" && ++probes == 1)
            return {{lateMs, Ident}};
        return Instrument(line);
    });
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QCOMPARE(p.Drv.Model().Connected, connected);
    QCOMPARE(p.Messages,
             noValidDevice ? QStringList{"No valid device in " + peer.SlavePath()} : QStringList{});
    // The peer reads what waits for it once it has answered the first "I".
    QTRY_COMPARE_WITH_TIMEOUT(peer.Lines(), lines, 10000);
    if (connected) {
        QCOMPARE(p.Drv.Model().DeviceType, QStringLiteral("KTX-Q"));
        QVERIFY(p.Drv.Model().Remote); // "M?" got its own reply, not an identification
        QCOMPARE(p.Drv.Query(QStringLiteral("UC?")), QStringLiteral("UC12121\r\n"));
        p.Drv.Close();
        return;
    }
    QVERIFY(!p.Drv.Model().Remote);
    // Every answer comes in after Open has given up; the next Open is not misled by them.
    QTRY_VERIFY_WITH_TIMEOUT(p.Drv.Peek().endsWith(QStringLiteral("MU\r\n")), 10000);
    p.Drv.Open(peer.SlavePath());
    QVERIFY(p.Drv.Model().Connected);
    QVERIFY(p.Drv.Model().Remote);
    QCOMPARE(peer.Lines().mid(lines.size()), (QList<QByteArray>{"ML", "I", "M?"}));
    QCOMPARE(p.Messages.size(), 1); // from the first Open only
    QCOMPARE(p.Drv.Query(QStringLiteral("UC?")), QStringLiteral("UC12121\r\n"));
    p.Drv.Close();
}

void TstLink::noDeviceAnswers()
{
    TPtyPeer peer([](const QByteArray &) { return QList<TAction>{}; });
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QCOMPARE(p.Messages, QStringList{QStringLiteral("No valid device in ") + peer.SlavePath()});
    QVERIFY(!p.Drv.Model().Connected);
    QCOMPARE(p.Drv.Model().LinkFailure.Reason, QStringLiteral("the instrument does not answer"));
    QVERIFY(!p.Drv.Model().LinkFailure.OpenFailed);
    p.Drv.Close();
    QVERIFY(p.Drv.Model().LinkFailure.Reason.isEmpty());
}

void TstLink::replyInPieces()
{
    TPtyPeer peer([](const QByteArray &line) -> QList<TAction> {
        if (line == "UM15")
            return {{0, "UM1"}, {30, "501"}, {30, "F4\r\n"}};
        return Instrument(line);
    });
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QCOMPARE(p.Drv.Query(QStringLiteral("UM15")), QStringLiteral("UM1501F4\r\n"));
    QCOMPARE(p.Drv.MeasParamStr(1, 5, false), QStringLiteral("0500"));
    p.Drv.Close();
}

void TstLink::textAfterLineFeedStays()
{
    TPtyPeer peer([](const QByteArray &line) -> QList<TAction> {
        if (line == "UT")
            return {{0, "UT1E0F3\r\nUS"}};
        return Instrument(line);
    });
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QCOMPARE(p.Drv.Query(QStringLiteral("UT")), QStringLiteral("UT1E0F3\r\nUS"));
    p.Drv.Close();
}

void TstLink::noReplyBounds()
{
    TPtyPeer peer(Instrument);
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QVERIFY(p.Drv.Model().Connected);

    // Connected: two waits of Delay, then eleven rounds of 100 ms.
    qint64 ms = Timed([&] { p.Drv.Query(QStringLiteral("UM11")); });
    QCOMPARE(p.Drv.Model().Delay, 200);
    QVERIFY(!p.Drv.Model().Connected);
    QVERIFY(!p.Drv.Model().Remote);
    QVERIFY2(ms >= 2 * 200 + 1100 - 5 && ms < 2500, qPrintable(QString::number(ms)));

    // Once disconnected only the two waits remain.
    ms = Timed([&] { p.Drv.Query(QStringLiteral("UX")); });
    QCOMPARE(p.Drv.Model().Delay, 50);
    QVERIFY2(ms >= 2 * 50 - 5 && ms < 700, qPrintable(QString::number(ms)));
    p.Drv.Close();
}

void TstLink::closeSendsMlAndRestores()
{
    TPtyPeer peer(Instrument);
    const QByteArray path = peer.SlavePath().toLocal8Bit();
    const int fd = open(path.constData(), O_RDWR | O_NOCTTY);
    termios before{};
    tcgetattr(fd, &before);
    before.c_lflag |= ICANON | ECHO;
    cfsetspeed(&before, B9600);
    tcsetattr(fd, TCSANOW, &before);

    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    termios during{};
    tcgetattr(fd, &during);
    QCOMPARE(cfgetospeed(&during), speed_t(B57600));
    QVERIFY(!(during.c_lflag & ICANON));
    QCOMPARE(during.c_cflag & CSIZE, tcflag_t(CS8));
    QVERIFY(!(during.c_cflag & (PARENB | CSTOPB | CRTSCTS)));

    p.Drv.Close();
    QVERIFY(!p.Drv.Model().Connected);
    QVERIFY(!p.Drv.Model().Remote);
    QTRY_COMPARE(peer.Lines().last(), QByteArray("ML"));
    termios after{};
    tcgetattr(fd, &after);
    QCOMPARE(cfgetospeed(&after), speed_t(B9600));
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    close(fd);
}

// Release frees the port like Close but leaves the control mode alone: the next owner's lines
// follow the first owner's without an "ML" between them.
void TstLink::releaseSendsNothing()
{
    TPtyPeer peer(Instrument);
    TDriverProbe first;
    first.Drv.Open(peer.SlavePath());
    QVERIFY(first.Drv.Model().Remote);
    first.Drv.Release();
    QVERIFY(!first.Drv.Model().Connected);
    QVERIFY(!first.Drv.Model().Remote);

    TDriverProbe second;
    second.Drv.Open(peer.SlavePath());
    QVERIFY(second.Drv.Model().Connected);
    second.Drv.Transact(QStringLiteral("UC?"));
    QCOMPARE(peer.Lines(), (QList<QByteArray>{"I", "M?", "I", "M?", "UC?"}));
    second.Drv.Close();
}

void TstLink::openWhileOpenClosesFirst()
{
    TPtyPeer peer(Instrument);
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    p.Drv.Open(peer.SlavePath());
    QCOMPARE(peer.Lines(), (QList<QByteArray>{"I", "M?", "ML", "I", "M?"}));
    QVERIFY(p.Drv.Model().Connected);
    p.Drv.Close();
}

void TstLink::staleInputDiscarded()
{
    TPtyPeer peer([](const QByteArray &line) -> QList<TAction> {
        if (line == "M?")
            return {{0, "ML\r\n"}};
        return Instrument(line);
    });
    TDriverProbe p;
    p.Drv.SetErrLogEnabled(true);
    p.Drv.Open(peer.SlavePath());
    QVERIFY(!p.Drv.Model().Remote);

    // A late reply to an earlier command arrives unasked; it must not pass for the next reply.
    peer.Send("US01\r\n");
    QTRY_COMPARE(p.Drv.Peek(), QStringLiteral("US01\r\n"));
    QCOMPARE(p.Drv.Query(QStringLiteral("UC?")), QStringLiteral("UC12121\r\n"));
    QVERIFY(p.Log().contains(QStringLiteral("GetLine US01")));
    p.Drv.Close();
}

void TstLink::emulationNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("emulated");
    QTest::addColumn<int>("channels");
    QTest::newRow("prefix alone") << "Tobrenka" << true << 1;
    QTest::newRow("three") << "Tobrenka3" << true << 3;
    QTest::newRow("ninth char counts") << "Tobrenka34" << true << 3;
    QTest::newRow("zero") << "Tobrenka0" << true << 0;
    QTest::newRow("letter") << "TobrenkaX" << true << 1;
    QTest::newRow("lower case is a port") << "tobrenka2" << false << 0;
}

void TstLink::emulationNames()
{
    QFETCH(QString, name);
    QFETCH(bool, emulated);
    QFETCH(int, channels);
    TDriverProbe p;
    p.Drv.Open(name);
    QCOMPARE(p.Drv.Model().Emul, emulated);
    QCOMPARE(p.Drv.Model().Connected, emulated);
    QCOMPARE(p.Drv.Model().ChannelCount, channels);
    QCOMPARE(p.Messages.size(), emulated ? 0 : 1);
    p.Drv.Close();
    QVERIFY(!p.Drv.Model().Connected);
    QCOMPARE(p.Drv.Model().Emul, emulated); // kept until the next Open
}

void TstLink::refusedPorts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("err");
    QTest::newRow("missing") << "missing" << int(ENOENT);
    QTest::newRow("regular file") << "file" << int(ENOTTY);
    QTest::newRow("folder") << "folder" << int(ENOTTY);
    QTest::newRow("empty name") << "empty" << int(ENOENT);
}

void TstLink::refusedPorts()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString name = dir.filePath(QStringLiteral("port"));
    if (kind == u"file") {
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (kind == u"folder") {
        QVERIFY(QDir().mkdir(name));
    } else if (kind == u"empty") {
        name.clear();
    }
    TDriverProbe p;
    p.Drv.Open(name);
    QVERIFY(!p.Drv.Model().Connected);
    QCOMPARE(p.Messages.size(), 1);
    QVERIFY(
        p.Messages[0].startsWith(QStringLiteral("Can't open ") + name + QStringLiteral("  \r")));
    QVERIFY(p.Messages[0].size() > QStringLiteral("Can't open   \r").size() + name.size());
    // The reason and what to do about it, kept for the front ends as well.
    QFETCH(int, err);
    const QString reason = QString::fromLocal8Bit(strerror(err));
    const QString hint = PortOpenHint(err);
    QCOMPARE(p.Messages[0], QStringLiteral("Can't open ") + name + QStringLiteral("  \r") + reason +
                                u'\r' + hint.left(1).toUpper() + hint.mid(1) + u'.');
    QCOMPARE(p.Drv.Model().LinkFailure.Reason, reason);
    QCOMPARE(p.Drv.Model().LinkFailure.Errno, err);
    QVERIFY(p.Drv.Model().LinkFailure.OpenFailed);
    if (kind == u"file")
        QCOMPARE(QFileInfo(name).size(), 0); // nothing was written into it
}

void TstLink::portOpenHint_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<QString>("hint");
    const QString dialout =
        "your user may not use the port: add it to the dialout group and log in again";
    const QString absent = "the instrument is not plugged in, or the port name is wrong";
    QTest::newRow("EACCES") << int(EACCES) << dialout;
    QTest::newRow("EPERM") << int(EPERM) << dialout;
    QTest::newRow("EBUSY") << int(EBUSY)
                           << "another program holds the port: the Tervalonique program or "
                              "another sldctl";
    QTest::newRow("ENOENT") << int(ENOENT) << absent;
    QTest::newRow("ENODEV") << int(ENODEV) << absent;
    QTest::newRow("ENXIO") << int(ENXIO) << absent;
    QTest::newRow("ENOTTY") << int(ENOTTY) << "this is no serial port";
    QTest::newRow("EIO: no advice") << int(EIO) << "";
    QTest::newRow("no error") << 0 << "";
}

void TstLink::portOpenHint()
{
    QFETCH(int, err);
    QTEST(PortOpenHint(err), "hint");
}

void TstLink::writeTimeout_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("ms");
    QTest::newRow("nothing left") << 0 << 100;
    QTest::newRow("one byte") << 1 << 101;        // 0.17 ms on the wire, rounded up
    QTest::newRow("a 10-byte line") << 10 << 102; // 1.7 ms
    QTest::newRow("a second of line") << 5760 << 1100;
}

void TstLink::writeTimeout()
{
    QFETCH(int, bytes);
    QTEST(TSerialPort::WriteTimeoutMs(bytes), "ms");
}

void TstLink::stuckLineGivesUp()
{
    // A device that takes nothing more: the output queue fills and stays full. The write that
    // does not fit gives up after its own wire time and a margin, not after seconds.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    TSerialPort port;
    QVERIFY2(port.Open(QString::fromLocal8Bit(ptsname(master))), qPrintable(port.ErrorString()));
    const QByteArray line = "UM12\r\nUM13"; // 10 bytes
    qint64 lastMs = 0;
    bool written = true;
    for (int i = 0; written && i < 100000; ++i) {
        QElapsedTimer t;
        t.start();
        written = port.Write(line);
        lastMs = t.elapsed();
    }
    QVERIFY(!written);
    QCOMPARE(port.ErrorString(), QString::fromLocal8Bit(strerror(ETIMEDOUT)));
    QVERIFY2(lastMs >= 100 && lastMs < 2000, qPrintable(QString::number(lastMs)));
    port.Close();
    close(master);
}

void TstLink::busyPort()
{
    TPtyPeer peer(Instrument);
    const QByteArray path = peer.SlavePath().toLocal8Bit();
    const int other = open(path.constData(), O_RDWR | O_NOCTTY);
    QCOMPARE(flock(other, LOCK_EX | LOCK_NB), 0);
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QVERIFY(!p.Drv.Model().Connected);
    QCOMPARE(p.Messages.size(), 1);
    QVERIFY(p.Messages[0].contains(QStringLiteral("busy")));
    QVERIFY(p.Messages[0].endsWith(QStringLiteral("\rAnother program holds the port: the "
                                                  "Tervalonique program or another sldctl.")));
    QCOMPARE(p.Drv.Model().LinkFailure.Errno, EBUSY);
    QVERIFY(peer.Lines().isEmpty());
    close(other);
}

void TstLink::hangUpMidExchange()
{
    TPtyPeer peer([](const QByteArray &line) -> QList<TAction> {
        if (line == "UM15")
            return {{0, "UM1"}, {10, {}, true}};
        return Instrument(line);
    });
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QVERIFY(p.Drv.Model().Connected);
    const qint64 ms = Timed([&] { p.Drv.Query(QStringLiteral("UM15")); });
    QVERIFY(!p.Drv.Model().Connected);
    QVERIFY2(ms <= 2 * 200 + 1100 + 200, qPrintable(QString::number(ms)));
    // Further use of the vanished port stays harmless.
    p.Drv.Query(QStringLiteral("UC?"));
    p.Drv.Close();
    QVERIFY(!p.Drv.Model().Connected);
}

void TstLink::errorLogFormat()
{
    TPtyPeer peer(Instrument);
    TDriverProbe p;
    p.Drv.SetErrLogEnabled(true);
    p.Drv.Open(peer.SlavePath());
    p.Drv.Query(QStringLiteral("MS~~~~"));
    p.Drv.Close();
    const QString log = p.Log();
    for (const char *entry :
         {"Open_Begin", "Close_berin", "Close_End", "SendLine I\r\n !EOL",
          "GetLine I:KTX-Q:14:123456\r\n !EOL", "SendLine MS****\r\n !EOL", "Open_End !EOL"})
        QVERIFY2(log.contains(QLatin1String(entry)), entry);
    QVERIFY(!log.contains(QStringLiteral("~~~~")));
    // Every entry: date, time, the text, " !EOL", CR LF.
    const QString first = log.section(QStringLiteral("\r\n"), 0, 0);
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\\S+ \\S+.* Open_Begin !EOL$")).match(first).hasMatch(),
        qPrintable(first));
}

void TstLink::noLogWhenOff()
{
    TPtyPeer peer(Instrument);
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    p.Drv.Close();
    QVERIFY(!QFile::exists(p.Drv.ErrLogPath()));
}

QTEST_GUILESS_MAIN(TstLink)
#include "tst_link.moc"
