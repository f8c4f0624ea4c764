// sldctl's reading side against sldsim: usage errors, identify and status for two and four
// channels, read-only commands sending queries only, watch on screen and into files, the
// settings file, and ports that cannot be opened.

#include "core/AuditLog.h"
#include "device/SerialPort.h"
#include "tests/cli/CliKit.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <pty.h>
#include <sys/stat.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace
{

// Parses one line of output as a JSON object. On any parse error it returns an empty object, so a
// later value() lookup gives an undefined value and the comparison fails instead of the test
// stopping.
QJsonObject JsonObject(const QString &line)
{
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(line.toUtf8(), &e);
    return e.error == QJsonParseError::NoError ? d.object() : QJsonObject();
}

// Takes the list by value and appends the simulator's terminal as the port, so every command line
// ends with it. For example, {"status"} becomes {"status", "--port", <pty path>}.
QStringList Args(const TSimProcess &sim, QStringList args)
{
    return args << QStringLiteral("--port") << sim.PtyPath();
}

// Builds the exact text that status prints for a device whose channels all keep the simulator's
// defaults. The chained arg() calls fill the lowest remaining placeholder first: port and power
// take %1 and %2, then the heat sink takes %3, and the control mode takes %4 even though it
// appears on the second line.
QString ExpectedStatus(const QString &port, const QString &control, int count, bool sld1On,
                       int heatSink)
{
    QString s = QStringLiteral("Port          %1\n"
                               "Control       %4\n"
                               "Interlock     closed\n"
                               "Output power  %2 mW\n"
                               "Heat sink     %3 C\n\n"
                               "Switch               State\n")
                    .arg(port, sld1On ? QStringLiteral("15.0") : QStringLiteral("0.0"))
                    .arg(heatSink)
                    .arg(control);
    // Lists one enable switch per channel, and each is shown on, whether or not SLD1 was switched
    // on.
    for (int n = 1; n <= count; ++n)
        s += QStringLiteral("SLD%1 ENABLE          on\n").arg(n);
    // The I_REAL column is as wide as its widest value.
    const int iReal = sld1On ? 11 : 9;
    // The header pads I_REAL to the column width. With SLD1 on, the widest value is "150.00 mA" (9
    // characters), so the width is 11. Otherwise it is "0.00 mA" (7 characters), so the width is
    // 9. Both leave two blanks before T_REAL.
    s += QStringLiteral("INTERLOCK            off\n"
                        "REMOTE CONTROL       off\n"
                        "EXTERNAL MODULATION  off\n"
                        "POWER MONITOR        off\n\n"
                        "Channel  SLD  Temp good  Errors  Limit  Mode  I_SET     ") +
         QStringLiteral("I_REAL").leftJustified(iReal) + QStringLiteral("T_REAL     IPD_REAL\n");
    // Only channel 1 can be on. Mode alternates by channel number: odd channels show ACC and even
    // ones APC, so channel 2 of four is APC.
    for (int n = 1; n <= count; ++n) {
        const bool on = n == 1 && sld1On;
        // "on " carries a trailing blank so that it is as wide as "off" and the columns after it
        // stay aligned.
        s += QStringLiteral("%1        %2  yes        none    no     %3   150.0 mA  ")
                 .arg(n)
                 .arg(on ? QStringLiteral("on ") : QStringLiteral("off"))
                 .arg(n % 2 ? QStringLiteral("ACC") : QStringLiteral("APC")) +
             (on ? QStringLiteral("150.00 mA") : QStringLiteral("0.00 mA")).leftJustified(iReal) +
             QStringLiteral("12000 Ohm  %1\n")
                 .arg(on ? QStringLiteral("150.0 uA") : QStringLiteral("000.0 uA"));
    }
    return s;
}

} // namespace

// Each private slot is one QtTest test function, and a slot ending in _data supplies the rows of
// the slot of the same name. They all share the command-line fixture created in initTestCase.
class TstSldctlRead : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void usageErrors_data();
    void usageErrors();
    void outOfRangeForTheDevice_data();
    void outOfRangeForTheDevice();
    void identify_data();
    void identify();
    void status_data();
    void status();
    void statusFaults();
    void powerNotReportedByFirmware2();
    void readOnlyCommandsOnlyAsk_data();
    void readOnlyCommandsOnlyAsk();
    void watchCsvAndLines();
    void watchCsvAppendsOrRefuses();
    void watchFileFailures_data();
    void watchFileFailures();
    void watchDat_data();
    void watchDat();
    void watchJson_data();
    void watchJson();
    void watchLiveTableOnTerminal();
    void watchThroughALoss_data();
    void watchThroughALoss();
    void waitForTheInstrument_data();
    void waitForTheInstrument();
    void settingsFile();
    void errorLogOntoAFifo();
    void portCannotBeOpened_data();
    void portCannotBeOpened();
    void portBusy();
    void portPermissionDenied();
    void unsupportedDevice();
    void noDevice();
    void interruptedProbe_data();
    void interruptedProbe();
    void emulation();
    void auditLog();

private:
    // Shared by every test function. It stays null until initTestCase has run.
    TCliFixture *Cli = nullptr;
};

// Runs once before all tests. It builds the fixture and checks that the program starts at all:
// --version must print its name, and --help must list the JSON keys and options that scripts
// depend on.
void TstSldctlRead::initTestCase()
{
    Cli = new TCliFixture;
    QVERIFY(Cli->Ready);
    const TCliRun r = Cli->Run({QStringLiteral("--version")});
    QCOMPARE(r.Rc, 0);
    QVERIFY(r.Out.startsWith(QStringLiteral("sldctl ")));
    const TCliRun h = Cli->Run({QStringLiteral("--help")});
    QCOMPARE(h.Rc, 0);
    // The JSON keys are documented where a script writer looks.
    for (const char *key : {"interlock_open", "output_power_mw", "heat_sink_c", "ipd_real_ua",
                            "i_tec_a", "--stay-remote", "--csv", "--dat", "--rtf"})
        QVERIFY2(h.Out.contains(QLatin1String(key)), key);
    // An option name that the help text must not list.
    QVERIFY(!h.Out.contains(QStringLiteral("selftest-timing")));
}

// Runs before each test function. It deletes the settings file and the error log so that one
// test's settings or log cannot change the next test's outcome.
void TstSldctlRead::init()
{
    Cli->RemoveIni();
    QFile::remove(Cli->Path(QStringLiteral("sldctl.err")));
}

// Each row holds the arguments and a fragment of the one-line message expected on stderr. The
// lambda turns the C strings into the column types.
void TstSldctlRead::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");
    const auto row = [](const char *name, QStringList args, const char *says) {
        QTest::newRow(name) << args << QString::fromLatin1(says);
    };
    row("no command", {}, "no command given; one of: identify, status, remote, local, sld");
    row("unknown command", {"frobnicate"}, "unknown command \"frobnicate\": one of identify");
    row("unknown option", {"--bogus", "status"}, "bogus");
    row("channel out of range", {"sld", "5", "on"}, "bad SLD \"5\": 1, 2, 3, 4 or all");
    row("not on or off", {"sld", "1", "maybe"}, "usage: sld N|all on|off");
    row("unknown switch", {"switch", "LASER", "on"},
        "unknown switch \"LASER\": one of SLD1 ENABLE, SLD2 ENABLE, SLD3 ENABLE, SLD4 ENABLE, "
        "INTERLOCK, REMOTE CONTROL, EXTERNAL MODULATION, POWER MONITOR, or 1-8");
    row("switch number", {"switch", "9", "on"}, "or 1-8");
    row("negative interval", {"watch", "--interval", "-1"},
        "bad --interval \"-1\": seconds from 0 to 86400");
    row("interval not a number", {"watch", "--interval", "abc"}, "bad --interval \"abc\"");
    row("interval too long", {"watch", "--interval", "1e6"}, "bad --interval \"1e6\"");
    row("count zero", {"watch", "--count", "0"}, "bad --count \"0\": a whole number from 1");
    row("wait not a number", {"status", "--wait", "soon"}, "bad --wait \"soon\": seconds");
    row("wait for the log", {"log", "--wait", "5"}, "--wait applies to the commands that use");
    row("option of another command", {"status", "--interval", "2"},
        "--interval applies to watch only");
    row("bad delay", {"sld", "1", "on", "--delay", "-5"},
        "bad --delay \"-5\": whole milliseconds from 0 to 600000");
    row("control character", {"send", "UC1\rUC2"}, "control characters are refused");
    row("access code on the command line", {"send", "MS1234"}, "never taken from the command line");
    // The line is 100000 characters long, so the message must report its length rather than quote
    // it. The size check in usageErrors relies on this.
    row("line longer than any command", {"send", QString(100000, u'U')},
        "the line has 100000 characters; no command of the instrument has more than 16");
    row("arguments to identify", {"identify", "extra"}, "identify takes no arguments");
    row("arguments to log", {"log", "extra"}, "log takes options only: --since, --json");
    row("not a time", {"log", "--since", "yesterday"}, "bad --since \"yesterday\"");
    row("since for another command", {"status", "--since", "2026-12-13"},
        "--since applies to log only");
}

// Bad input names what is accepted, exits 2 and sends nothing: the port is never opened (a
// port that does not exist would otherwise give 3).
void TstSldctlRead::usageErrors()
{
    // Every row gets a port that does not exist. The exit status 2 therefore shows the arguments
    // were judged before any open was tried.
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    const TCliRun r = Cli->Run(args << QStringLiteral("--port") << QStringLiteral("/nonexistent"));
    QCOMPARE(r.Rc, 2);
    QVERIFY2(r.Err.contains(says), qPrintable(r.Err));
    // Exactly one newline: the whole error fits on a single line.
    QCOMPARE(r.Err.count(u'\n'), 1);
    QVERIFY2(r.Err.size() < 300, "the input is not echoed whole");
    QVERIFY(r.Err.startsWith(QStringLiteral("sldctl: ")));
    QVERIFY(r.Out.isEmpty());
    // This matters for the access-code row: the digits given after MS must not come back on
    // stderr.
    QVERIFY(!r.Err.contains(QStringLiteral("1234")));
}

void TstSldctlRead::outOfRangeForTheDevice_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");
    QTest::newRow("SLD 3 of two") << QStringList{"sld", "3", "on"}
                                  << "SLD 3 is out of range: this KTX-D has SLD 1-2, or all";
    QTest::newRow("SLD3 ENABLE of two")
        << QStringList{"switch", "sld3", "enable", "on"}
        << "this KTX-D has no switch 3 \"SLD3 ENABLE\": one of SLD1 ENABLE, SLD2 ENABLE, "
           "INTERLOCK, REMOTE CONTROL, EXTERNAL MODULATION, POWER MONITOR";
}

// Limits that only the instrument tells: judged after the identification, before anything
// but "I" and "M?" went out.
void TstSldctlRead::outOfRangeForTheDevice()
{
    // The settings file turns on ERRLOG in its SERVICE section before the run. The simulator plays
    // the two-channel type.
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    Cli->WriteIni("[SERVICE]\r\nERRLOG=1\r\n");
    TSimProcess sim({"--type", "KTX-D", "--settle", "0"});
    const TCliRun r = Cli->Run(Args(sim, args));
    QCOMPARE(r.Rc, 2);
    QVERIFY2(r.Err.contains(says), qPrintable(r.Err));
    // Only the identification and mode query reached the instrument. So the channel or switch
    // number was checked against the reported channel count before any command was sent.
    QCOMPARE(sim.Received(), QStringList({"I", "M?"}));
    // The simulator is still in local mode (L): the refused command left nothing switched.
    QCOMPARE(ReadSimState(sim).Mode, QChar(u'L'));
}

void TstSldctlRead::identify_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("count");
    QTest::newRow("two channels") << "KTX-D" << 2;
    QTest::newRow("four channels") << "KTX-Q" << 4;
}

// Firmware "21" must be shown as version 2.1. The channel count comes from the type alone, and the
// JSON form is one line that also names the port used.
void TstSldctlRead::identify()
{
    QFETCH(QString, type);
    QFETCH(int, count);
    TSimProcess sim({"--type", type, "--serial", "654321", "--firmware", "21"});
    TCliRun r = Cli->Run(Args(sim, {"identify"}));
    QCOMPARE(r.Rc, 0);
    QCOMPARE(r.Out, QStringLiteral("Type      %1\nSerial    654321\nVersion   2.1\nChannels  %2\n")
                        .arg(type)
                        .arg(count));
    // r is reused for the JSON run against the same simulator, which is still running.
    r = Cli->Run(Args(sim, {"identify", "--json"}));
    QCOMPARE(r.Rc, 0);
    QCOMPARE(r.Out.count(u'\n'), 1);
    const QJsonObject o = JsonObject(r.Out);
    QCOMPARE(o.value("type").toString(), type);
    QCOMPARE(o.value("serial").toString(), QStringLiteral("654321"));
    QCOMPARE(o.value("version").toString(), QStringLiteral("2.1"));
    QCOMPARE(o.value("channels").toInt(), count);
    QCOMPARE(o.value("port").toString(), sim.PtyPath());
}

void TstSldctlRead::status_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("sld1On");
    QTest::addColumn<int>("heatSink");
    QTest::addColumn<QString>("control");
    QTest::newRow("two channels") << "KTX-D" << 2 << false << 25 << "local";
    QTest::newRow("four channels, SLD1 on") << "KTX-Q" << 4 << true << 27 << "local";
    QTest::newRow("two channels, remote") << "KTX-D" << 2 << false << 25 << "remote";
}

// Starts the simulator in the row's control mode. For the row with SLD1 on, sld turns it on first
// with no delay, so status then reads a running channel.
void TstSldctlRead::status()
{
    QFETCH(QString, type);
    QFETCH(int, count);
    QFETCH(bool, sld1On);
    QFETCH(int, heatSink);
    QFETCH(QString, control);
    TSimProcess sim(
        {"--type", type, "--settle", "0", control == u"remote" ? "--remote" : "--local"});
    if (sld1On)
        QCOMPARE(Cli->Run(Args(sim, {"sld", "1", "on", "--delay", "0"})).Rc, 0);
    TCliRun r = Cli->Run(Args(sim, {"status"}));
    QCOMPARE(r.Rc, 0);
    // Compares the whole text, so any change in spacing, order or units fails here.
    QCOMPARE(r.Out, ExpectedStatus(sim.PtyPath(), control, count, sld1On, heatSink));
    QVERIFY(r.Err.isEmpty());

    r = Cli->Run(Args(sim, {"status", "--json"}));
    QCOMPARE(r.Rc, 0);
    QCOMPARE(r.Out.count(u'\n'), 1);
    const QJsonObject o = JsonObject(r.Out);
    QCOMPARE(o.value("control").toString(), control);
    // Uses true as the default, so a missing key fails the comparison instead of passing as false.
    // The other toBool(true) calls below follow the same rule.
    QCOMPARE(o.value("interlock_open").toBool(true), false);
    QCOMPARE(o.value("output_power_mw").toDouble(), sld1On ? 15.0 : 0.0);
    QCOMPARE(o.value("heat_sink_c").toInt(), heatSink);
    const QJsonObject sw = o.value("switches").toObject();
    // Counts one enable per channel plus the four fixed switches (INTERLOCK, REMOTE CONTROL,
    // EXTERNAL MODULATION, POWER MONITOR). Two channels give 6 and four give 8.
    QCOMPARE(sw.size(), count + 4);
    QCOMPARE(sw.value(QStringLiteral("SLD%1 ENABLE").arg(count)).toBool(), true);
    QCOMPARE(sw.value("EXTERNAL MODULATION").toBool(true), false);
    const QJsonArray ch = o.value("channels").toArray();
    QCOMPARE(ch.size(), count);
    for (int n = 1; n <= count; ++n) {
        // The array is zero-based while channels are numbered from 1, so channel n is element n -
        // 1.
        const QJsonObject c = ch[n - 1].toObject();
        const bool on = n == 1 && sld1On;
        QCOMPARE(c.value("channel").toInt(), n);
        QCOMPARE(c.value("sld_on").toBool(), on);
        QCOMPARE(c.value("temp_good").toBool(), true);
        QCOMPARE(c.value("tec_error").toBool(true), false);
        QCOMPARE(c.value("sld_error").toBool(true), false);
        QCOMPARE(c.value("limit").toBool(true), false);
        QCOMPARE(c.value("mode").toString(), n % 2 ? QStringLiteral("ACC") : QStringLiteral("APC"));
        QCOMPARE(c.value("i_set_ma").toDouble(), 150.0);
        QCOMPARE(c.value("i_real_ma").toDouble(), on ? 150.0 : 0.0);
        QCOMPARE(c.value("t_real_ohm").toDouble(), 12000.0);
        QCOMPARE(c.value("ipd_real_ua").toDouble(), on ? 150.0 : 0.0);
    }
}

// The instrument's own findings as the status shows them.
void TstSldctlRead::statusFaults()
{
    // Asks the simulator for an open interlock and a TEC error on channel 2. Status still exits 0
    // because reporting faults is not a failure.
    TSimProcess sim(
        {"--type", "KTX-D", "--settle", "0", "--fault", "interlock", "--fault", "tecerror=2"});
    TCliRun r = Cli->Run(Args(sim, {"status"}));
    QCOMPARE(r.Rc, 0);
    QVERIFY2(r.Out.contains(QStringLiteral("\nInterlock     open, output disabled\n")),
             qPrintable(r.Out));
    // Channel 2's row must read off, temperature not good, errors "TEC", and APC, as an even
    // channel.
    QVERIFY2(r.Out.contains(QStringLiteral("\n2        off  no         TEC     no     APC")),
             qPrintable(r.Out));
    r = Cli->Run(Args(sim, {"status", "--json"}));
    const QJsonObject o = JsonObject(r.Out);
    QCOMPARE(o.value("interlock_open").toBool(), true);
    const QJsonObject c2 = o.value("channels").toArray()[1].toObject();
    QCOMPARE(c2.value("tec_error").toBool(), true);
    QCOMPARE(c2.value("temp_good").toBool(true), false);
    // Channel 1 must not pick up channel 2's TEC error.
    QCOMPARE(o.value("channels").toArray()[0].toObject().value("tec_error").toBool(true), false);
}

// Firmware 2.x gives no output power in "UT": shown as such, null in JSON; the data log's field
// holds 0.0, as the program writes it.
void TstSldctlRead::powerNotReportedByFirmware2()
{
    // Runs firmware 21 on this type: the text and JSON forms must both say the output power is
    // missing, rather than show a number.
    TSimProcess sim({"--type", "KTX-S", "--settle", "0", "--firmware", "21"});
    TCliRun r = Cli->Run(Args(sim, {"status"}));
    QCOMPARE(r.Rc, 0);
    QVERIFY2(r.Out.contains(QStringLiteral("\nOutput power  not reported by this firmware\n")),
             qPrintable(r.Out));
    r = Cli->Run(Args(sim, {"status", "--json"}));
    QVERIFY(JsonObject(r.Out).value("output_power_mw").isNull());
    const QString dat = Cli->Path(QStringLiteral("fw2.dat"));
    QFile::remove(dat);
    // A single sample into a data log that was just removed, so the file holds that one record.
    QCOMPARE(Cli->Run(Args(sim, {"watch", "--count", "1", "--dat", dat})).Rc, 0);
    QFile f(dat);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The tail holds one channel's four values, then 0.0 for power where the firmware reported
    // none, then 25 for the heat sink, each field closed by ";" and the record by CR LF.
    QVERIFY2(f.readAll().endsWith(";0.50;12000;0.00;000.0;0.0;25;\r\n"), qPrintable(dat));
}

void TstSldctlRead::readOnlyCommandsOnlyAsk_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("remote");
    // Builds each read-only command twice, once with the simulator found in local mode and once in
    // remote, for six rows. The row names are built at run time.
    for (bool remote : {false, true}) {
        const char *mode = remote ? ", found remote" : ", found local";
        QTest::newRow(qPrintable(QStringLiteral("identify") + mode))
            << QStringList{"identify"} << remote;
        QTest::newRow(qPrintable(QStringLiteral("status") + mode))
            << QStringList{"status"} << remote;
        QTest::newRow(qPrintable(QStringLiteral("watch") + mode))
            << QStringList{"watch", "--count", "2", "--interval", "0"} << remote;
    }
}

// identify, status and watch send queries only and leave the control mode as found.
void TstSldctlRead::readOnlyCommandsOnlyAsk()
{
    // Turns the error log on so the run follows the same path as the settings file would give it.
    QFETCH(QStringList, args);
    QFETCH(bool, remote);
    Cli->WriteIni("[SERVICE]\r\nERRLOG=1\r\n");
    TSimProcess sim({"--type", "KTX-D", "--settle", "0", remote ? "--remote" : "--local"});
    const TCliRun r = Cli->Run(Args(sim, args));
    QCOMPARE(r.Rc, 0);
    const QStringList sent = sim.Received();
    // At least two commands went out, so the check below cannot pass on an empty list.
    QVERIFY(sent.size() >= 2);
    static const QRegularExpression query(
        QStringLiteral("^(I|M\\?|UC\\?|US\\?|UT|UM[1-4][1-8]|UP[1-4]4)$"));
    for (const QString &c : sent)
        QVERIFY2(query.match(c).hasMatch(), qPrintable(c));
    // The mode is what the row started with: U for remote, L for local. No command switched it.
    QCOMPARE(ReadSimState(sim).Mode, remote ? QChar(u'U') : QChar(u'L'));
}

void TstSldctlRead::watchCsvAndLines()
{
    TSimProcess sim({"--type", "KTX-D", "--settle", "0"});
    const QString csv = Cli->Path(QStringLiteral("watch.csv"));
    QFile::remove(csv);
    // The lower bound for the first CSV time is one second before the run starts. Each later time
    // must be no earlier than the one before it.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const TCliRun r =
        Cli->Run(Args(sim, {"watch", "--count", "3", "--interval", "0.05", "--csv", csv}));
    QCOMPARE(r.Rc, 0);
    // Not a terminal: one line per sample.
    const QStringList lines = r.Out.split(u'\n', Qt::SkipEmptyParts);
    // Three samples give three lines of plain text, as stdout is not a terminal here.
    QCOMPARE(lines.size(), 3);
    for (const QString &l : lines)
        QVERIFY2(l.contains(QStringLiteral(" ch1 I_TEC=0.50A T_REAL=12000Ohm I_REAL=0.00mA "
                                           "IPD_REAL=000.0uA ch2 ")) &&
                     l.endsWith(QStringLiteral(" power=0.0mW heat_sink=25C")),
                 qPrintable(l));

    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList rows =
        QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // One header and three sample rows.
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows[0], QStringLiteral("time,ch1_i_tec_a,ch1_t_real_ohm,ch1_i_real_ma,"
                                     "ch1_ipd_real_ua,ch2_i_tec_a,ch2_t_real_ohm,ch2_i_real_ma,"
                                     "ch2_ipd_real_ua,output_power_mw,heat_sink_c"));
    QDateTime last = before;
    for (int i = 1; i <= 3; ++i) {
        const QStringList cells = rows[i].split(u',');
        // Eleven cells: the time, four values for each of the two channels, output power and heat
        // sink.
        QCOMPARE(cells.size(), 11);
        const QDateTime t = QDateTime::fromString(cells[0], Qt::ISODateWithMs);
        QVERIFY2(t.isValid() && t >= last, qPrintable(cells[0]));
        last = t;
        // The CSV writes the photodiode current as 0.0, while the screen line shows 000.0uA. Each
        // output keeps its own format.
        QCOMPARE(cells.mid(1), QStringList({"0.50", "12000", "0.00", "0.0", "0.50", "12000", "0.00",
                                            "0.0", "0.0", "25"}));
        // The same time as the line on the screen.
        QVERIFY(lines[i - 1].startsWith(cells[0] + u' '));
    }
}

void TstSldctlRead::watchCsvAppendsOrRefuses()
{
    // The simulator plays the two-channel type.
    TSimProcess two({"--type", "KTX-D", "--settle", "0"});
    const QString csv = Cli->Path(QStringLiteral("append.csv"));
    QFile::remove(csv);
    const QStringList args = {"watch", "--count", "2", "--interval", "0", "--csv", csv};
    // The second run appends to the file the first run made, so both runs' rows end up under one
    // header.
    QCOMPARE(Cli->Run(Args(two, args)).Rc, 0);
    QCOMPARE(Cli->Run(Args(two, args)).Rc, 0);
    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray twoRuns = f.readAll();
    f.close();
    // 5 line ends: one header and four rows, and "time," appears only in that header.
    QCOMPARE(twoRuns.count("\r\n"), 5); // one header, four rows
    QCOMPARE(twoRuns.count("time,"), 1);

    // Another device's columns do not go under this header: refused, file untouched.
    TSimProcess four({"--type", "KTX-Q", "--settle", "0"});
    // The four-channel type would need more columns than the existing header holds. Exit 2, and
    // the bytes read back must equal those from before the run.
    const TCliRun r = Cli->Run(Args(four, args));
    QCOMPARE(r.Rc, 2);
    QVERIFY2(r.Err.contains(QStringLiteral("holds other columns")), qPrintable(r.Err));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), twoRuns);

    // A file that cannot be written: bad input, before the port is opened.
    const TCliRun bad = Cli->Run(
        Args(four, {"watch", "--count", "1", "--csv", Cli->Path(QStringLiteral("no/such.csv"))}));
    QCOMPARE(bad.Rc, 2);
    QVERIFY2(bad.Err.contains(QStringLiteral("cannot write")), qPrintable(bad.Err));
}

void TstSldctlRead::watchFileFailures_data()
{
    QTest::addColumn<QString>("option");
    // The expected exit status differs by kind: 2 for a FIFO, refused as bad input, and 1 for a
    // disk that fills while samples are written.
    QTest::addColumn<QString>("kind"); // fifo: the file is one; full: the disk fills at once
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("reason");

    QTest::newRow("--csv onto a FIFO") << "--csv"
                                       << "fifo" << 2
                                       << "Not a regular file (for a pipe, read the samples "
                                          "from standard output)";
    QTest::newRow("--dat onto a FIFO") << "--dat"
                                       << "fifo" << 2
                                       << "Not a regular file (for a pipe, read the samples "
                                          "from standard output)";
    QTest::newRow("--csv on a disk that fills") << "--csv"
                                                << "full" << 1 << "No space left on device";
    QTest::newRow("--dat on a disk that fills") << "--dat"
                                                << "full" << 1 << "No space left on device";
}

// A FIFO never holds sldctl in open(2); a row that does not fit is not in the file at all; the
// reason is the system's.
void TstSldctlRead::watchFileFailures()
{
    // The target lives in its own directory so that a small tmpfs can be mounted over it in the
    // "full" case.
    QFETCH(QString, option);
    QFETCH(QString, kind);
    QFETCH(int, rc);
    QFETCH(QString, reason);
    TSimProcess sim({"--type", "KTX-D", "--settle", "0"});
    const QString dir = Cli->Path(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + QStringLiteral("/watch.log");
    QByteArray before;
    if (kind == "fifo") {
        // A FIFO with no reader: opening it for writing without O_NONBLOCK would block, so the run
        // ending at all is part of the check.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        // The file's own columns, from a run onto a disk with room.
        const QString roomy = Cli->Path(QStringLiteral("roomy.log"));
        QFile::remove(roomy);
        // One sample on a normal disk gives the header the file must start with. The CSV has a
        // header line, and the data log has none, so before starts empty for --dat.
        QCOMPARE(Cli->Run(Args(sim, {"watch", "--count", "1", option, roomy})).Rc, 0);
        QFile r(roomy);
        QVERIFY(r.open(QIODevice::ReadOnly));
        before = option == "--csv" ? r.readLine() : QByteArray();
        // The mount needs privileges, so the test is skipped where it is refused. The mount
        // happens before the file is created, so the file lives on the 16 KiB tmpfs.
        if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=16k") != 0)
            QSKIP(qPrintable("cannot mount a tmpfs here: " +
                             QString::fromLocal8Bit(strerror(errno))));
        // Whole rows up to just short of the page's end, then no page left for the next row.
        while (before.size() < 4096 - 30)
            before += QByteArray(std::min<qsizetype>(60, 4096 - 30 - before.size()), '0') + "\r\n";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(before), before.size());
        f.close();
        QFile filler(dir + QStringLiteral("/filler"));
        // Unbuffered, so each write reaches the tmpfs at once and the loop below sees the failure
        // on the write that finds no room.
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        // Writes 4096-byte blocks until a write returns 0 or less, which leaves no free page on
        // the tmpfs for sldctl's next row.
        while (filler.write(block) > 0) {
        }
    }
    // Runs on every way out of the test, including a failed check. The lazy unmount's result is
    // ignored, which also covers the FIFO case where nothing was mounted. The directory is then
    // removed.
    const auto unmount = qScopeGuard([&] {
        ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
        QDir(dir).removeRecursively();
    });
    const TCliRun r =
        Cli->Run(Args(sim, {"watch", "--count", "3", "--interval", "0", option, path}), 20000);
    QVERIFY(!r.Crashed);
    QCOMPARE(r.Rc, rc);
    // The message names the path and the system's reason, in the form "cannot write <path>:
    // <reason>".
    QVERIFY2(r.Err.contains(QStringLiteral("cannot write %1: %2").arg(path, reason)),
             qPrintable(r.Err));
    struct stat st {
    };
    // lstat does not follow links, so the check sees the entry itself at the path.
    QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
    if (kind == "fifo") {
        // The FIFO is still a FIFO: sldctl did not replace it with a regular file.
        QVERIFY(S_ISFIFO(st.st_mode));
    } else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Byte for byte what was there before: no part of a sample row got in.
        QCOMPARE(f.readAll(), before);
    }
}

void TstSldctlRead::watchDat_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("values"); // the record after its time field
    // The values are what follows the first ";" of each record: four per channel, then power and
    // heat sink.
    QTest::newRow("two channels") << "KTX-D"
                                  << "C"
                                  << ";0.50;12000;0.00;000.0;0.50;12000;0.00;000.0;0.0;25;";
    // Under a German locale the decimal separator is a comma, so every fraction in the record
    // changes while the ";" separators stay.
    QTest::newRow("four channels, decimal comma")
        << "KTX-Q"
        << "de_DE.UTF-8"
        << ";0,50;12000;0,00;000,0;0,50;12000;0,00;000,0;0,50;12000;0,00;000,0;"
           "0,50;12000;0,00;000,0;0,0;25;";
}

// The program's own data-log format: short date and long time without a zone, fields closed
// by ";", the locale's decimal separator, CR LF.
void TstSldctlRead::watchDat()
{
    QFETCH(QString, type);
    QFETCH(QString, locale);
    QFETCH(QString, values);
    TSimProcess sim({"--type", type, "--settle", "0"});
    const QString dat = Cli->Path(QStringLiteral("Tervalonique.dat"));
    QFile::remove(dat);
    QProcess p;
    // Prepare fills the program and arguments on the QProcess, so the locale can be added to its
    // environment before start.
    Cli->Prepare(p, Args(sim, {"watch", "--count", "2", "--interval", "0", "--dat", dat}));
    QProcessEnvironment env = p.processEnvironment();
    // LC_ALL overrides every other locale variable, so the program runs in the row's locale
    // whatever the test runner's own settings are.
    env.insert(QStringLiteral("LC_ALL"), locale);
    p.setProcessEnvironment(env);
    p.start();
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QFile f(dat);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    QVERIFY(data.endsWith("\r\n"));
    const QStringList records =
        QString::fromLocal8Bit(data).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(records.size(), 2);
    const QLocale loc(locale);
    for (const QString &rec : records) {
        // The first ";" ends the time field. Everything from it on must equal the row's values
        // exactly.
        const qsizetype cut = rec.indexOf(u';');
        QCOMPARE(rec.mid(cut), values);
        const QString when = rec.left(cut);
        QVERIFY2(!when.contains(QStringLiteral("UTC")) && !when.contains(u'+'), qPrintable(when));
        // The time field starts with today's date in the locale's short format, and it carries no
        // zone: no "UTC" and no "+" offset.
        QVERIFY2(when.startsWith(loc.toString(QDate::currentDate(), QLocale::ShortFormat)),
                 qPrintable(when));
    }
}

void TstSldctlRead::watchJson_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("count");
    QTest::newRow("two channels") << "KTX-D" << 2;
    QTest::newRow("four channels") << "KTX-Q" << 4;
}

void TstSldctlRead::watchJson()
{
    QFETCH(QString, type);
    QFETCH(int, count);
    TSimProcess sim({"--type", type, "--settle", "0"});
    // JSON mode with no pause between samples: each sample is one line holding one object.
    const TCliRun r = Cli->Run(Args(sim, {"watch", "--count", "3", "--interval", "0", "--json"}));
    QCOMPARE(r.Rc, 0);
    const QStringList lines = r.Out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    for (const QString &l : lines) {
        const QJsonObject o = JsonObject(l);
        QVERIFY(QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs).isValid());
        // Uses -1 as the default, so a missing or non-numeric value fails instead of reading as 0.
        // The same applies to the two current checks below.
        QCOMPARE(o.value("output_power_mw").toDouble(-1), 0.0);
        QCOMPARE(o.value("heat_sink_c").toInt(), 25);
        const QJsonArray ch = o.value("channels").toArray();
        QCOMPARE(ch.size(), count);
        for (int n = 1; n <= count; ++n) {
            const QJsonObject c = ch[n - 1].toObject();
            QCOMPARE(c.value("channel").toInt(), n);
            QCOMPARE(c.value("i_tec_a").toDouble(), 0.5);
            QCOMPARE(c.value("t_real_ohm").toDouble(), 12000.0);
            QCOMPARE(c.value("i_real_ma").toDouble(-1), 0.0);
            QCOMPARE(c.value("ipd_real_ua").toDouble(-1), 0.0);
        }
    }
}

// A pulled cable does not end watch: the samples go on empty (null in JSON, empty cells in
// CSV) while stderr says it waits, and carry on once the instrument is back; another
// instrument plugged in ends it with status 1, naming both serial numbers.
void TstSldctlRead::watchThroughALoss_data()
{
    QTest::addColumn<QString>("replugSerial");
    QTest::newRow("the same instrument back") << QString();
    // An empty serial brings the same instrument back. "654321" differs from the 123456 the
    // simulator starts with, so it stands for another instrument.
    QTest::newRow("another instrument") << "654321";
}

void TstSldctlRead::watchThroughALoss()
{
    QFETCH(QString, replugSerial);
    QTemporaryDir dir;
    // The simulator is reached through a link inside a temporary directory. Unplug and Replug act
    // on that link, and the waiting message names its file name.
    const QString link = dir.filePath(QStringLiteral("ttyUSB3"));
    const QString csv = dir.filePath(QStringLiteral("watch.csv"));
    TSimProcess sim({"--type", "KTX-D", "--serial", "123456", "--settle", "0", "--link", link});
    QProcess p;
    // Runs with no --count, so watch goes on until the test ends it.
    Cli->Prepare(p, {"watch", "--json", "--interval", "0.2", "--csv", csv, "--port", link});
    p.start();
    QString out, err;
    // Reading drains the pipes, so out and err accumulate across calls. Every line seen so far is
    // parsed again on each call, and the last element is always the newest sample.
    const auto samples = [&] {
        out += QString::fromLocal8Bit(p.readAllStandardOutput());
        err += QString::fromLocal8Bit(p.readAllStandardError());
        QList<QJsonObject> all;
        for (const QString &l : out.split(u'\n', Qt::SkipEmptyParts))
            all << JsonObject(l);
        return all;
    };
    // A sample counts as read when channel 1's I_TEC is not null. After a loss the value is null.
    const auto read = [](const QJsonObject &o) {
        return !o.value("channels").toArray().first().toObject().value("i_tec_a").isNull();
    };
    // Waits for two samples and requires the newest one to hold values before the cable is pulled.
    QTRY_VERIFY_WITH_TIMEOUT(samples().size() >= 2, 20000);
    QVERIFY(read(samples().last()));

    QVERIFY(sim.Unplug());
    // The condition calls samples() again on each try, so err is filled by the time the message is
    // checked below.
    QTRY_VERIFY_WITH_TIMEOUT(!samples().isEmpty() && !read(samples().last()), 20000);
    QVERIFY2(err.contains(QStringLiteral("waiting for the instrument on ttyUSB3")),
             qPrintable(err));
    // While the instrument is gone the whole sample is empty, not just the channel values: the
    // heat sink is null too.
    QVERIFY(samples().last().value("heat_sink_c").isNull());
    QVERIFY(sim.Replug(replugSerial));
    if (!replugSerial.isEmpty()) {
        QVERIFY(p.waitForFinished(30000));
        // Drains the last output after the exit so that err holds the final message naming both
        // serials.
        samples();
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("654321")) && err.contains(QStringLiteral("123456")),
                 qPrintable(err));
        return;
    }
    // Waits until a sample holds values again and stderr reports the instrument back.
    QTRY_VERIFY_WITH_TIMEOUT(read(samples().last()) && err.contains(QStringLiteral("is back")),
                             30000);
    // terminate sends SIGTERM. The program must still exit normally, with its own status.
    p.terminate();
    QVERIFY(p.waitForFinished(10000));
    samples();
    // The samples that missed values are counted, as any the instrument did not answer.
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(err.contains(QStringLiteral("samples miss values")), qPrintable(err));
    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString rows = QString::fromUtf8(f.readAll());
    // A row with no values holds nothing between its commas. Nine commas in a row only occur in
    // such a row, since a read row has a value in every cell.
    const qsizetype unread = rows.indexOf(QStringLiteral(",,,,,,,,,"));
    QVERIFY2(unread > 0, qPrintable(rows));
    // A row with a resistance value comes after the first empty one, so reading resumed after the
    // loss.
    QVERIFY(rows.lastIndexOf(QStringLiteral(",12000,")) > unread); // read again after it
}

// --wait: a command waits for an instrument that is not there yet and runs once it answers;
// after the wait it fails as without it.
void TstSldctlRead::waitForTheInstrument_data()
{
    QTest::addColumn<bool>("plugIn");
    QTest::addColumn<int>("rc");
    QTest::newRow("plugged in while waiting") << true << 0;
    QTest::newRow("never comes") << false << 3;
}

void TstSldctlRead::waitForTheInstrument()
{
    QFETCH(bool, plugIn);
    QFETCH(int, rc);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyUSB4"));
    // The instrument is unplugged before sldctl starts, so the first open finds nothing at the
    // link.
    TSimProcess sim({"--type", "KTX-D", "--settle", "0", "--link", link});
    QVERIFY(sim.Unplug());
    QProcess p;
    // Waits 30 s when the instrument will come, and 1 s when it will not. After 1 s the run ends
    // like a run without --wait, with exit status 3.
    Cli->Prepare(p, {"identify", "--wait", plugIn ? "30" : "1", "--port", link});
    p.start();
    QString err;
    // err grows inside the condition, so every retry adds whatever stderr has delivered since the
    // last one.
    QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromLocal8Bit(p.readAllStandardError()))
                                 .contains(QStringLiteral("waiting for the instrument on ttyUSB4")),
                             10000);
    if (plugIn)
        QVERIFY(sim.Replug());
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), rc);
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    // The identify output holds the serial 123456 only when the instrument answered.
    QCOMPARE(out.contains(QStringLiteral("123456")), plugIn);
}

// On a terminal the table is drawn over itself: the cursor goes back up before each redraw.
void TstSldctlRead::watchLiveTableOnTerminal()
{
    TSimProcess sim({"--type", "KTX-D", "--settle", "0"});
    // The pseudo-terminal gives sldctl a real terminal on stdout, so it draws its live table
    // instead of one line per sample.
    TTerminal term;
    QProcess p;
    Cli->Prepare(p, Args(sim, {"watch", "--count", "3", "--interval", "0"}));
    p.setStandardOutputFile(term.SlavePath);
    p.start();
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QByteArray shown = term.Read();
    QVERIFY2(shown.contains("Channel  I_TEC   T_REAL     I_REAL   IPD_REAL"), shown.constData());
    QVERIFY2(shown.contains("1        0.50 A  12000 Ohm  0.00 mA  000.0 uA"), shown.constData());
    QCOMPARE(shown.count("\x1b[5A"), 2); // four lines of table and one of title, drawn over twice
    // The title counts samples, so the last one drawn is sample 3.
    QVERIFY(shown.contains("sample 3"));
}

void TstSldctlRead::settingsFile()
{
    TSimProcess sim({"--type", "KTX-D", "--settle", "0"});
    // No port anywhere: usage error naming both ways to give one.
    TCliRun r = Cli->Run({QStringLiteral("status")});
    QCOMPARE(r.Rc, 2);
    QVERIFY2(r.Err.contains(QStringLiteral("give --port NAME, or set [COMPORT] NAME in ")) &&
                 r.Err.contains(Cli->IniPath()),
             qPrintable(r.Err));

    // The port from the file, read as the program reads it: any case, blanks, quotes.
    Cli->WriteIni("; settings\r\n[MainForm]\r\nTop=5\r\n[comport]\r\n  name = \"" +
                  sim.PtyPath().toLocal8Bit() + "\"  \r\n");
    r = Cli->Run({QStringLiteral("identify"), QStringLiteral("--json")});
    QCOMPARE(r.Rc, 0);
    QCOMPARE(JsonObject(r.Out).value("port").toString(), sim.PtyPath());
    // --port wins over the file.
    r = Cli->Run(
        {QStringLiteral("identify"), QStringLiteral("--port"), QStringLiteral("/nonexistent")});
    QCOMPARE(r.Rc, 3);
}

// A FIFO in the error log's place holds nothing up: the command runs and says once why there
// is no log; a port that cannot be opened is still told as such.
void TstSldctlRead::errorLogOntoAFifo()
{
    TSimProcess sim({"--type", "KTX-D", "--settle", "0"});
    const QString log = Cli->Path(QStringLiteral("sldctl.err"));
    QFile::remove(log);
    // mkfifo needs the path free, so the log is removed first even though init already did so.
    QCOMPARE(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
    Cli->WriteIni("[SERVICE]\r\nERRLOG=1\r\n");
    // Removes the FIFO and the settings file on every way out, so later tests find a normal log
    // path and no ERRLOG setting.
    const auto restore = qScopeGuard([&] {
        QFile::remove(log);
        Cli->RemoveIni();
    });
    const QString told = QStringLiteral("Unable to write to %1").arg(log);
    TCliRun r = Cli->Run(Args(sim, {"identify"}), 20000);
    QVERIFY(!r.Crashed);
    QCOMPARE(r.Rc, 0);
    // Exactly once, even though the run would log several times.
    QCOMPARE(r.Err.count(told), 1);
    // The system's reason follows on the next line.
    QVERIFY2(r.Err.contains(told + QStringLiteral("\nNot a regular file")), qPrintable(r.Err));

    r = Cli->Run(
        {QStringLiteral("identify"), QStringLiteral("--port"), QStringLiteral("/nonexistent")},
        20000);
    QCOMPARE(r.Rc, 3);
    QVERIFY2(r.Err.contains(QStringLiteral("cannot open port /nonexistent")), qPrintable(r.Err));
    // The unopenable port is still reported, and the log warning still appears once, on a run that
    // fails.
    QCOMPARE(r.Err.count(told), 1);
}

void TstSldctlRead::portCannotBeOpened_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("hint");
    // The same hint is shared by both rows where no file exists at the given path.
    const QString absent = "the instrument is not plugged in, or the port name is wrong";
    QTest::newRow("missing") << "/nonexistent/ttyS9"
                             << "No such file or directory" << absent;
    QTest::newRow("missing under /dev") << "ttyNOSUCH"
                                        << "No such file or directory" << absent;
    // REGULAR is not a path. The test replaces it with a regular file, which opens but is not a
    // terminal.
    QTest::newRow("not a terminal") << "REGULAR"
                                    << "Inappropriate ioctl for device"
                                    << "this is no serial port";
}

void TstSldctlRead::portCannotBeOpened()
{
    QFETCH(QString, port);
    QFETCH(QString, reason);
    QFETCH(QString, hint);
    const QString regular = Cli->Path(QStringLiteral("regular"));
    {
        // The file is written with "keep" and closed when the block ends, so the check after the
        // run reads what is on disk.
        QFile f(regular);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("keep");
    }
    if (port == u"REGULAR")
        port = regular;
    const TCliRun r = Cli->Run({QStringLiteral("status"), QStringLiteral("--port"), port});
    // Exit 3 for every reason the port cannot be opened.
    QCOMPARE(r.Rc, 3);
    // The reason, then the hint that fits it, and nothing else.
    QCOMPARE(r.Err, QStringLiteral("sldctl: cannot open port %1: %2\nsldctl: hint: %3\n")
                        .arg(port, reason, hint));
    QVERIFY(r.Out.isEmpty());
    QFile f(regular);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The file still holds "keep": trying it as a port neither emptied it nor wrote to it.
    QCOMPARE(f.readAll(), QByteArray("keep"));
}

// Another process holds the port (as the program does while it runs): exit 3, the system's
// reason and the hint; once it lets go, sldctl gets the port.
void TstSldctlRead::portBusy()
{
    TSimProcess sim({"--type", "KTX-D", "--settle", "0"});
    {
        // holder keeps the port open only inside this block. The successful run after the block
        // shows the port is usable again once holder is gone.
        TSerialPort holder;
        QVERIFY(holder.Open(sim.PtyPath()));
        const TCliRun r = Cli->Run(Args(sim, {"status"}));
        QCOMPARE(r.Rc, 3);
        QCOMPARE(r.Err,
                 QStringLiteral("sldctl: cannot open port %1: Device or resource busy\n"
                                "sldctl: hint: another program holds the port: the Tervalonique "
                                "program or another sldctl\n")
                     .arg(sim.PtyPath()));
    }
    QCOMPARE(Cli->Run(Args(sim, {"status"})).Rc, 0);
}

// A terminal the user may not open: the dialout hint. Permissions do not stop root, so as root
// sldctl runs as nobody.
void TstSldctlRead::portPermissionDenied()
{
    // A fresh pseudo-terminal whose slave has mode 0, so no user but root may open it.
    int master = -1, slave = -1;
    QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const QString port = QString::fromLocal8Bit(::ttyname(slave));
    QCOMPARE(::chmod(::ttyname(slave), 0), 0);
    QStringList program{Cli->Exe};
    // Root ignores mode bits, so as root sldctl is run through setpriv with user and group 65534
    // and no supplementary groups.
    if (::geteuid() == 0) {
        const QStringList asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // First tries setpriv with true; if that fails, both descriptors are closed and the test
        // is skipped.
        if (QProcess::execute(asNobody[0], asNobody.mid(1) << "true") != 0) {
            ::close(slave);
            ::close(master);
            QSKIP("cannot run a program as nobody here");
        }
        program = asNobody + program;
        // Gives the fixture's directory the same permission bits as the executable, so the program
        // can be reached when run under user 65534.
        QVERIFY(QFile::setPermissions(Cli->Path(QString()), QFile::permissions(Cli->Exe)));
    }
    QProcess p;
    Cli->Prepare(p, {"status", "--port", port});
    p.setProgram(program.first());
    // Prepare set sldctl and its arguments. Here the program becomes the first element of the list
    // and the rest goes before those arguments, so under root sldctl's path becomes an argument to
    // setpriv. Otherwise the list holds sldctl alone and nothing changes.
    p.setArguments(program.mid(1) + p.arguments());
    p.start();
    QVERIFY(p.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    ::close(slave);
    ::close(master);
    QCOMPARE(p.exitCode(), 3);
    QCOMPARE(err, QStringLiteral("sldctl: cannot open port %1: Permission denied\n"
                                 "sldctl: hint: your user may not use the port: add it to the "
                                 "dialout group and log in again\n")
                      .arg(port));
}

void TstSldctlRead::unsupportedDevice()
{
    // A type string that sldctl does not accept: exit 1 with the unsupported-device messages.
    TSimProcess sim({"--type", "KTX-X"});
    const TCliRun r = Cli->Run(Args(sim, {"identify"}));
    QCOMPARE(r.Rc, 1);
    QVERIFY2(r.Err.contains(QStringLiteral("sldctl: Unsupported device.")) &&
                 r.Err.contains(QStringLiteral("is not supported")),
             qPrintable(r.Err));
}

void TstSldctlRead::noDevice()
{
    // A simulator that never answers. The port opens, but identification fails with exit 1.
    TSimProcess sim({"--fault", "noreply"});
    const TCliRun r = Cli->Run(Args(sim, {"status"}));
    QCOMPARE(r.Rc, 1);
    QVERIFY2(r.Err.contains(QStringLiteral("No valid device in ")), qPrintable(r.Err));
    QVERIFY2(r.Err.contains(QStringLiteral("no instrument answered on ") + sim.PtyPath()),
             qPrintable(r.Err));
    QVERIFY2(!r.Err.contains(QStringLiteral("hint:")), qPrintable(r.Err)); // the port opened
    QVERIFY(r.Out.isEmpty());
}

void TstSldctlRead::interruptedProbe_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl+C") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

// A signal while the probe waits on a port where nothing answers ends sldctl at once (the probe
// and the mode query alone would wait about 2 s more), with the port released.
void TstSldctlRead::interruptedProbe()
{
    // Both rows expect the same outcome for SIGINT and SIGTERM.
    QFETCH(int, signal);
    TSimProcess sim({"--fault", "noreply"});
    QProcess p;
    Cli->Prepare(p, Args(sim, {"status"}));
    p.start();
    // The signal is sent only after the simulator has received "I", so it arrives while sldctl
    // waits for the reply to identification.
    QTRY_VERIFY_WITH_TIMEOUT(sim.Received().contains(QStringLiteral("I")), 20000);
    QElapsedTimer t;
    t.start();
    QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    QVERIFY(p.waitForFinished(20000));
    const qint64 ms = t.elapsed();
    // NormalExit with code 1: sldctl handled the signal itself and chose its status, rather than
    // being killed by it.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("interrupted while opening ") + sim.PtyPath()),
             qPrintable(err));
    // Under a second from the signal to the exit, against the wait the probe would otherwise still
    // take.
    QVERIFY2(ms < 1000, qPrintable(QStringLiteral("ended %1 ms after the signal").arg(ms)));
    // Released: the port opens again at once.
    const TCliRun again = Cli->Run(Args(sim, {"status"}));
    QCOMPARE(again.Rc, 1);
    QVERIFY2(again.Err.contains(QStringLiteral("no instrument answered")), qPrintable(again.Err));
}

// The program's emulation names open no port and answer with the model's zeros.
void TstSldctlRead::emulation()
{
    // No simulator runs here: the emulated port name answers identify by itself and reports three
    // channels.
    const TCliRun r = Cli->Run({"identify", "--json", "--port", "Tobrenka3"});
    QCOMPARE(r.Rc, 0);
    QCOMPARE(JsonObject(r.Out).value("channels").toInt(), 3);
}

// The audit log read back: a table for people, the records as kept for scripts, from a time on.
// It needs no port and no instrument.
void TstSldctlRead::auditLog()
{
    const QString path = Cli->Path(QStringLiteral("audit.jsonl"));
    QFile::remove(path);
    // With the file removed, log still exits 0 and says on stderr that there are no records.
    const TCliRun none = Cli->Run({QStringLiteral("log")});
    QCOMPARE(none.Rc, 0);
    QVERIFY2(none.Err.contains(QStringLiteral("no records in ")), qPrintable(none.Err));

    const TAuditLog log(path);
    // Each record starts from Here for the front end. The lambda then overrides the time, the
    // operation, the arguments and the outcome. Only the tango front end gets a client host and
    // process id, which the table shows after "for".
    const auto add = [&](const char *time, const char *frontEnd, const char *operation,
                         const QJsonObject &args, const char *result, const char *reason) {
        TAuditRecord r = TAuditRecord::Here(QLatin1String(frontEnd));
        r.Time = QDateTime::fromString(QLatin1String(time), Qt::ISODate);
        r.Operation = QLatin1String(operation);
        r.Arguments = args;
        r.Result = QLatin1String(result);
        r.Reason = QLatin1String(reason);
        if (r.FrontEnd == QStringLiteral("tango")) {
            r.ClientHost = QStringLiteral("lab-pc-7");
            r.ClientPid = 4242;
        }
        QVERIFY(log.Append(r));
    };
    // The access code goes in through MaskedCode and the raw line through MaskedLine. The checks
    // below require that neither "ab12" nor the unmasked line shows in the output.
    add("2026-12-12T10:00:00", "window", "mode",
        {{"mode", "service"}, {"code", MaskedCode("ab12")}}, "done", "");
    add("2026-12-13T09:00:00", "tango", "sld_on", {{"channel", 1}}, "refused", "InterlockOpen");
    add("2026-12-13T10:00:00", "sldctl", "raw_line", {{"line", MaskedLine("MSab12")}}, "done", "");

    const TCliRun all = Cli->Run({QStringLiteral("log")});
    QCOMPARE(all.Rc, 0);
    const QStringList lines = all.Out.split(u'\n', Qt::SkipEmptyParts);
    // Four lines: the header and one per record, in the order they were appended.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith(QStringLiteral("TIME")));
    QVERIFY2(lines[1].contains(QStringLiteral("code=**** mode=service")), qPrintable(lines[1]));
    QVERIFY2(lines[2].contains(QStringLiteral("refused (InterlockOpen)")), qPrintable(lines[2]));
    QVERIFY2(lines[2].contains(QStringLiteral(" for lab-pc-7:4242")), qPrintable(lines[2]));
    QVERIFY2(lines[3].contains(QStringLiteral("line=MS****")), qPrintable(lines[3]));
    QVERIFY(!all.Out.contains(QStringLiteral("ab12")));

    const TCliRun since =
        Cli->Run({QStringLiteral("log"), QStringLiteral("--since"), QStringLiteral("2026-12-13")});
    QCOMPARE(since.Rc, 0);
    // A --since with a date only keeps the two records of that day: two lines plus the header give
    // three line ends.
    QCOMPARE(since.Out.count(u'\n'), 3);
    QVERIFY(!since.Out.contains(QStringLiteral("service")));

    const TCliRun json = Cli->Run({QStringLiteral("log"), QStringLiteral("--json"),
                                   QStringLiteral("--since"), QStringLiteral("2026-12-13T09:30")});
    QCOMPARE(json.Rc, 0);
    // A --since with a time between the second and third records keeps only the last one. In
    // --json mode it comes out as the stored record, one line that TAuditRecord::Parse reads back.
    QCOMPARE(json.Out.count(u'\n'), 1);
    const std::optional<TAuditRecord> r = TAuditRecord::Parse(json.Out.toUtf8());
    QVERIFY(r);
    QCOMPARE(r->FrontEnd, QStringLiteral("sldctl"));
    QCOMPARE(r->Arguments.value(QStringLiteral("line")).toString(), QStringLiteral("MS****"));
    QFile::remove(path);
}

// QTEST_GUILESS_MAIN runs all the slots under a QCoreApplication. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TstSldctlRead)
#include "tst_sldctl_read.moc"
