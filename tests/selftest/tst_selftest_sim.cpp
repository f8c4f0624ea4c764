// The self-test procedure against sldsim: the whole report line by line, the control mode, the
// instrument as the run leaves it, and the findings for failing modules and an open interlock.

#include "tests/selftest/SelfTestKit.h"

#include "device/Protocol.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QTimer>
#include <functional>

namespace
{

QString Row(const QStringList &cells)
{
    QString s;
    for (const QString &c : cells)
        s += c + u'\t';
    return s;
}

// A column block as the report lays it out: its empty line, then each row holding one
// tab-ended cell per channel (an absent cell is an empty text in cell()).
void Block(
    QStringList &out, int rows, int count, const std::function<QString(int, int)> &cell,
    const std::function<bool(int, int)> &has = [](int, int) { return true; })
{
    out << QString();
    for (int r = 0; r < rows; ++r) {
        QStringList cells;
        for (int n = 1; n <= count; ++n)
            if (has(n, r))
                cells << cell(n, r);
        out << Row(cells);
    }
}

const QStringList SetCells = {"T_SET = 12000Ohm",   "LIMIT = 200.0mA",    "I_SET = 150.0mA",
                              "IPD_HP_SET = 150uA", "IPD_LP_SET = 050uA", "IPD_LIMIT = 300uA"};

// The report of a run on sldsim's default instrument with every module settling at once: set
// points, factory values, operating times (n x 3725 s) and the physics of its help text.
QStringList ExpectedReport(const QString &type, int count)
{
    QStringList out;
    out << type + QStringLiteral(" #123456 v. 1.4") << QString() << QStringLiteral("Optical unit:");
    const auto setRows = [](int n, int r, const QString &title) -> QString {
        if (r == 0)
            return QStringLiteral("Module %1 %2").arg(n).arg(title);
        if (r == 1)
            return QStringLiteral("Serial #SLD00%1").arg(n);
        if (r == 2)
            return n % 2 ? QStringLiteral("ACC mode") : QStringLiteral("APC mode");
        if (r <= 8)
            return SetCells[r - 3];
        return QStringLiteral("TIME = %1:%2:%3").arg(n).arg(2 * n).arg(5 * n);
    };
    Block(
        out, 11, count, [&](int n, int r) { return setRows(n, r, "parameters:"); },
        [](int, int r) { return r < 10; });
    Block(
        out, 10, count, [&](int n, int r) { return setRows(n, r, "factory:"); },
        [](int, int r) { return r < 9; });
    out << QStringLiteral("Power Limit = 50 mW") << QStringLiteral("PMM = 0");
    const QStringList idle = {"I_TEC = 0.00A",        "LIMIT = 200.00mA",  "IPD_HP_SET = 150.0uA",
                              "IPD_LP_SET = 050.0uA", "T_REAL = 10000Ohm", "I_REAL = 0.00mA",
                              "IPD_REAL = 000.0uA",   "T_SET = 12000Ohm"};
    Block(out, 9, count, [&](int n, int r) {
        return r == 0 ? QStringLiteral("Module %1 real data:").arg(n) : idle[r - 1];
    });
    out << QString();
    for (int n = 1; n <= count; ++n)
        out << QStringLiteral("Channel %1 activated").arg(n) << QStringLiteral("I_TEC = 0.50A")
            << QStringLiteral("Channel %1 temperature stabilized in 0 seconds").arg(n) << QString();
    const QStringList lit = {"Output power 15.0 mW", "I_TEC = 0.65A",        "LIMIT = 200.00mA",
                             "IPD_HP_SET = 150.0uA", "IPD_LP_SET = 050.0uA", "T_REAL = 12000Ohm",
                             "I_REAL = 150.00mA",    "IPD_REAL = 150.0uA",   "T_SET = 12000Ohm",
                             "Current limit - 0"};
    Block(out, 11, count, [&](int n, int r) {
        return r == 0 ? QStringLiteral("SLD%1 activated").arg(n) : lit[r - 1];
    });
    out << QString() << QStringLiteral("All SLDs activated")
        << QStringLiteral("Output power %1.0 mW").arg(15 * count)
        << QStringLiteral("Temperature 25 C");
    return out;
}

// Short date and the locale's long time, without the time zone Qt's long format appends.
QString DateLine(const QDateTime &t)
{
    const QLocale loc;
    QString time = loc.toString(t.time(), QLocale::LongFormat);
    time.remove(t.timeZoneAbbreviation());
    return loc.toString(t.date(), QLocale::ShortFormat) + u' ' + time.trimmed();
}

// One run of the procedure with the commands it sent (settling polls left out).
struct TRun {
    TReportLines Report;
    QStringList Commands;
    QDateTime Start, End;
    void Go(TDriver &drv, TSelfTestTiming timing = FastTiming())
    {
        TSelfTestProcedure p(drv, Report, timing);
        p.OnExchange = [this](const QString &c, const QString &, bool poll) {
            if (!poll)
                Commands << c;
        };
        Start = QDateTime::currentDateTime();
        p.Run();
        End = QDateTime::currentDateTime();
        QCOMPARE(Report.Lines, p.Lines());
        QCOMPARE(Report.BadChanges, 0);
    }
    bool DateLineOk() const
    {
        for (QDateTime t = Start.addSecs(-1); t <= End.addSecs(1); t = t.addSecs(1))
            if (!Report.Lines.isEmpty() && Report.Lines[0] == DateLine(t))
                return true;
        return false;
    }
    QStringList Body() const { return Report.Lines.mid(1); }
};

// Index of the SLD block's row 0.
qsizetype SldRow0(const QStringList &lines)
{
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].startsWith(QStringLiteral("SLD1 ")))
            return i;
    return -1;
}

void CompareLines(const QStringList &got, const QStringList &want)
{
    for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i)
        QVERIFY2(got[i] == want[i], qPrintable(QStringLiteral("line %1: got \"%2\", want \"%3\"")
                                                   .arg(i + 2)
                                                   .arg(got[i], want[i])));
    QCOMPARE(got.size(), want.size());
}

} // namespace

class TstSelfTestSim : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void wholeReport_data();
    void wholeReport();
    void controlMode_data();
    void controlMode();
    void usbModeFailed();
    void instrumentStopsAnswering_data();
    void instrumentStopsAnswering();
    void failingModules_data();
    void failingModules();
    void settlingTimeReported();
    void interlockOpen();
    void noChannels();
    void noTickBetweenExchanges();
    void stopRequested_data();
    void stopRequested();
    void lostReplyRestores_data();
    void lostReplyRestores();
    void settlingPacedByTheDriversWait();
};

void TstSelfTestSim::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TstSelfTestSim::wholeReport_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("switches");
    QTest::addColumn<QString>("after"); // the switch byte the instrument is left with
    QTest::newRow("two channels") << "KTX-D" << 2 << ""
                                  << "03";
    QTest::newRow("four channels") << "KTX-Q" << 4 << ""
                                   << "0F";
    // A channel switched off at the start is switched on for its check and off again at the end;
    // the other switch flags are left alone.
    QTest::newRow("four channels, SLD2 off, PM on") << "KTX-Q" << 4 << "8D"
                                                    << "8D";
}

void TstSelfTestSim::wholeReport()
{
    QFETCH(QString, type);
    QFETCH(int, count);
    QFETCH(QString, switches);
    QFETCH(QString, after);
    QStringList args = {QStringLiteral("--type"), type};
    if (!switches.isEmpty())
        args << QStringLiteral("--switches") << switches;
    TSimRig r(args);
    QVERIFY2(r.Drv.Model().Connected, qPrintable(r.Sim.ErrorText()));
    TRun run;
    run.Go(r.Drv);
    QVERIFY2(run.DateLineOk(), qPrintable(run.Report.Lines.value(0)));
    QStringList want = ExpectedReport(type, count);
    if (switches == QStringLiteral("8D"))
        want.replace(want.indexOf(QStringLiteral("PMM = 0")), QStringLiteral("PMM = 1"));
    CompareLines(run.Body(), want);

    // All SLDs off, the channel switches as found, front-panel control again.
    const QString state = r.State();
    QVERIFY2(state.contains(QStringLiteral("mode L switches ") + after), qPrintable(state));
    for (int n = 1; n <= count; ++n) {
        const int i = int(state.indexOf(QStringLiteral(" ch%1 ").arg(n)));
        QVERIFY(i > 0);
        const int byte = state.mid(i + 5, 2).toInt(nullptr, 16);
        QVERIFY2(!(byte & 0x20), qPrintable(state));
    }
    QVERIFY(!run.Commands.contains(QStringLiteral("USS")));
}

void TstSelfTestSim::controlMode_data()
{
    QTest::addColumn<bool>("remote");
    QTest::newRow("remote at the start") << true;
    QTest::newRow("local at the start") << false;
}

void TstSelfTestSim::controlMode()
{
    QFETCH(bool, remote);
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-S"),
               remote ? QStringLiteral("--remote") : QStringLiteral("--local")});
    QCOMPARE(r.Drv.Model().Remote, remote);
    TRun run;
    run.Go(r.Drv);
    QCOMPARE(run.Commands.value(0), QStringLiteral("I"));
    QCOMPARE(run.Commands.value(1), remote ? QStringLiteral("US?") : QStringLiteral("MU"));
    QCOMPARE(run.Commands.count(QStringLiteral("MU")), remote ? 0 : 1);
    QCOMPARE(run.Commands.count(QStringLiteral("ML")), remote ? 0 : 1);
    if (!remote)
        QCOMPARE(run.Commands.constLast(), QStringLiteral("ML"));
    QCOMPARE(r.Drv.Model().Remote, remote);
    QVERIFY(r.State().contains(remote ? QStringLiteral("mode U") : QStringLiteral("mode L")));
    CompareLines(run.Body(), ExpectedReport(QStringLiteral("KTX-S"), 1));
}

void TstSelfTestSim::usbModeFailed()
{
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-D")});
    QVERIFY(r.Drv.Model().Connected);
    QVERIFY(r.Sim.Command(QStringLiteral("fault noreply on")).startsWith(QStringLiteral("ok")));
    TRun run;
    run.Go(r.Drv);
    QCOMPARE(run.Commands, QStringList({"I", "MU"}));
    CompareLines(run.Body(), {"KTX-D #123456 v. 1.4", "", "USB mode failed"});
}

void TstSelfTestSim::instrumentStopsAnswering_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("silent") << "noreply on";
    QTest::newRow("garbage") << "garbage on";
    QTest::newRow("device messages only") << "bang instead";
}

// The instrument stops answering in the middle of the real-data block for good: the report says
// where, prints no value read before as if it were current, and names each step of handing the
// instrument back that got no reply. No "UC9" goes out without a state that shows an SLD on.
void TstSelfTestSim::instrumentStopsAnswering()
{
    QFETCH(QString, fault);
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-D")});
    TReportLines report;
    TSelfTestProcedure p(r.Drv, report, FastTiming());
    QStringList commands;
    p.OnExchange = [&](const QString &c, const QString &, bool poll) {
        if (!poll)
            commands << c;
        if (c == QStringLiteral("UM13"))
            QVERIFY(r.Sim.Command(QStringLiteral("fault ") + fault).startsWith(u"ok"));
    };
    p.Run();
    QCOMPARE(commands.mid(commands.indexOf(QStringLiteral("UM14"))),
             QStringList({"UM14", "UC?", "US?", "ML"}));
    const QStringList &lines = report.Lines;
    const QStringList notRestored = {"SLDs could not be switched off: no reply to \"UC?\".",
                                     "Channel switches could not be restored: no reply to \"US?\".",
                                     "Control mode could not be restored: no reply to \"ML\"."};
    QCOMPARE(lines.mid(lines.size() - 6), QStringList({"",
                                                       "The instrument stopped answering at "
                                                       "\"UM14\".",
                                                       "Self test stopped."}) +
                                              notRestored);
    QVERIFY(p.Outcome().Stopped);
    QVERIFY(!p.Outcome().Interrupted);
    QCOMPARE(p.Outcome().LostAt, QStringLiteral("UM14"));
    QCOMPARE(p.Outcome().NotRestored, notRestored);
    // The real-data block holds the values read before, and nothing after them.
    const qsizetype row0 = lines.indexOf(QStringLiteral("Module 1 real data:\t"));
    QVERIFY2(row0 > 0, qPrintable(lines.join(u'\n')));
    QVERIFY(lines[row0 + 3].startsWith(QStringLiteral("IPD_HP_SET = ")));
    for (int row = 4; row <= 8; ++row)
        QCOMPARE(lines[row0 + row], QString());
    QVERIFY(!lines.contains(QStringLiteral("All SLDs activated")));
}

void TstSelfTestSim::failingModules_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<bool>("bounded"); // the check runs until its time bound
    QTest::newRow("TEC never settles")
        << "nosettle=2" << 2 << "Channel 2 temperature stabilization problem" << true;
    QTest::newRow("TEC error") << "tecerror=3" << 3 << "Channel 3 TEC error" << false;
}

void TstSelfTestSim::failingModules()
{
    QFETCH(QString, fault);
    QFETCH(int, channel);
    QFETCH(QString, verdict);
    QFETCH(bool, bounded);
    TSimRig r(
        {QStringLiteral("--type"), QStringLiteral("KTX-Q"), QStringLiteral("--fault"), fault});
    const TSelfTestTiming timing = FastTiming();
    TRun run;
    QElapsedTimer t;
    t.start();
    run.Go(r.Drv, timing);
    const QStringList &lines = run.Report.Lines;

    const qsizetype v = lines.indexOf(verdict);
    QVERIFY2(v > 0, qPrintable(lines.join(u'\n')));
    QCOMPARE(lines[v - 2], QStringLiteral("Channel %1 activated").arg(channel));
    QVERIFY(lines[v - 1].startsWith(QStringLiteral("I_TEC = ")));
    if (bounded)
        QVERIFY(t.elapsed() >= timing.BoundMs);
    // Switched on for the check and off again after it; the others pass and stay on.
    const QString us = QStringLiteral("US%1").arg(channel);
    const qsizetype on = run.Commands.indexOf(us, run.Commands.indexOf(QStringLiteral("UO")));
    QVERIFY(on > 0);
    QCOMPARE(run.Commands.value(on + 1), QStringLiteral("UM%1%2").arg(channel).arg(1));
    QCOMPARE(run.Commands.value(on + 2), us);
    for (int n = 1; n <= 4; ++n)
        if (n != channel)
            QVERIFY(lines.contains(
                QStringLiteral("Channel %1 temperature stabilized in 0 seconds").arg(n)));

    // Its SLD column reads "disabled" over empty cells; the other columns stay in place.
    const qsizetype row0 = SldRow0(lines);
    QVERIFY(row0 > 0);
    for (int row = 0; row < 11; ++row) {
        const QStringList cells = lines[row0 + row].split(u'\t');
        QCOMPARE(cells.size(), 5); // four tab-ended cells
        for (int n = 1; n <= 4; ++n) {
            const QString &cell = cells[n - 1];
            if (n == channel)
                QCOMPARE(cell, row == 0 ? QStringLiteral("SLD%1 disabled").arg(n) : QString());
            else
                QVERIFY(!cell.isEmpty());
        }
    }
    QVERIFY(!run.Commands.contains(QStringLiteral("UC%1").arg(channel)));
    QVERIFY(lines.contains(QStringLiteral("Output power 45.0 mW")));
    QVERIFY(r.State().contains(QStringLiteral("switches 0F")));
}

void TstSelfTestSim::settlingTimeReported()
{
    // Each module needs 1.5 s: the attempt that holds starts between 1 and 2 s after switching on.
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-D"), QStringLiteral("--settle"),
               QStringLiteral("1.5")});
    TSelfTestTiming timing = FastTiming();
    timing.BoundMs = 4000;
    TRun run;
    run.Go(r.Drv, timing);
    QVERIFY2(run.Report.Lines.contains("Channel 1 temperature stabilized in 1 seconds"),
             qPrintable(run.Report.Lines.join(u'\n')));
    QVERIFY(run.Report.Lines.contains("Channel 2 temperature stabilized in 1 seconds"));
}

void TstSelfTestSim::interlockOpen()
{
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-D"), QStringLiteral("--fault"),
               QStringLiteral("interlock")});
    TRun run;
    run.Go(r.Drv);
    QStringList want = ExpectedReport(QStringLiteral("KTX-D"), 2);
    const qsizetype block = want.indexOf(QStringLiteral("SLD1 activated\tSLD2 activated\t"));
    QVERIFY(block > 0);
    for (int row = 0; row < 11; ++row)
        want[block + row] = QString();
    want.insert(block + 11, QString());
    want.insert(block + 12, QStringLiteral("Output Disabled By Interlock"));
    want.insert(block + 13, QString());
    want.replace(want.indexOf(QStringLiteral("Output power 30.0 mW")),
                 QStringLiteral("Output power 0.0 mW"));
    CompareLines(run.Body(), want);
    for (const char *c : {"UC1", "UC2"})
        QVERIFY(!run.Commands.contains(QLatin1String(c)));
    QCOMPARE(run.Commands.count(QStringLiteral("UC9")), 2);
}

void TstSelfTestSim::noChannels()
{
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-X"), QStringLiteral("--channels"),
               QStringLiteral("0"), QStringLiteral("--remote")});
    TRun run;
    run.Go(r.Drv);
    QCOMPARE(r.Drv.Model().ChannelCount, 0);
    QStringList want = {"KTX-X #123456 v. 1.4", "", "Optical unit:", ""};
    want << QStringList(11) << QString() << QStringList(10);
    want << "Power Limit = 50 mW"
         << "PMM = 0" << QString() << QStringList(9) << QString();
    want << QString() << QStringList(11) << QString();
    want << "All SLDs activated"
         << "Output power 0.0 mW"
         << "Temperature 25 C";
    CompareLines(run.Body(), want);
    // The driver refuses a device without channels and drops remote control, so the run takes
    // it and gives it back.
    QCOMPARE(run.Commands.value(1), QStringLiteral("MU"));
    QCOMPARE(run.Commands.constLast(), QStringLiteral("ML"));
}

void TstSelfTestSim::noTickBetweenExchanges()
{
    // A timer like the data logging: it may start an exchange only when the line is free. During
    // the run it must never find the line free, even when a nested event loop (a message box on
    // the run's thread) lets it run inside the exchanges.
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-D")});
    QObject::connect(&r.Drv, &TDriver::AwaitingReply, [] { QCoreApplication::processEvents(); });
    int busyTicks = 0, freeTicks = 0;
    QTimer tick;
    tick.setInterval(2);
    QObject::connect(&tick, &QTimer::timeout, [&] { ++(r.Drv.Busy() ? busyTicks : freeTicks); });
    tick.start();
    TSelfTestTiming timing = FastTiming();
    timing.SleepMs = 100;
    TRun run;
    run.Go(r.Drv, timing);
    tick.stop();
    QVERIFY(busyTicks > 0);
    QCOMPARE(freeTicks, 0);
}

QTEST_GUILESS_MAIN(TstSelfTestSim)
#include "tst_selftest_sim.moc"

void TstSelfTestSim::stopRequested_data()
{
    QTest::addColumn<QString>("after"); // the exchange after which the stop is requested
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<bool>("restores"); // the run had changed something to put back
    QTest::addColumn<QStringList>("restoring");
    const QStringList offAndBack = {"UC?", "UC9", "UC?", "US?"};
    QTest::newRow("after the identification") << "I" << 1 << false << QStringList();
    QTest::newRow("switching the channels off")
        << "US3" << 1 << true << QStringList{"UC?", "US?", "US1", "US3", "ML"};
    QTest::newRow("while channel 3 settles")
        << "US3" << 2 << true << QStringList{"UC?", "US?", "US2", "US4", "ML"};
    QTest::newRow("with SLD 1 on, in its wait")
        << "UC1" << 1 << true << offAndBack + QStringList{"US2", "ML"};
    QTest::newRow("with all SLDs on, in the wait")
        << "UC9" << 1 << true << offAndBack + QStringList{"US2", "ML"};
}

// A stopped run measures no further and leaves the instrument as it found it: SLDs off, the
// channel switches as they were, front-panel control.
void TstSelfTestSim::stopRequested()
{
    QFETCH(QString, after);
    QFETCH(int, occurrence);
    QFETCH(bool, restores);
    QFETCH(QStringList, restoring);
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-Q"), QStringLiteral("--switches"),
               QStringLiteral("8D")});
    QVERIFY(r.Drv.Model().Connected);
    TReportLines report;
    TSelfTestTiming timing = FastTiming();
    timing.SleepMs = 10000; // a stop inside the wait must cut it short
    TSelfTestProcedure p(r.Drv, report, timing);
    bool stop = false;
    int seen = 0;
    QElapsedTimer sinceStop;
    QStringList sentAfterStop;
    p.OnExchange = [&](const QString &c, const QString &, bool) {
        if (stop) {
            sentAfterStop << c;
        } else if (c == after && ++seen == occurrence) {
            stop = true;
            sinceStop.start();
        }
    };
    p.StopRequested = [&] { return stop; };
    p.Run();
    QVERIFY(stop);
    QVERIFY(p.Interrupted());
    QVERIFY(sinceStop.elapsed() < timing.SleepMs);
    QCOMPARE(report.Lines, p.Lines());
    // The SLDs' and the switches' state is read afresh; "UC9" only with an SLD on, the switches
    // that differ from the start toggled back.
    QCOMPARE(sentAfterStop, restoring);
    QCOMPARE(p.Lines().mid(p.Lines().size() - 3),
             QStringList({QString(), QStringLiteral("Self test interrupted"),
                          restores ? QStringLiteral("Self test stopped. SLDs off, channel switches "
                                                    "and control mode restored.")
                                   : QStringLiteral("Self test stopped before it changed anything "
                                                    "on the instrument.")}));
    QVERIFY(p.Outcome().Stopped && p.Outcome().LostAt.isEmpty());
    QCOMPARE(p.Outcome().NotRestored, QStringList());
    const QString state = r.State();
    QVERIFY2(state.contains(QStringLiteral("mode L switches 8D")), qPrintable(state));
    for (int n = 1; n <= 4; ++n) {
        const int i = int(state.indexOf(QStringLiteral(" ch%1 ").arg(n)));
        QVERIFY(i > 0);
        QVERIFY2(!(state.mid(i + 5, 2).toInt(nullptr, 16) & 0x20), qPrintable(state));
    }
}

void TstSelfTestSim::lostReplyRestores_data()
{
    QTest::addColumn<bool>("poll");     // lost in a settling poll, not after a command
    QTest::addColumn<QString>("after"); // the exchange after which the instrument falls silent
    QTest::addColumn<QString>("lost");  // the command that gets no reply
    QTest::addColumn<QString>("slow");  // the instrument's answer delay once it answers again
    QTest::addColumn<QStringList>("restoring");
    const QStringList sld = {"UC?", "UC9", "UC?", "US?", "US2", "ML"};
    const QStringList settling = {"UC?", "US?", "US3", "US4", "ML"};
    QTest::newRow("SLD 1 on") << false << "UC1"
                              << "UT"
                              << "off" << sld;
    QTest::newRow("during the settling check") << true << "UC?"
                                               << "UC?"
                                               << "off" << settling;
    // Replies take longer than the shortened wait of a device marked lost, but within the
    // wait of a connected one: every step of handing back is still answered.
    QTest::newRow("SLD 1 on, slow replies afterwards") << false << "UC1"
                                                       << "UT"
                                                       << "300" << sld;
    QTest::newRow("settling check, slow replies afterwards") << true << "UC?"
                                                             << "UC?"
                                                             << "300" << settling;
}

// The instrument misses one reply (silent for 0.8 s): the run says where, and ends as a stopped
// one does: SLDs off, the channel switches and the control mode as found.
void TstSelfTestSim::lostReplyRestores()
{
    QFETCH(bool, poll);
    QFETCH(QString, after);
    QFETCH(QString, lost);
    QFETCH(QString, slow);
    QFETCH(QStringList, restoring);
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-Q"), QStringLiteral("--switches"),
               QStringLiteral("8D")});
    QVERIFY(r.Drv.Model().Connected && !r.Drv.Model().Remote);
    TReportLines report;
    TSelfTestProcedure p(r.Drv, report, FastTiming());
    QElapsedTimer silent;
    bool answersAgain = false;
    QStringList sentAfterLoss;
    p.OnExchange = [&](const QString &c, const QString &, bool settlePoll) {
        if (answersAgain) {
            sentAfterLoss << c;
        } else if (silent.isValid()) {
            QCOMPARE(c, lost);
            QVERIFY(silent.elapsed() >= 800);
            QVERIFY(r.Sim.Command(QStringLiteral("fault noreply off")).startsWith(u"ok"));
            QVERIFY(r.Sim.Command(QStringLiteral("fault late ") + slow).startsWith(u"ok"));
            answersAgain = true;
        } else if (c == after && settlePoll == poll) {
            QVERIFY(r.Sim.Command(QStringLiteral("fault noreply on")).startsWith(u"ok"));
            silent.start();
        }
    };
    p.Run();
    QVERIFY(answersAgain);
    QCOMPARE(sentAfterLoss, restoring);
    const QString summary =
        QStringLiteral("Self test stopped. SLDs off, channel switches and control mode restored.");
    QCOMPARE(report.Lines.mid(report.Lines.size() - 3),
             QStringList({QString(),
                          QStringLiteral("The instrument stopped answering at \"%1\".").arg(lost),
                          summary}));
    QCOMPARE(report.Lines, p.Lines());
    QVERIFY(!p.Outcome().Interrupted);
    QCOMPARE(p.Outcome().LostAt, lost);
    QCOMPARE(p.Outcome().Summary, summary);
    QCOMPARE(p.Outcome().NotRestored, QStringList());
    const QString state = r.State();
    QVERIFY2(state.contains(QStringLiteral("mode L switches 8D")), qPrintable(state));
    for (int n = 1; n <= 4; ++n) {
        const int i = int(state.indexOf(QStringLiteral(" ch%1 ").arg(n)));
        QVERIFY(i > 0);
        QVERIFY2(!(state.mid(i + 5, 2).toInt(nullptr, 16) & 0x20), qPrintable(state));
    }
}

// The settling check polls "UC?" at the pace of the instrument's exchanges (its wait for that
// reply before each poll), not as fast as the line allows.
void TstSelfTestSim::settlingPacedByTheDriversWait()
{
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-D")});
    TSelfTestTiming timing = FastTiming();
    timing.StableMs = 1000;
    timing.BoundMs = 3000;
    TReportLines report;
    TSelfTestProcedure procedure(r.Drv, report, timing);
    int polls[3] = {0, 0, 0};
    int channel = 0;
    procedure.OnExchange = [&](const QString &c, const QString &, bool settlePoll) {
        if (c.startsWith(QStringLiteral("US")) && c.size() == 3 && !settlePoll)
            channel = c.mid(2).toInt();
        if (settlePoll && channel >= 1 && channel <= 2)
            ++polls[channel];
    };
    procedure.Run();
    QVERIFY(report.Lines.contains("Channel 1 temperature stabilized in 0 seconds"));
    QVERIFY(report.Lines.contains("Channel 2 temperature stabilized in 0 seconds"));
    const int bound = timing.StableMs / Protocol::QueryDelay(QStringLiteral("UC?")) + 2;
    for (int n = 1; n <= 2; ++n)
        QVERIFY2(polls[n] > 0 && polls[n] <= bound,
                 qPrintable(QStringLiteral("channel %1: %2 polls").arg(n).arg(polls[n])));
}
