// sldsim as a process on a real pseudo-terminal, talked to with plain POSIX calls on the slave.

#include "sim/SimProcess.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <unistd.h>

namespace
{

// One open slave; closed when it goes out of scope.
class TSlave
{
public:
    // Opened without becoming the test's controlling terminal, and non-blocking so a read after
    // poll cannot stall; a failed open leaves FFd at -1, which tests check through Fd().
    explicit TSlave(const QString &path)
        : FFd(open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
    }
    ~TSlave()
    {
        // Skips the close after a failed open.
        if (FFd >= 0)
            close(FFd);
    }
    // Copying is deleted so each descriptor is closed by exactly one object.
    TSlave(const TSlave &) = delete;
    TSlave &operator=(const TSlave &) = delete;
    int Fd() const { return FFd; }

    bool Write(const QByteArray &bytes)
    {
        // A short write counts as a failure just as -1 does.
        return write(FFd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Reads until `count` line feeds have arrived or the time is up. Sets hungUp when the line
    // reports a hang-up (EIO or POLLHUP).
    QByteArray ReadLines(int count, int timeoutMs, bool *hungUp = nullptr)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        // Line feeds are counted over the whole buffer, so one read bringing two lines satisfies a
        // count of 2 at once, and more than count lines can be returned.
        while (got.count('\n') < count && t.elapsed() < timeoutMs) {
            pollfd p{FFd, POLLIN, 0};
            // Waits only for the time still left, but at least 1 ms: with 2000 ms allowed and 1999
            // gone it waits 1 ms, never 0, which would spin, nor a negative value, which would
            // wait forever.
            const int r = poll(&p, 1, int(std::max<qint64>(1, timeoutMs - t.elapsed())));
            if (r <= 0)
                continue;
            char buf[256];
            // A read failing with EAGAIN matches neither branch below and the loop polls again.
            const ssize_t n = read(FFd, buf, sizeof buf);
            // A zero-byte read, EIO or POLLHUP means the other side of the pty is gone; that ends
            // the wait at once rather than at the deadline.
            if (n > 0) {
                got.append(buf, int(n));
            } else if ((n < 0 && errno == EIO) || (n == 0) || (p.revents & POLLHUP)) {
                if (hungUp)
                    *hungUp = true;
                break;
            }
        }
        // On timeout whatever arrived is returned, possibly a partial line or nothing.
        return got;
    }

private:
    int FFd;
};

// Sends one command and returns its reply with the time from the write to the last byte.
QByteArray Exchange(TSlave &slave, const QByteArray &command, qint64 *elapsedUs,
                    int timeoutMs = 2000)
{
    QElapsedTimer t;
    // The clock starts before the write, so the time covers the command's own transmission as well
    // as the reply.
    t.start();
    // A failed write is not reported here; it shows up as an empty reply after the timeout.
    slave.Write(command + "\r\n");
    const QByteArray reply = slave.ReadLines(1, timeoutMs);
    *elapsedUs = t.nsecsElapsed() / 1000;
    return reply;
}

qint64 LineUs(qsizetype bytes, int baud)
{
    // Ten bit times per byte (start, eight data, stop), multiplied in 64 bits before dividing: 21
    // bytes at 2400 baud give 21 * 10 * 1000000 / 2400 = 87500 us.
    return bytes * 10 * 1'000'000LL / baud;
}

} // namespace

// Each test starts its own simulator process, so no state carries from one test to the next.
class TestSimProcess : public QObject
{
    Q_OBJECT
private slots:
    void AnswersIdentificationOnTheSlave();
    void ReportsWhatItReceived();
    void PacesAtTheBaudRate_data();
    void PacesAtTheBaudRate();
    void TwoLinesInOneWrite();
    void SlaveCanBeReopened();
    void LinkFollowsTheSlave();
    void LinkNeverReplacesAFile();
    void RunTimeFaults();
    void LateAndPiecesAreNeverEarly();
    void HangUpClosesThePty();
    void UnplugAndReplug_data();
    void UnplugAndReplug();
    void HelpListsOptions();
    void BadOptionFails();
};

void TestSimProcess::AnswersIdentificationOnTheSlave()
{
    TSimProcess sim;
    QVERIFY2(!sim.PtyPath().isEmpty(), qPrintable(sim.ErrorText()));
    TSlave slave(sim.PtyPath());
    QVERIFY(slave.Fd() >= 0);
    // The path must be a real terminal, not merely an openable file.
    QVERIFY(isatty(slave.Fd()));
    // The program accepts the instrument only when it has 7 bytes within 200 ms: the default
    // latency and line time keep within that. The quickest of a few exchanges is judged, so one
    // a busy machine happened to hold up does not count.
    qint64 quickestUs = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 3; ++i) {
        qint64 us = 0;
        QCOMPARE(Exchange(slave, "I", &us), QByteArray("I:KTX-Q:14:123456\r\n"));
        quickestUs = std::min(quickestUs, us);
    }
    QVERIFY2(quickestUs < 200'000, qPrintable(QString::number(quickestUs)));
    qint64 us = 0;
    QCOMPARE(Exchange(slave, "M?", &us), QByteArray("ML\r\n"));
}

void TestSimProcess::PacesAtTheBaudRate_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("57600 identification")
        << 57600 << QByteArray("I") << QByteArray("I:KTX-Q:14:123456\r\n");
    QTest::newRow("57600 operating time")
        << 57600 << QByteArray("UP19") << QByteArray("UP1900000E8D\r\n");
    QTest::newRow("9600 channel state")
        << 9600 << QByteArray("UC?") << QByteArray("UC113031303\r\n");
    QTest::newRow("2400 identification")
        << 2400 << QByteArray("I") << QByteArray("I:KTX-Q:14:123456\r\n");
}

// A lower bound only: no exchange may finish sooner than its bytes take on the line.
void TestSimProcess::PacesAtTheBaudRate()
{
    QFETCH(int, baud);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    // With latency 0 only line pacing delays the reply, so that is what the lower bound below
    // measures.
    TSimProcess sim({"--baud", QString::number(baud), "--latency", "0"});
    QVERIFY2(!sim.PtyPath().isEmpty(), qPrintable(sim.ErrorText()));
    TSlave slave(sim.PtyPath());
    for (int round = 0; round < 3; ++round) {
        qint64 us = 0;
        QCOMPARE(Exchange(slave, command, &us), reply);
        // The command counts once its CR is through; its LF crosses while the reply leaves.
        const qint64 least = LineUs(command.size() + 1 + reply.size(), baud);
        QVERIFY2(us >= least, qPrintable(QString("%1 us < %2 us").arg(us).arg(least)));
    }
}

// What tests of another process read instead of its error log: the lines the instrument got.
void TestSimProcess::ReportsWhatItReceived()
{
    TSimProcess sim({"--access-code", "7d3k"});
    TSlave slave(sim.PtyPath());
    QVERIFY(slave.Write("I\r\nMS7d3k\r\nUA7\r\nUAS\r\n"));
    // Waiting for all four replies makes sure every line was handled before the list is read.
    QCOMPARE(slave.ReadLines(4, 2000).count('\n'), 4);
    // The access code is reported masked, one star per character.
    QCOMPARE(sim.Received(), QStringList({"I", "MS****", "UA7", "UAS"}));
    QVERIFY(sim.Command("received clear").startsWith("ok"));
    // The list is read straight after the write, with no wait for a reply.
    QVERIFY(slave.Write("M?\r\n"));
    // A line still crossing the line counts as received.
    QCOMPARE(sim.Received(), QStringList{"M?"});
}

void TestSimProcess::TwoLinesInOneWrite()
{
    TSimProcess sim;
    TSlave slave(sim.PtyPath());
    // Two lines in one write are still answered separately, with two reply lines.
    QVERIFY(slave.Write("UA3\r\nUAS\r\n"));
    QCOMPARE(slave.ReadLines(2, 2000), QByteArray("UA3\r\nUA3\r\n"));
    QVERIFY(sim.Command("power-cycle").startsWith("ok"));
    qint64 us = 0;
    QCOMPARE(Exchange(slave, "UA", &us), QByteArray("UA3\r\n"));
}

// The program opens and closes the port repeatedly during a run.
void TestSimProcess::SlaveCanBeReopened()
{
    TSimProcess sim;
    for (int i = 0; i < 3; ++i) {
        TSlave slave(sim.PtyPath());
        QVERIFY(slave.Fd() >= 0);
        qint64 us = 0;
        // The reply alternates between rounds, so the simulator's state carries over from one
        // opening of the slave to the next.
        QCOMPARE(Exchange(slave, "US1", &us), QByteArray(i % 2 ? "US0F\r\n" : "US0E\r\n"));
    }
}

void TestSimProcess::LinkFollowsTheSlave()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("sld-port");
    // The link starts out dangling, pointing at a path that does not exist.
    QVERIFY(QFile::link("/nonexistent/old-port", link)); // a stale link is replaced
    {
        TSimProcess sim({"--link", link});
        QVERIFY2(!sim.PtyPath().isEmpty(), qPrintable(sim.ErrorText()));
        QCOMPARE(QFileInfo(link).symLinkTarget(), sim.PtyPath());
        TSlave slave(link);
        qint64 us = 0;
        QCOMPARE(Exchange(slave, "M?", &us), QByteArray("ML\r\n"));
    }
    // The simulator ended with the block above; exists() follows links, so isSymLink() is what
    // catches a link left dangling.
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(link));
}

void TestSimProcess::LinkNeverReplacesAFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("precious");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("keep");
    f.close();
    TSimProcess sim({"--link", path});
    // A regular file where the link should go makes the start fail instead of overwriting it.
    QVERIFY(sim.PtyPath().isEmpty());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("keep"));
}

void TestSimProcess::RunTimeFaults()
{
    TSimProcess sim({"--fault", "nreply"});
    TSlave slave(sim.PtyPath());
    qint64 us = 0;
    QCOMPARE(Exchange(slave, "US?", &us), QByteArray("NS0F\r\n"));
    QVERIFY(sim.Command("fault nreply off").startsWith("ok"));
    QVERIFY(sim.Command("fault noreply on").startsWith("ok"));
    // Under noreply nothing comes back; the short 300 ms timeout keeps the test quick.
    QCOMPARE(Exchange(slave, "US1", &us, 300), QByteArray());
    QVERIFY(sim.Command("fault noreply off").startsWith("ok"));
    QCOMPARE(Exchange(slave, "US?", &us), QByteArray("US0E\r\n"));
    QVERIFY(sim.Command("fault interlock on").startsWith("ok"));
    QCOMPARE(Exchange(slave, "UC?", &us), QByteArray("UC010031303\r\n"));
    // An unknown fault name is refused with an "error:" prefix.
    QVERIFY(sim.Command("fault bogus").startsWith("error:"));
    QVERIFY(sim.Command("state").startsWith("ok mode L switches 0E"));
}

void TestSimProcess::LateAndPiecesAreNeverEarly()
{
    TSimProcess sim({"--fault", "late=150"});
    TSlave slave(sim.PtyPath());
    qint64 us = 0;
    QCOMPARE(Exchange(slave, "M?", &us), QByteArray("ML\r\n"));
    QVERIFY2(us >= 150'000, qPrintable(QString::number(us)));
    QVERIFY(sim.Command("fault late off").startsWith("ok"));
    // Late is off before pieces is on, so the bound below comes from pieces alone.
    QVERIFY(sim.Command("fault pieces 60").startsWith("ok"));
    QCOMPARE(Exchange(slave, "UC?", &us), QByteArray("UC113031303\r\n"));
    // With pieces 60 the reply must take at least twice 60 ms.
    QVERIFY2(us >= 120'000, qPrintable(QString::number(us)));
}

void TestSimProcess::HangUpClosesThePty()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("port");
    TSimProcess sim({"--link", link});
    TSlave slave(sim.PtyPath());
    qint64 us = 0;
    QCOMPARE(Exchange(slave, "M?", &us), QByteArray("ML\r\n"));
    QVERIFY(sim.Command("fault hangup on").startsWith("ok"));
    bool hungUp = false;
    // Waits up to 3 s for the hang-up; any data read is ignored.
    slave.ReadLines(1, 3000, &hungUp);
    QVERIFY(hungUp);
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(sim.IsRunning()); // the simulator itself stays until stopped
    QVERIFY(sim.Command("state").startsWith("ok"));
}

void TestSimProcess::UnplugAndReplug_data()
{
    QTest::addColumn<QString>("serial"); // replugged to another instrument when set
    QTest::addColumn<QByteArray>("identity");
    QTest::addColumn<QByteArray>("mode"); // the same instrument keeps its state
    QTest::newRow("the same instrument")
        << QString() << QByteArray("I:KTX-Q:14:123456\r\n") << QByteArray("MU\r\n");
    QTest::newRow("another instrument")
        << "654321" << QByteArray("I:KTX-Q:14:654321\r\n") << QByteArray("ML\r\n");
}

void TestSimProcess::UnplugAndReplug()
{
    QFETCH(QString, serial);
    QFETCH(QByteArray, identity);
    QFETCH(QByteArray, mode);
    QTemporaryDir dir;
    const QString link = dir.filePath("port");
    TSimProcess sim({"--link", link});
    const QString first = sim.PtyPath();
    TSlave slave(link);
    qint64 us = 0;
    // The mode set here is what the two rows check after replugging.
    QCOMPARE(Exchange(slave, "MU", &us), QByteArray("MU\r\n"));
    QCOMPARE(sim.Command("replug"), QString("error: plugged in already (unplug first)"));

    QVERIFY(sim.Unplug());
    bool hungUp = false;
    slave.ReadLines(1, 3000, &hungUp);
    QVERIFY(hungUp);
    // Both checks are needed because exists() is false for a dangling link as well.
    QVERIFY(!QFileInfo(link).exists() && !QFileInfo(link).isSymLink());
    QCOMPARE(sim.Command("unplug"), QString("error: not plugged in"));
    QVERIFY(sim.Command("state").startsWith("ok")); // the instrument runs on

    // An empty serial, as in the first row, keeps the same instrument; any other serial makes
    // another one.
    QVERIFY(sim.Replug(serial));
    // Each replug creates a fresh pty, so the path differs.
    QVERIFY(sim.PtyPath() != first);
    QCOMPARE(QFileInfo(link).symLinkTarget(), sim.PtyPath());
    TSlave again(link);
    QCOMPARE(Exchange(again, "I", &us), identity);
    QCOMPARE(Exchange(again, "M?", &us), mode);
    // The old side stays dead.
    QVERIFY(!slave.Write("M?\r\n") || slave.ReadLines(1, 300).isEmpty());
}

void TestSimProcess::HelpListsOptions()
{
    QProcess p;
    // Run directly rather than through TSimProcess, to see the program's own output and exit code.
    p.start(TSimProcess::Program(), {"--help"});
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(p.readAllStandardOutput());
    for (const char *word : {"--type", "--firmware", "--serial", "--access-code", "--latency",
                             "--baud", "--settle", "--local", "--remote", "--link", "--fault",
                             "hangup", "power-cycle", "unplug", "replug", "SIGTERM"})
        QVERIFY2(help.contains(QLatin1String(word)), word);
}

void TestSimProcess::BadOptionFails()
{
    QProcess p;
    p.start(TSimProcess::Program(), {"--baud", "fast"});
    QVERIFY(p.waitForFinished(5000));
    // A bad option exits with 2 and writes only to stderr, naming the option.
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardOutput().isEmpty());
    QVERIFY(p.readAllStandardError().contains("--baud"));
}

// Runs on a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSimProcess)
#include "tst_SimProcess.moc"
