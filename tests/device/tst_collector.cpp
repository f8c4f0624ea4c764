// The windows' reply collector: lines cut at LF or CR, the LF of a CR LF, the bounded rest, and
// the time-out on the 101st tick with its "timeout " entry through the driver.

#include "device/ReplyCollector.h"
#include "tests/device/DriverProbe.h"
#include "tests/support/ModelEdit.h"

#include <QTest>

// Drives TReplyCollector directly with the strings a window would get from GetLine on each timer
// tick, so neither a port nor a timer is needed. Only the time-out cases add a driver, for GiveUp.
class TstCollector : public QObject
{
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void timeOut_data();
    void timeOut();
    void timeOutNamesWhatCame_data();
    void timeOutNamesWhatCame();
    void fitToTheCommandSent();
};

// Each row feeds one string per tick. It lists every whole line expected out, in order, and the
// unfinished text left in the received buffer.
void TstCollector::lines_data()
{
    QTest::addColumn<QString>("terminator");
    QTest::addColumn<QStringList>("ticks"); // what GetLine returns at each tick
    QTest::addColumn<QStringList>("lines"); // every line taken, in order
    QTest::addColumn<QString>("rest");

    QTest::newRow("LF: one reply") << "\n"
                                   << QStringList{"UT19\r\n"} << QStringList{"UT19\r\n"} << "";
    QTest::newRow("LF: in pieces")
        << "\n"
        << QStringList{"UM1", "", "501F4\r", "\n"} << QStringList{"UM1501F4\r\n"} << "";
    QTest::newRow("LF: two and a start")
        << "\n"
        << QStringList{"US0F\r\nUT19\r\nUC"} << QStringList{"US0F\r\n", "UT19\r\n"} << "UC";
    // With CR as the terminator, an LF right after a CR is dropped even when it opens the next
    // tick. So SL32\r followed by \nSN654321\r\n yields SL32\r and SN654321\r.
    QTest::newRow("CR: the LF stays behind")
        << "\r" << QStringList{"SL32\r\nSC3E8258\r\n"} << QStringList{"SL32\r", "SC3E8258\r"} << "";
    QTest::newRow("CR: CR LF split across reads") << "\r" << QStringList{"SL32\r", "\nSN654321\r\n"}
                                                  << QStringList{"SL32\r", "SN654321\r"} << "";
    QTest::newRow("CR: a start kept")
        << "\r" << QStringList{"!Bad argument\r\nSP2"} << QStringList{"!Bad argument\r"} << "SP2";
    const QString noise(60, u'x');
    // Text after the last terminator is kept to 40 characters: 60 x's leave 40.
    QTest::newRow("rest bounded to 40")
        << "\n"
        << QStringList{"UT19\r\n" + noise} << QStringList{"UT19\r\n"} << noise.left(40);
    QTest::newRow("nothing complete") << "\n"
                                      << QStringList{"UC1", "21"} << QStringList{} << "UC121";
}

void TstCollector::lines()
{
    QFETCH(QString, terminator);
    QFETCH(QStringList, ticks);
    QString received;
    int count = 0;
    // The collector writes into received and count, which the test owns and reads after the loop.
    TReplyCollector c(terminator[0], received, count);
    QStringList taken;
    for (const QString &got : ticks) {
        c.Collect(got);
        // Line peeks at the first complete line and TakeLine removes it, so the two must agree.
        while (c.HasLine()) {
            const QString first = c.Line();
            const QString line = c.TakeLine();
            QCOMPARE(line, first);
            taken << line;
        }
    }
    QTEST(taken, "lines");
    QTEST(received, "rest");
    // count goes up by one on each Collect call, including calls with nothing new.
    QCOMPARE(count, int(ticks.size()));
    QCOMPARE(c.TakeLine(), QString());
}

// The time-out falls between the 100th and the 101st Collect, and the first call, which brought
// data, counts too. A row of 100 is one data tick and 99 empty ones.
void TstCollector::timeOut_data()
{
    QTest::addColumn<int>("ticks");
    QTest::addColumn<bool>("timedOut");
    QTest::newRow("100 ticks still wait") << 100 << false;
    QTest::newRow("the 101st gives up") << 101 << true;
}

void TstCollector::timeOut()
{
    QFETCH(int, ticks);
    QFETCH(bool, timedOut);
    TDriverProbe p;
    p.Drv.SetErrLogEnabled(true);
    EditModel(p.Drv, [&](TDeviceModel &m) { m.Connected = m.Remote = true; });
    QString received;
    int count = 0;
    TReplyCollector c(u'\n', received, count);
    // The only data is the unfinished UM1, so that is what the log entry names.
    c.Collect(QStringLiteral("UM1"));
    for (int i = 1; i < ticks; ++i)
        c.Collect(QString());
    QCOMPARE(c.TimedOut(), timedOut);
    if (!timedOut)
        return;
    // GiveUp writes the timeout entry, clears Connected and Remote, and zeroes the tick count, so
    // TimedOut turns false again. A Restart after one more tick leaves the count at 0 too.
    c.GiveUp(p.Drv);
    QVERIFY(p.Log().contains(QStringLiteral(" timeout UM1 !EOL")));
    QVERIFY(!p.Drv.Model().Connected && !p.Drv.Model().Remote);
    QCOMPARE(count, 0);
    QVERIFY(!c.TimedOut());
    c.Collect(QString());
    c.Restart();
    QCOMPARE(count, 0);
}

// Each row gives what came on the first ticks and the exact log entry that should follow. Lines
// the window already took still appear in the entry.
void TstCollector::timeOutNamesWhatCame_data()
{
    QTest::addColumn<QStringList>("ticks"); // what GetLine returns at the first ticks
    QTest::addColumn<QString>("entry");     // the error log's entry text
    QTest::newRow("nothing") << QStringList{} << "timeout (nothing came)";
    QTest::newRow("device messages, taken as they came")
        << QStringList{"!Device message\r\n", "!Bad argument\r\n"}
        << "timeout !Device message\r\n!Bad argument\r\n";
    QTest::newRow("a line and an unfinished rest")
        << QStringList{"!Device message\r\nUC1"} << "timeout !Device message\r\nUC1";
    // An echoed MS code is masked to four stars whatever its length, in a whole line and in an
    // unfinished rest alike.
    QTest::newRow("an echoed access code masked")
        << QStringList{"MS7d3k\r\n", "MS7d"} << "timeout MS****\r\nMS****";
    const QString noise = QStringLiteral("!") + QString(97, u'x') + QStringLiteral("\r\n");
    // Each noise line is 100 characters (!, 97 x, CR, LF). Ten of them leave four whole lines in
    // the entry, never a cut one.
    QTest::newRow("bounded, whole lines")
        << QStringList(10, noise) << "timeout " + QStringList(4, noise).join(QString());
}

void TstCollector::timeOutNamesWhatCame()
{
    QFETCH(QStringList, ticks);
    QFETCH(QString, entry);
    TDriverProbe p;
    p.Drv.SetErrLogEnabled(true);
    EditModel(p.Drv, [&](TDeviceModel &m) { m.Connected = m.Remote = true; });
    QString received;
    int count = 0;
    TReplyCollector c(u'\n', received, count);
    // What came for an earlier command is no part of this one's entry.
    c.Sent(QStringLiteral("UT"));
    c.Collect(QStringLiteral("!Old message\r\n"));
    c.TakeLine();
    c.Sent(QStringLiteral("UC?"));
    // The window takes every line (none answers "UC?") and waits on.
    for (const QString &got : ticks) {
        c.Collect(got);
        while (c.HasLine())
            c.TakeLine();
    }
    // Empty ticks run until the time-out, however many ticks the data rows already used.
    while (!c.TimedOut())
        c.Collect(QString());
    c.GiveUp(p.Drv);
    // The entry sits between a leading space and the !EOL marker. On failure the whole log is
    // printed.
    QVERIFY2(p.Log().contains(u' ' + entry + QStringLiteral(" !EOL")), qPrintable(p.Log()));
    QVERIFY(!p.Log().contains(QStringLiteral("Old message")));
}

// Fit judges a line against the command last given to Sent. A channel-state reply is Own for UC?,
// another kind of reply is Other, and a device message starting with ! is NotReply.
void TstCollector::fitToTheCommandSent()
{
    QString received;
    int count = 0;
    TReplyCollector c(u'\n', received, count);
    c.Sent(QStringLiteral("UC?"));
    QCOMPARE(c.Command(), QStringLiteral("UC?"));
    QCOMPARE(c.Fit(QStringLiteral("UC11515\r\n")), Protocol::TReplyFit::Own);
    QCOMPARE(c.Fit(QStringLiteral("UT19\r\n")), Protocol::TReplyFit::Other);
    QCOMPARE(c.Fit(QStringLiteral("!Bad argument\r\n")), Protocol::TReplyFit::NotReply);
    // After Sent with an empty command, Command is empty and Fit takes any line as Own.
    c.Sent(QString()); // any line will do
    QCOMPARE(c.Fit(QStringLiteral("UT19\r\n")), Protocol::TReplyFit::Own);
}

QTEST_GUILESS_MAIN(TstCollector)
#include "tst_collector.moc"
