// Exchanges at the edges of the timing the protocol allows: slow instruments at start-up and
// while polling, replies that answer another command, lines that do not decode, and the error
// log's time stamps and port errors.

#include "device/LocalTime.h"
#include "device/ReplyCollector.h"
#include "tests/device/DriverProbe.h"
#include "tests/device/PtyPeer.h"
#include "tests/support/SimRig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace
{

using TAction = TPtyPeer::TAction;

const QByteArray Ident = "I:KTX-Q:14:123456\r\n";

// A remote instrument whose replies are given by the table; every other line goes unanswered.
TPtyPeer::THandler Scripted(QMap<QByteArray, QList<TAction>> replies)
{
    if (!replies.contains("I"))
        replies.insert("I", {{0, Ident}});
    if (!replies.contains("M?"))
        replies.insert("M?", {{0, "MU\r\n"}});
    return [replies](const QByteArray &line) { return replies.value(line); };
}

// The descriptors this process holds on path.
QList<int> DescriptorsOf(const QString &path)
{
    QList<int> out;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &n : fds.entryList(QDir::Files | QDir::System))
        if (QFile::symLinkTarget(fds.filePath(n)) == path)
            out << n.toInt();
    return out;
}

} // namespace

class TstExchanges : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { QLocale::setDefault(QLocale::c()); }
    void slowInstrument_data();
    void slowInstrument();
    void lateFaultWhilePolling();
    void replyOfAnotherCommand_data();
    void replyOfAnotherCommand();
    void nothingDecodable_data();
    void nothingDecodable();
    void successfulExchange_data();
    void successfulExchange();
    void windowTimeOutNamesWhatCame_data();
    void windowTimeOutNamesWhatCame();
    void logTimeHasNoZone();
    void portErrorDetail();
};

void TstExchanges::slowInstrument_data()
{
    QTest::addColumn<QStringList>("args");
    for (int ms : {0, 100, 190, 250, 300, 350, 450})
        QTest::addRow("latency %d ms", ms) << QStringList{"--latency", QString::number(ms)};
    QTest::newRow("late fault") << QStringList{"--fault", "late"};
    // The identification's line end comes after the probe's first wait, most of it before.
    QTest::newRow("reply in pieces across the first wait") << QStringList{"--fault", "pieces=120"};
}

void TstExchanges::slowInstrument()
{
    QFETCH(QStringList, args);
    TSimRig p(args << "--remote"
                   << "--type"
                   << "KTX-D");
    // Start-up: identified, and the mode is the instrument's, not lost to a second
    // identification still on its way.
    QVERIFY(p.Drv.Model().Connected);
    QCOMPARE(p.Drv.Model().DeviceType, QStringLiteral("KTX-D"));
    QVERIFY2(p.Drv.Model().Remote, qPrintable(p.Log().right(600)));
    QVERIFY(p.Messages.isEmpty());

    // Polling: every query gets its own reply.
    QVERIFY(p.Drv.Transact(QStringLiteral("US?")));
    QVERIFY(p.Drv.Model().SwitchesState.CHANNEL1_ENABLED &&
            p.Drv.Model().SwitchesState.CHANNEL2_ENABLED);
    for (int round = 0; round < 2; ++round) {
        QVERIFY(p.Drv.Transact(QStringLiteral("UC?")));
        QVERIFY(p.Drv.Model().Channels[2].State.ENABLED);
        QVERIFY(p.Drv.Transact(QStringLiteral("UT")));
        QVERIFY(p.Drv.Model().RadiatorTemperature > 0);
        QVERIFY(p.Drv.Transact(QStringLiteral("UM28")));
        QCOMPARE(p.Drv.Model().Channels[2].Params[8].Value, 12000); // T_SET follows the set point
    }
    QVERIFY(p.Drv.Model().Connected && p.Drv.Model().Remote);
    p.Drv.Close();
}

void TstExchanges::lateFaultWhilePolling()
{
    TSimRig p({"--remote", "--type", "KTX-D"});
    QVERIFY(p.Drv.Model().Remote);
    for (const char *late : {"450", "250", "off"}) {
        QVERIFY(p.Sim.Command(QStringLiteral("fault late ") + late).startsWith(u"ok"));
        QVERIFY(p.Drv.Transact(QStringLiteral("UC1")));
        QVERIFY(p.Drv.Model().Channels[1].State.SLD_ON);
        QVERIFY(p.Drv.Transact(QStringLiteral("UM16")));
        QVERIFY(p.Drv.Model().Channels[1].Params[6].Value > 0);
        QVERIFY(p.Drv.Transact(QStringLiteral("UC1")));
        QVERIFY(!p.Drv.Model().Channels[1].State.SLD_ON);
        QVERIFY(p.Drv.Transact(QStringLiteral("M?")));
        QVERIFY(p.Drv.Model().Remote);
    }
    QVERIFY(p.Drv.Model().Connected);
    p.Drv.Close();
}

void TstExchanges::replyOfAnotherCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("event");
    QTest::newRow("identification before the mode")
        << "M?" << QByteArray(Ident + "\x01MU\r\n") << "MU\r\n"
        << "Init";
    QTest::newRow("temperature before the channels")
        << "UC?" << QByteArray("UT1E0F3\r\n\x01UC121212121\r\n") << "UC121212121\r\n"
        << "Parse:UT1E0F3\r\n";
    QTest::newRow("device message before the store result")
        << "UE" << QByteArray("!Device message\r\n\x01UE1\r\n") << "UE1\r\n"
        << "Parse:!Device message\r\n";
    QTest::newRow("in one piece") << "UT" << QByteArray("US81\r\nUT1E0F3\r\n") << "UT1E0F3\r\n"
                                  << "Switch";
}

void TstExchanges::replyOfAnotherCommand()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, answer);
    QFETCH(QString, reply);
    QFETCH(QString, event);
    // \x01 in the answer: the rest follows 60 ms later.
    const QList<QByteArray> parts = answer.split('\x01');
    QList<TAction> actions;
    for (int i = 0; i < parts.size(); ++i)
        actions.append({i == 0 ? 0 : 60, parts[i]});
    TPtyPeer peer(Scripted({{command.toLatin1(), actions}}));
    TDriverProbe p;
    p.Drv.SetErrLogEnabled(true);
    p.Drv.Open(peer.SlavePath());
    QVERIFY(p.Drv.Model().Connected);
    p.Events.clear();
    // The other line is decoded or logged as it comes; the wait goes on for the own reply.
    QCOMPARE(p.Drv.Query(command), reply);
    QVERIFY(p.Drv.Answered());
    QVERIFY2(p.Events.contains(event), qPrintable(p.Events.join(u',')));
    QVERIFY(p.Drv.Model().Connected);
    QVERIFY(p.Drv.Transact(command)); // the same again, decoded
    p.Drv.Close();
}

void TstExchanges::nothingDecodable_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("answers");
    QTest::newRow("garbage") << "garbage on" << false;
    QTest::newRow("device message instead") << "bang instead" << false;
    QTest::newRow("device message before") << "bang before" << true;
    QTest::newRow("N replies") << "nreply on" << true;
}

void TstExchanges::nothingDecodable()
{
    QFETCH(QString, fault);
    QFETCH(bool, answers);
    TSimRig p({"--remote"});
    QVERIFY(p.Drv.Transact(QStringLiteral("UC?")));
    QVERIFY(p.Sim.Command(QStringLiteral("fault ") + fault).startsWith(u"ok"));
    // A line that is no reply does not answer the command: the caller learns the value was not
    // read, and the model keeps it.
    QElapsedTimer t;
    t.start();
    QCOMPARE(p.Drv.Transact(QStringLiteral("UC1")), answers);
    QCOMPARE(p.Drv.Answered(), answers);
    QCOMPARE(p.Drv.Model().Channels[1].State.SLD_ON, answers);
    // The wait after a device message is one Delay, not the bound of a silent device (1.2 s).
    QVERIFY2(t.elapsed() < 700, qPrintable(QString::number(t.elapsed())));
    QVERIFY(p.Drv.Model().Connected);
    // Once it answers again, the next exchange is its own.
    QVERIFY(p.Sim.Command(QStringLiteral("faults off")).startsWith(u"ok"));
    QVERIFY(p.Drv.Transact(QStringLiteral("UC?")));
    QVERIFY(p.Drv.Model().Channels[1].State.SLD_ON); // the instrument did act on "UC1"
    p.Drv.Close();
}

// Transact is the one test of a successful exchange (the session, sldctl, the windows):
// the command's own reply, decoded, for this very command; in emulation, always.
void TstExchanges::successfulExchange_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("answer"); // "Tobrenka4": the emulation, no port
    QTest::addColumn<bool>("answered");     // Query got a line of the command's kind
    QTest::addColumn<bool>("ok");
    QTest::newRow("own reply") << "UC?" << QByteArray("UC10F0F0F0F\r\n") << true << true;
    QTest::newRow("N for U") << "US?" << QByteArray("NS0F\r\n") << true << true;
    QTest::newRow("measured") << "UM15" << QByteArray("UM1501F4\r\n") << true << true;
    QTest::newRow("module serial, text") << "UP10" << QByteArray("UP10SLD001\r\n") << true << true;
    QTest::newRow("refused") << "UC1" << QByteArray("!Unknown command\r\n") << false << false;
    QTest::newRow("a field that does not convert")
        << "UC?" << QByteArray("UC10FZZ0F0F\r\n") << true << false;
    QTest::newRow("a channel short") << "UC?" << QByteArray("UC10F0F0F\r\n") << true << false;
    // The reply of another channel or parameter decodes, but into another value than asked for.
    QTest::newRow("another channel's value")
        << "UM15" << QByteArray("UM2501F4\r\n") << true << false;
    // Firmware 1.x gives the output power after the temperature: a reply without it is short.
    QTest::newRow("temperature without the power")
        << "UT" << QByteArray("UT19\r\n") << true << false;
    QTest::newRow("emulation") << "UC?" << QByteArray("Tobrenka4") << false << true;
}

void TstExchanges::successfulExchange()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, answer);
    QFETCH(bool, answered);
    QFETCH(bool, ok);
    const bool emulation = answer.startsWith("Tobrenka");
    TPtyPeer peer(Scripted({{command.toLatin1(), {{0, answer}}}}));
    TDriverProbe p;
    p.Drv.Open(emulation ? QString::fromLatin1(answer) : peer.SlavePath());
    QVERIFY(p.Drv.Model().Connected);
    QString reply;
    QCOMPARE(p.Drv.Transact(command, &reply), ok);
    QCOMPARE(p.Drv.Answered(), answered);
    if (answered) // a refusal is logged on the way and the wait goes on
        QCOMPARE(reply, QString::fromLatin1(answer));
    p.Drv.Close();
}

void TstExchanges::windowTimeOutNamesWhatCame_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("entry");
    QTest::newRow("device message instead") << "bang instead"
                                            << " timeout !Device message\r\n !EOL";
    QTest::newRow("silence") << "noreply on"
                             << " timeout (nothing came) !EOL";
}

// A window's reply collection on the driver: the lines it took while waiting are named in the
// time-out's entry, though none of them is left in its buffer.
void TstExchanges::windowTimeOutNamesWhatCame()
{
    QFETCH(QString, fault);
    QFETCH(QString, entry);
    TSimRig p({"--remote"});
    QVERIFY(p.Sim.Command(QStringLiteral("fault ") + fault).startsWith(u"ok"));
    QString received;
    int ticks = 0;
    TReplyCollector c(u'\n', received, ticks);
    p.Drv.SendLine("UC?");
    c.Sent(QStringLiteral("UC?"));
    QTest::qWait(200); // the instrument's answer, if any, is in
    while (!c.TimedOut()) {
        c.Collect(p.Drv.GetLine());
        while (c.HasLine())
            QVERIFY(!p.Drv.ParseString(c.TakeLine()));
    }
    QVERIFY(received.isEmpty());
    c.GiveUp(p.Drv);
    QVERIFY(!p.Drv.Model().Connected);
    const QString log = p.Log();
    QVERIFY2(log.contains(entry), qPrintable(log.right(600)));
}

void TstExchanges::logTimeHasNoZone()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    TDriverProbe p;
    p.Drv.SetErrLogEnabled(true);
    const QDateTime before = QDateTime::currentDateTime();
    p.Drv.ErrLog(QStringLiteral("entry"));
    const QString line = p.Log().section(QStringLiteral("\r\n"), 0, 0);
    // "3/9/24 1:32:52 PM entry !EOL": short date, long time, nothing after the time but the text.
    static const QRegularExpression re(
        QStringLiteral("^\\d+/\\d+/\\d+ \\d+:\\d\\d:\\d\\d [AP]M entry !EOL$"));
    QVERIFY2(re.match(line).hasMatch(), qPrintable(line));
    QVERIFY(line.startsWith(DateTimeText(before).left(6)));
}

void TstExchanges::portErrorDetail()
{
    TPtyPeer peer(Scripted({}));
    TDriverProbe p;
    p.Drv.SetErrLogEnabled(true);
    const QList<int> others = DescriptorsOf(peer.SlavePath());
    p.Drv.Open(peer.SlavePath());
    QVERIFY(p.Drv.Model().Connected);
    // The port's descriptor now names something that is no terminal: counting its input fails.
    QList<int> mine = DescriptorsOf(peer.SlavePath());
    mine.removeIf([&](int fd) { return others.contains(fd); });
    QCOMPARE(mine.size(), 1);
    const int fd = mine[0];
    const int null = open("/dev/null", O_RDWR);
    QVERIFY(dup2(null, fd) == fd);
    close(null);
    QCOMPARE(p.Drv.GetLine(), QString());
    QVERIFY2(p.Log().contains(QStringLiteral(
                 "GetLineErr Inappropriate ioctl for device; ioctl(FIONREAD) errno 25")),
             qPrintable(p.Log().right(300)));
    p.Drv.Close();
}

QTEST_GUILESS_MAIN(TstExchanges)
#include "tst_exchanges.moc"
