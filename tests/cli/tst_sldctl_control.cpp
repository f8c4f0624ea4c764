// sldctl's commands that change the instrument, against sldsim: control mode taken and handed
// back, SLDs with the power-on delay and the instrument's refusals, switches, send, and clean
// ends on SIGINT and SIGTERM.

#include "core/AuditLog.h"
#include "tests/cli/CliKit.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>

namespace
{

// Appends --port and the simulator's pseudo-terminal path to the given sldctl arguments, so each
// run talks to that one simulator. The list is taken by value, so the caller's list is left as it
// was.
QStringList Args(const TSimProcess &sim, QStringList args)
{
    return args << QStringLiteral("--port") << sim.PtyPath();
}

// Packs the SLD-on bit (0x20 in each channel state byte) into a mask with channel 1 in bit 0. For
// example, state bytes whose second entry alone has 0x20 set give 0b10. It is compared with the
// slds column of sld_data and with literal masks elsewhere.
int SldsOn(const TSimState &st)
{
    int mask = 0;
    // Channels are counted from 1 because SldOn takes a channel number and subtracts one. An empty
    // Channels list, as when the state summary did not match, gives mask 0.
    for (int c = 1; c <= st.Channels.size(); ++c)
        if (st.SldOn(c))
            mask |= 1 << (c - 1);
    return mask;
}

} // namespace

// Runs the copied sldctl as a separate process against a fresh TSimProcess in each test function.
// It checks the exit status, stdout, stderr, the lines the simulator received, and the simulator's
// mode, switches and channel states afterwards.
class TstSldctlControl : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void remoteAndLocal_data();
    void remoteAndLocal();
    void sld_data();
    void sld();
    void delayCountsDownAndCancels();
    void switches_data();
    void switches();
    void fourChannels();
    void send_data();
    void send();
    void watchEndsOnSignal_data();
    void watchEndsOnSignal();
    void selfTestStopped_data();
    void selfTestStopped();
    void selfTestProgressOnTerminal();
    void auditedChanges_data();
    void auditedChanges();

private:
    // One fixture serves the whole test case. It is created in initTestCase and not deleted here,
    // so the copied executable and its folder stay in place for every test function and row.
    TCliFixture *Cli = nullptr;
};

void TstSldctlControl::initTestCase()
{
    Cli = new TCliFixture;
    // If the copy failed, the test case stops here, since every later run needs the executable in
    // the fixture folder.
    QVERIFY(Cli->Ready);
}

void TstSldctlControl::init()
{
    // Runs before each test function and each data row. Removing the settings file and error log
    // keeps one row's settings or log from leaking into the next; each row that needs settings
    // writes them again.
    Cli->RemoveIni();
    QFile::remove(Cli->Path(QStringLiteral("sldctl.err")));
}

void TstSldctlControl::remoteAndLocal_data()
{
    // Columns: simulator options, sldctl arguments, expected exit status, exact stdout, and a part
    // of stderr (empty meaning stderr must be empty). Then come the exact list of lines the
    // simulator received and its mode letter afterwards.
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QChar>("mode");
    QTest::newRow("remote: MU") << QStringList{"--type", "KTX-Q"} << QStringList{"remote"} << 0
                                << "Control: remote\n"
                                << "" << QStringList{"I", "M?", "MU"} << QChar(u'U');
    // Only the instrument type changes here, and it makes sldctl send MC instead of MU. The
    // simulator still reports mode U afterwards.
    QTest::newRow("remote: MC for a type whose fourth letter is D")
        << QStringList{"--type", "SLDD"} << QStringList{"remote", "--json"} << 0
        << "{\"control\":\"remote\"}\n"
        << "" << QStringList{"I", "M?", "MC"} << QChar(u'U');
    // The simulator starts remote, so the reply to M? already shows remote control and sldctl
    // sends no mode command at all.
    QTest::newRow("remote when remote: nothing sent")
        << QStringList{"--remote"} << QStringList{"remote"} << 0 << "Control: remote\n"
        << "" << QStringList{"I", "M?"} << QChar(u'U');
    QTest::newRow("local") << QStringList{"--remote"} << QStringList{"local"} << 0
                           << "Control: local\n"
                           << "" << QStringList{"I", "M?", "ML"} << QChar(u'L');
    // In error mode ML is still sent, but the instrument stays in mode E. sldctl then reports
    // control as error on stdout, gives the reason on stderr and exits 1.
    QTest::newRow("local refused in error mode")
        << QStringList{"--fault", "errormode"} << QStringList{"local", "--json"} << 1
        << "{\"control\":\"error\"}\n"
        << "the instrument stays under computer control (error mode)"
        << QStringList{"I", "M?", "ML"} << QChar(u'E');
}

void TstSldctlControl::remoteAndLocal()
{
    QFETCH(QStringList, sim);
    QFETCH(QStringList, args);
    QFETCH(int, rc);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QStringList, sent);
    QFETCH(QChar, mode);
    // ERRLOG=1 is written again because init removed the previous row's settings.
    Cli->WriteIni("[SERVICE]\nERRLOG=1\n");
    TSimProcess s(sim);
    const TCliRun r = Cli->Run(Args(s, args));
    QCOMPARE(r.Rc, rc);
    QCOMPARE(r.Out, out);
    // The failure message is the actual stderr, so a mismatch shows what sldctl wrote.
    QVERIFY2(err.isEmpty() ? r.Err.isEmpty() : r.Err.contains(err), qPrintable(r.Err));
    // Received() is compared as a whole list, so the order of the identify, mode query and mode
    // commands is checked exactly.
    QCOMPARE(s.Received(), sent);
    QCOMPARE(ReadSimState(s).Mode, mode);
}

void TstSldctlControl::sld_data()
{
    QTest::addColumn<QStringList>("sim");
    // Commands in before run without the row's settings, because init removed the settings file
    // and the row's ini is written only after them.
    QTest::addColumn<QStringList>("before"); // run first, when given
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<int>("slds"); // channels on afterwards, a bit each
    QTest::addColumn<QChar>("mode");
    QTest::addColumn<QStringList>("sent"); // empty: not checked
    // minMs is the least time the main run must take, showing that the power-on delay was waited
    // out.
    QTest::addColumn<int>("minMs");

    // --settle 0 lets the simulated TEC count as settled at once. Only the "TEC not settled" row
    // gives a long settle time instead.
    const QStringList two = {"--type", "KTX-D", "--settle", "0"};
    const QStringList four = {"--type", "KTX-Q", "--settle", "0"};
    // 600000 ms is far above Run's 60000 ms timeout. A row using this delay passes only if sldctl
    // skips or overrides it, since a run that waited would be killed and fail its checks.
    const QByteArray longDelay = "[SETTINGS]\nPOWERONDELAY=600000\n";
    // The settings use a lower-case section, a mixed-case key and spaces around the equals sign,
    // so this row also checks how sldctl reads them. The 400 ms delay is the row's minMs, and UC?
    // is asked before control, after it and again after switching.
    QTest::newRow("on after the delay of the settings, handed back")
        << two << QStringList{} << QByteArray("[settings]\nPowerOnDelay = 400\n")
        << QStringList{"sld", "1", "on"} << 0 << "SLD1 on\n"
        << "" << 0b01 << QChar(u'L')
        << QStringList{"I", "M?", "UC?", "MU", "UC?", "UC1", "UC?", "ML"} << 400;
    QTest::newRow("--delay wins over the settings")
        << four << QStringList{} << longDelay << QStringList{"sld", "2", "on", "--delay", "0"} << 0
        << "SLD2 on\n"
        << "" << 0b0010 << QChar(u'L')
        << QStringList{"I", "M?", "UC?", "MU", "UC?", "UC2", "UC?", "ML"} << 0;
    // SLD1 is already on from before, so the long delay must not apply. The row's exit status 0
    // within Run's timeout shows no wait happened.
    QTest::newRow("no delay while an SLD is on")
        << two << QStringList{"sld", "1", "on", "--delay", "0"} << longDelay
        << QStringList{"sld", "2", "on"} << 0 << "SLD2 on\n"
        << "" << 0b11 << QChar(u'L') << QStringList{} << 0;
    QTest::newRow("all on, JSON")
        << four << QStringList{} << QByteArray()
        << QStringList{"sld", "all", "on", "--delay", "0", "--json"} << 0
        << "{\"channels\":[{\"channel\":1,\"sld_on\":true},{\"channel\":2,\"sld_on\":true},"
           "{\"channel\":3,\"sld_on\":true},{\"channel\":4,\"sld_on\":true}],"
           "\"interlock_open\":false}\n"
        << "" << 0b1111 << QChar(u'L')
        << QStringList{"I", "M?", "UC?", "MU", "UC?", "UC9", "UC?", "ML"} << 0;
    // With SLD2 already on, all-on is done as UC1, UC3 and UC4 one by one instead of UC9, and the
    // long delay is skipped.
    QTest::newRow("all on while one is on: the others one by one")
        << four << QStringList{"sld", "2", "on", "--delay", "0"} << longDelay
        << QStringList{"sld", "all", "on"} << 0 << "SLD1 on\nSLD2 on\nSLD3 on\nSLD4 on\n"
        << "" << 0b1111 << QChar(u'L')
        << QStringList{"I", "M?", "UC?", "MU", "UC?", "UC1", "UC3", "UC4", "UC?", "ML"} << 0;
    QTest::newRow("off") << two << QStringList{"sld", "all", "on", "--delay", "0"} << QByteArray()
                         << QStringList{"sld", "1", "off"} << 0 << "SLD1 off\n"
                         << "" << 0b10 << QChar(u'L') << QStringList{} << 0;
    QTest::newRow("all off") << four << QStringList{"sld", "all", "on", "--delay", "0"}
                             << QByteArray() << QStringList{"sld", "all", "off"} << 0
                             << "SLD1 off\nSLD2 off\nSLD3 off\nSLD4 off\n"
                             << "" << 0 << QChar(u'L')
                             << QStringList{"I", "M?", "UC?", "MU", "UC?", "UC9", "UC?", "ML"} << 0;
    // The first UC? already shows SLD1 on, so nothing follows it: no control is taken and the mode
    // stays L.
    QTest::newRow("already on: control not taken")
        << two << QStringList{"sld", "1", "on", "--delay", "0"} << QByteArray()
        << QStringList{"sld", "1", "on"} << 0 << "SLD1 on\n"
        << "" << 0b01 << QChar(u'L') << QStringList{"I", "M?", "UC?"} << 0;
    // A refusal gives exit status 1, the channel's actual state on stdout and the reason on
    // stderr. sent is empty, so the command list is not checked.
    QTest::newRow("refused: interlock open")
        << QStringList{"--type", "KTX-D", "--settle", "0", "--fault", "interlock"} << QStringList{}
        << QByteArray() << QStringList{"sld", "1", "on", "--delay", "0"} << 1 << "SLD1 off\n"
        << "SLD1 stays off: the interlock is open (output disabled)" << 0 << QChar(u'L')
        << QStringList{} << 0;
    // "UC9" goes out as for any all-on; the instrument keeps every SLD off and says why.
    QTest::newRow("refused: interlock open, all SLDs")
        << QStringList{"--type", "KTX-D", "--settle", "0", "--fault", "interlock"} << QStringList{}
        << QByteArray() << QStringList{"sld", "all", "on", "--delay", "0"} << 1
        << "SLD1 off\nSLD2 off\n"
        << "SLD1 stays off: the interlock is open (output disabled)\nsldctl: SLD2 stays off: the "
           "interlock is open (output disabled)"
        << 0 << QChar(u'L') << QStringList{"I", "M?", "UC?", "MU", "UC?", "UC9", "UC?", "ML"} << 0;
    // --switches 02 starts the simulator with only the second switch bit set, so channel 1's
    // enable switch is off.
    QTest::newRow("refused: channel disabled")
        << QStringList{"--type", "KTX-D", "--settle", "0", "--switches", "02"} << QStringList{}
        << QByteArray() << QStringList{"sld", "1", "on", "--delay", "0"} << 1 << "SLD1 off\n"
        << "SLD1 stays off: channel 1 is disabled (switch SLD1 ENABLE is off)" << 0 << QChar(u'L')
        << QStringList{} << 0;
    // A settle time of 3600 keeps the TEC unsettled for the whole run. Only SLD2's message is
    // expected because stderr is matched by contains, and it holds both channels' refusals.
    QTest::newRow("refused: TEC not settled")
        << QStringList{"--type", "KTX-D", "--settle", "3600"} << QStringList{} << QByteArray()
        << QStringList{"sld", "all", "on", "--delay", "0"} << 1 << "SLD1 off\nSLD2 off\n"
        << "SLD2 stays off: the TEC has not settled (temperature not good)" << 0 << QChar(u'L')
        << QStringList{} << 0;
    // --stay-remote leaves out the final ML, so the simulator ends in mode U.
    QTest::newRow("--stay-remote")
        << two << QStringList{} << QByteArray()
        << QStringList{"sld", "1", "on", "--delay", "0", "--stay-remote"} << 0 << "SLD1 on\n"
        << "" << 0b01 << QChar(u'U') << QStringList{"I", "M?", "UC?", "MU", "UC?", "UC1", "UC?"}
        << 0;
    // Found in mode U, sldctl sends no MU and no ML, handing the instrument back as found. That is
    // why UC? appears twice in a row.
    QTest::newRow("found remote, left remote")
        << QStringList{"--type", "KTX-D", "--settle", "0", "--remote"} << QStringList{}
        << QByteArray() << QStringList{"sld", "1", "on", "--delay", "0"} << 0 << "SLD1 on\n"
        << "" << 0b01 << QChar(u'U') << QStringList{"I", "M?", "UC?", "UC?", "UC1", "UC?"} << 0;
}

void TstSldctlControl::sld()
{
    QFETCH(QStringList, sim);
    QFETCH(QStringList, before);
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, args);
    QFETCH(int, rc);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(int, slds);
    QFETCH(QChar, mode);
    QFETCH(QStringList, sent);
    QFETCH(int, minMs);
    TSimProcess s(sim);
    if (!before.isEmpty()) {
        QCOMPARE(Cli->Run(Args(s, before)).Rc, 0);
        // Clearing the simulator's record makes sent hold only the main run's lines. The before
        // run must itself end with exit status 0.
        QVERIFY(s.Command("received clear").startsWith("ok"));
    }
    // The row's settings are followed by a SERVICE section with ERRLOG=1. A row with an empty ini
    // gets only that section.
    Cli->WriteIni(ini + "\n[SERVICE]\nERRLOG=1\n");
    // Removes the error log the before run may have left, so only the main run's log remains.
    QFile::remove(Cli->Path(QStringLiteral("sldctl.err")));
    QElapsedTimer t;
    t.start();
    const TCliRun r = Cli->Run(Args(s, args));
    // minMs is only a lower bound. The elapsed time also includes process start and serial
    // traffic.
    QVERIFY(t.elapsed() >= minMs);
    QCOMPARE(r.Rc, rc);
    QCOMPARE(r.Out, out);
    QVERIFY2(err.isEmpty() ? r.Err.isEmpty() : r.Err.contains(err), qPrintable(r.Err));
    const TSimState st = ReadSimState(s);
    QCOMPARE(SldsOn(st), slds);
    QCOMPARE(st.Mode, mode);
    if (!sent.isEmpty())
        QCOMPARE(s.Received(), sent);
}

// On a terminal the delay counts down; Ctrl+C during it switches nothing and hands back.
void TstSldctlControl::delayCountsDownAndCancels()
{
    // The simulator starts local with a two-channel type. The settings' 600000 ms delay keeps
    // sldctl waiting long enough to be interrupted during the countdown.
    TSimProcess s({"--type", "KTX-D", "--settle", "0"});
    Cli->WriteIni("[SETTINGS]\nPOWERONDELAY=600000\n");
    TTerminal term;
    QProcess p;
    // Uses Prepare with a QProcess of its own instead of Run, because the test must signal the
    // process while it is still waiting.
    Cli->Prepare(p, Args(s, {"sld", "1", "on"}));
    // Only stderr goes to the pseudo-terminal slave, so sldctl sees a terminal there and draws the
    // countdown. stdout stays a pipe.
    p.setStandardErrorFile(term.SlavePath);
    p.start();
    // Read returns everything written so far, so the countdown text is found even if it appeared
    // between polls.
    QTRY_VERIFY_WITH_TIMEOUT(term.Read().contains("SLD1 on in 59"), 20000);
    QCOMPARE(ReadSimState(s).Mode, QChar(u'U')); // control taken for the wait
    // SIGINT stands in for Ctrl+C; ::kill returning 0 means the signal was sent.
    QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // An interrupted wait is a normal exit with status 1, not a death by signal.
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(term.Read().contains("interrupted: nothing was switched"), term.Read().constData());
    const TSimState st = ReadSimState(s);
    QVERIFY(!st.AnySldOn());
    // After the interrupt no SLD is on and the mode is back to L, as the simulator was found.
    QCOMPARE(st.Mode, QChar(u'L'));
}

void TstSldctlControl::switches_data()
{
    // before is run and its lines cleared, as in sld. out is a part of stdout. switches and stored
    // are the simulator's current and stored switch bytes afterwards.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("out"); // a part of it
    QTest::addColumn<QString>("err");
    QTest::addColumn<int>("switches");
    QTest::addColumn<int>("stored");
    QTest::addColumn<QChar>("mode");
    QTest::addColumn<QStringList>("sent"); // empty: not checked
    // The simulator starts with switches 0x03, as the "already so" row shows. Turning SLD2 ENABLE
    // off clears bit 1, leaving 0x01, while the stored byte stays 0x03. US? is asked before
    // control is taken, then US2 changes the switch.
    QTest::newRow("by name, any case")
        << QStringList{} << QStringList{"switch", "sld2 Enable", "off"} << 0
        << "SLD2 ENABLE          off\n"
        << "" << 0x01 << 0x03 << QChar(u'L')
        << QStringList{"I", "M?", "UC?", "US?", "MU", "US2", "ML"};
    // A name may span several arguments. Turning it on adds 0x40 to 0x03, giving 0x43.
    QTest::newRow("name in several words")
        << QStringList{} << QStringList{"switch", "external", "modulation", "on"} << 0
        << "EXTERNAL MODULATION  on\n"
        << "" << 0x43 << 0x03 << QChar(u'L') << QStringList{};
    // Switch 5 is INTERLOCK, and turning it on adds 0x10: 0x03 becomes 0x13.
    QTest::newRow("by number") << QStringList{} << QStringList{"switch", "5", "on"} << 0
                               << "INTERLOCK            on\n"
                               << "" << 0x13 << 0x03 << QChar(u'L') << QStringList{};
    // Switch 1 is already on, so only queries go out: no control is taken and no US command is
    // sent.
    QTest::newRow("already so: nothing toggled")
        << QStringList{} << QStringList{"switch", "1", "on"} << 0 << "SLD1 ENABLE          on\n"
        << "" << 0x03 << 0x03 << QChar(u'L') << QStringList{"I", "M?", "UC?", "US?"};
    // The JSON object lists the switches by name, in alphabetical order.
    QTest::newRow("JSON") << QStringList{} << QStringList{"switch", "INTERLOCK", "on", "--json"}
                          << 0
                          << "{\"switches\":{\"EXTERNAL MODULATION\":false,\"INTERLOCK\":true,"
                             "\"POWER MONITOR\":false,\"REMOTE CONTROL\":false,\"SLD1 ENABLE\":"
                             "true,\"SLD2 ENABLE\":true}}\n"
                          << "" << 0x13 << 0x03 << QChar(u'L') << QStringList{};
    // With SLD1 on from before, sldctl refuses after its first UC? without taking control. An
    // empty out matches any stdout, so stdout is not checked here.
    QTest::newRow("refused while an SLD is on")
        << QStringList{"sld", "1", "on", "--delay", "0"} << QStringList{"switch", "2", "off"} << 1
        << ""
        << "the switches cannot be changed while an SLD is on" << 0x03 << 0x03 << QChar(u'L')
        << QStringList{"I", "M?", "UC?"};
    // before turned switch 2 off, so USS stores 0x01 and both bytes read 0x01. The text output
    // starts with "Switches stored" and then lists the switches.
    QTest::newRow("store") << QStringList{"switch", "2", "off"} << QStringList{"switch", "store"}
                           << 0 << "Switches stored\nSLD1 ENABLE          on\n"
                           << "" << 0x01 << 0x01 << QChar(u'L')
                           << QStringList{"I", "M?", "UC?", "MU", "USS", "ML"};
    // before turned the interlock on, so the stored byte becomes 0x13. --stay-remote leaves the
    // simulator in mode U.
    QTest::newRow("store, JSON, staying remote")
        << QStringList{"switch", "5", "on"}
        << QStringList{"switch", "store", "--json", "--stay-remote"} << 0 << "\"stored\":true"
        << "" << 0x13 << 0x13 << QChar(u'U') << QStringList{};
}

void TstSldctlControl::switches()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, args);
    QFETCH(int, rc);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(int, switches);
    QFETCH(int, stored);
    QFETCH(QChar, mode);
    QFETCH(QStringList, sent);
    // Every row uses the same two-channel simulator type with the TEC settled at once.
    TSimProcess s({"--type", "KTX-D", "--settle", "0"});
    if (!before.isEmpty()) {
        QCOMPARE(Cli->Run(Args(s, before)).Rc, 0);
        QVERIFY(s.Command("received clear").startsWith("ok"));
    }
    Cli->WriteIni("[SERVICE]\nERRLOG=1\n");
    const TCliRun r = Cli->Run(Args(s, args));
    QCOMPARE(r.Rc, rc);
    // Unlike sld, stdout is checked only for containing out.
    QVERIFY2(r.Out.contains(out), qPrintable(r.Out));
    QVERIFY2(err.isEmpty() ? r.Err.isEmpty() : r.Err.contains(err), qPrintable(r.Err));
    const TSimState st = ReadSimState(s);
    QCOMPARE(st.Switches, switches);
    QCOMPARE(st.Stored, stored);
    QCOMPARE(st.Mode, mode);
    if (!sent.isEmpty())
        QCOMPARE(s.Received(), sent);
}

// The switch list and the channel-state reply of a four-channel instrument.
void TstSldctlControl::fourChannels()
{
    // One simulator serves all four runs, so each run starts from the state the previous one left.
    TSimProcess s({"--type", "KTX-Q", "--settle", "0"});
    // The name is matched regardless of case. A four-channel type lists eight switches, four of
    // them channel enables.
    TCliRun r = Cli->Run(Args(s, {"switch", "sld4 enable", "off", "--json"}));
    QCOMPARE(r.Rc, 0);
    QCOMPARE(r.Out, QStringLiteral("{\"switches\":{\"EXTERNAL MODULATION\":false,\"INTERLOCK\":"
                                   "false,\"POWER MONITOR\":false,\"REMOTE CONTROL\":false,"
                                   "\"SLD1 ENABLE\":true,\"SLD2 ENABLE\":true,\"SLD3 ENABLE\":"
                                   "true,\"SLD4 ENABLE\":false}}\n"));
    // On this type switch 3 is SLD3 ENABLE. With SLD4 already off from the previous run, the
    // switch byte becomes 0x03.
    r = Cli->Run(Args(s, {"switch", "3", "off"}));
    QCOMPARE(r.Rc, 0);
    QCOMPARE(r.Out, QStringLiteral("SLD1 ENABLE          on\n"
                                   "SLD2 ENABLE          on\n"
                                   "SLD3 ENABLE          off\n"
                                   "SLD4 ENABLE          off\n"
                                   "INTERLOCK            off\n"
                                   "REMOTE CONTROL       off\n"
                                   "EXTERNAL MODULATION  off\n"
                                   "POWER MONITOR        off\n"));
    QCOMPARE(ReadSimState(s).Switches, 0x03);
    r = Cli->Run(Args(s, {"send", "UC?"}));
    QCOMPARE(r.Rc, 0);
    // send prints the instrument's reply line unchanged.
    QCOMPARE(r.Out, QStringLiteral("UC117071000\n"));
    // Channels 3 and 4 are disabled, so all-on turns on only 1 and 2. It exits 1 and gives one
    // reason per refused channel.
    r = Cli->Run(Args(s, {"sld", "all", "on", "--delay", "0"}));
    QCOMPARE(r.Rc, 1);
    QCOMPARE(r.Out, QStringLiteral("SLD1 on\nSLD2 on\nSLD3 off\nSLD4 off\n"));
    QVERIFY2(r.Err.contains(QStringLiteral("SLD3 stays off: channel 3 is disabled")) &&
                 r.Err.contains(QStringLiteral("SLD4 stays off: channel 4 is disabled")),
             qPrintable(r.Err));
    // 0b0011 means channels 1 and 2 on, and 3 and 4 off.
    QCOMPARE(SldsOn(ReadSimState(s)), 0b0011);
}

void TstSldctlControl::send_data()
{
    // Columns: sldctl arguments, exact stdout, the exact lines received, the simulator's mode
    // afterwards and the expected exit status.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QChar>("mode");
    QTest::addColumn<int>("rc");
    // send takes control before the command even for a query, and asks no UC? first, unlike sld.
    QTest::newRow("a query under control taken and handed back")
        << QStringList{"send", "UC?"} << "UC11707\n"
        << QStringList{"I", "M?", "MU", "UC?", "ML"} << QChar(u'L') << 0;
    QTest::newRow("JSON") << QStringList{"send", "UT", "--json"}
                          << "{\"command\":\"UT\",\"reply\":\"UT19000\"}\n"
                          << QStringList{"I", "M?", "MU", "UT", "ML"} << QChar(u'L') << 0;
    // When the command sent is itself a mode command, the instrument is left in that mode and no
    // ML follows.
    QTest::newRow("a mode command keeps its mode")
        << QStringList{"send", "MU"} << "MU\n"
        << QStringList{"I", "M?", "MU"} << QChar(u'U') << 0;
    // A reply beginning with "!" is a refusal: shown, and exit status 1.
    QTest::newRow("unknown to the instrument")
        << QStringList{"send", "XYZ"} << "!Unknown command\n"
        << QStringList{"I", "M?", "MU", "XYZ", "ML"} << QChar(u'L') << 1;
    QTest::newRow("unknown to the instrument, JSON")
        << QStringList{"send", "XYZ", "--json"}
        << "{\"command\":\"XYZ\",\"reply\":\"!Unknown command\"}\n"
        << QStringList{"I", "M?", "MU", "XYZ", "ML"} << QChar(u'L') << 1;
    // A command whose reply has a shape of its own, refused in its place.
    QTest::newRow("a bad argument")
        << QStringList{"send", "UJ14GGGG"} << "!Bad argument\n"
        << QStringList{"I", "M?", "MU", "UJ14GGGG", "ML"} << QChar(u'L') << 1;
    // The refusal appears the same way in the JSON reply field, with exit status 1.
    QTest::newRow("a bad argument, JSON")
        << QStringList{"send", "UJ14GGGG", "--json"}
        << "{\"command\":\"UJ14GGGG\",\"reply\":\"!Bad argument\"}\n"
        << QStringList{"I", "M?", "MU", "UJ14GGGG", "ML"} << QChar(u'L') << 1;
    // The code comes from the settings file and is masked wherever it shows.
    QTest::newRow("service mode with the access code")
        << QStringList{"send", "MS", "--json"} << "{\"command\":\"MS****\",\"reply\":\"MS\"}\n"
        << QStringList{"I", "M?", "MS****"} << QChar(u'S') << 0;
}

void TstSldctlControl::send()
{
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    QFETCH(QStringList, sent);
    QFETCH(QChar, mode);
    QFETCH(int, rc);
    // The simulator and the settings hold the same access code. The checks below make sure it
    // never appears in stderr or the error log.
    TSimProcess s({"--type", "KTX-D", "--settle", "0", "--access-code", "7d3k"});
    Cli->WriteIni("[SERVICE]\nERRLOG=1\nACCESSCODE=7d3k\n");
    const TCliRun r = Cli->Run(Args(s, args));
    QCOMPARE(r.Rc, rc);
    QCOMPARE(r.Out, out);
    // stderr names the refused command exactly when the exit status is nonzero. args[1] is the
    // text given to send, so for MS with exit status 0 the message must be absent.
    QCOMPARE(r.Err.contains(QStringLiteral("the instrument refused \"%1\"").arg(args[1])), rc != 0);
    const QString log = Cli->ErrLog();
    QCOMPARE(s.Received(), sent);
    // ErrLog returns an empty string when no error log exists, which also passes this check.
    QVERIFY(!log.contains(QStringLiteral("7d3k")));
    QVERIFY(!r.Err.contains(QStringLiteral("7d3k")));
    QCOMPARE(ReadSimState(s).Mode, mode);
}

void TstSldctlControl::watchEndsOnSignal_data()
{
    // remote selects the simulator's starting mode; signal is the signal sent to the running
    // watch.
    QTest::addColumn<bool>("remote");
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM, found local") << false << int(SIGTERM);
    QTest::newRow("SIGTERM, found remote") << true << int(SIGTERM);
    QTest::newRow("SIGINT, found remote") << true << int(SIGINT);
}

// A signal ends watch between samples: exit 0, the mode as found, the port free again.
void TstSldctlControl::watchEndsOnSignal()
{
    QFETCH(bool, remote);
    QFETCH(int, signal);
    // --remote or --local sets the mode watch finds, which must be the mode left at the end.
    TSimProcess s({"--type", "KTX-D", "--settle", "0", remote ? "--remote" : "--local"});
    QProcess p;
    // A 0.1 s interval makes samples arrive quickly, so the wait below is short.
    Cli->Prepare(p, Args(s, {"watch", "--interval", "0.1"}));
    p.start();
    QByteArray out;
    // Collects stdout until it holds at least two lines, so watch is sampling before the signal
    // arrives. Each try drains the pipe into out.
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).count('\n') >= 2, 20000);
    QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    out += p.readAllStandardOutput();
    // The output ends on a complete line, so the signal did not cut a sample short.
    QVERIFY(out.endsWith('\n'));
    QCOMPARE(ReadSimState(s).Mode, remote ? QChar(u'U') : QChar(u'L'));
    // A fresh identify run succeeding shows the port could be opened again after watch ended.
    QCOMPARE(Cli->Run(Args(s, {"identify"})).Rc, 0);
}

void TstSldctlControl::selfTestStopped_data()
{
    // signal 0 means no signal: the simulator misses a reply instead. settling picks the step to
    // stop in, and json picks the output form.
    QTest::addColumn<int>("signal"); // 0: the instrument misses a reply instead
    QTest::addColumn<bool>("settling");
    QTest::addColumn<bool>("json");
    QTest::newRow("SIGTERM, settling check") << int(SIGTERM) << true << false;
    QTest::newRow("SIGINT, SLD 1 on") << int(SIGINT) << false << false;
    QTest::newRow("SIGTERM, SLD 1 on, json") << int(SIGTERM) << false << true;
    QTest::newRow("lost reply, settling check") << 0 << true << false;
    QTest::newRow("lost reply, SLD 1 on, json") << 0 << false << true;
}

// A signal or a lost reply in the middle of the self test: measuring stops, the instrument is put
// back as found, the output says so and the exit status is 1.
void TstSldctlControl::selfTestStopped()
{
    QFETCH(int, signal);
    QFETCH(bool, settling);
    QFETCH(bool, json);
    // Channel 1 off and 2 on at the start; the test switches 2 off and 1 on for its settling.
    TSimProcess s({"--type", "KTX-D", "--settle", "0", "--switches", "02"});
    QProcess p;
    // Settling rows pass the first timing set and the others the second. The rows rely on these
    // timings to be caught in the settling step or in the SLD1-alone step, as waited for below.
    QStringList args = {"selftest", "--selftest-timing",
                        settling ? "60000,120000,20" : "150,600,1500"};
    if (json)
        args << "--json";
    Cli->Prepare(p, Args(s, args));
    p.start();
    QByteArray err;
    // Waits on stderr for the step's progress message before interfering. The bytes read stay in
    // err for the later checks.
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += p.readAllStandardError())
            .contains(settling ? "settling the temperature of channel 1" : "SLD1 on alone"),
        30000);
    // In settling, channel 2 has been switched off and 1 on, so the switch byte reads 0x01.
    // Otherwise the test waits until SLD1 is actually on.
    if (settling)
        QTRY_COMPARE_WITH_TIMEOUT(ReadSimState(s).Switches, 0x01, 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(ReadSimState(s).SldOn(1), 10000);
    QString lost;
    if (signal) {
        QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    } else {
        // Silent until the next command has gone unanswered, then answering again long before
        // the driver gives that reply up. What the simulator left unanswered is asked, not what
        // it received: a line crossing as the fault was set still got its reply.
        QVERIFY(s.Command(QStringLiteral("fault noreply on")).startsWith(u"ok"));
        // The command expected to go unanswered depends on the step: UC? while settling, UT while
        // SLD1 is on.
        lost = settling ? QStringLiteral("UC?") : QStringLiteral("UT");
        // The reply to "unanswered" is tab-separated, and its first field is skipped. The wait
        // ends once lost is among the remaining fields.
        QTRY_VERIFY_WITH_TIMEOUT(
            s.Command(QStringLiteral("unanswered")).split(u'\t').mid(1).contains(lost), 10000);
        // Switching the fault off lets the restore steps that follow get their replies.
        QVERIFY(s.Command(QStringLiteral("fault noreply off")).startsWith(u"ok"));
    }
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QString summary =
        QStringLiteral("Self test stopped. SLDs off, channel switches and control mode restored.");
    // The reason line names either the interruption or the command whose reply was lost. The
    // summary line is the same in both cases.
    const QString first =
        signal ? QStringLiteral("Self test interrupted")
               : QStringLiteral("The instrument stopped answering at \"%1\".").arg(lost);
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    if (json) {
        const QJsonObject o = QJsonDocument::fromJson(out.toUtf8()).object();
        QStringList report;
        for (const QJsonValue &v : o.value("report").toArray())
            report << v.toString();
        // The report's last three entries must be an empty line, the reason and the summary.
        QCOMPARE(report.mid(report.size() - 3), QStringList({QString(), first, summary}));
        QCOMPARE(o.value("interrupted").toBool(), signal != 0);
        QCOMPARE(o.value("stopped").toBool(), true);
        if (signal)
            QVERIFY(o.value("lost_at").isNull());
        else
            QCOMPARE(o.value("lost_at").toString(), lost);
        // An empty not_restored array means every change the self test made was undone.
        QCOMPARE(o.value("not_restored").toArray(), QJsonArray());
    } else {
        // In text form stdout must end with the reason and the summary, each on its own line,
        // after a line break.
        QVERIFY2(out.endsWith(u'\n' + first + u'\n' + summary + u'\n'), qPrintable(out));
    }
    err += p.readAllStandardError();
    // Both messages are repeated on stderr, each prefixed with "sldctl: ".
    QVERIFY2(err.contains(signal ? "sldctl: interrupted\n"
                                 : "sldctl: the instrument stopped answering at \"" +
                                       lost.toLatin1() + "\"\n"),
             err.constData());
    QVERIFY2(err.contains("sldctl: " + summary.toLatin1() + '\n'), err.constData());
    const TSimState st = ReadSimState(s);
    QCOMPARE(st.Mode, QChar(u'L'));
    // The switches are back to 0x02 and the mode to L, as the simulator started.
    QCOMPARE(st.Switches, 0x02);
    QVERIFY(!st.AnySldOn());
}

void TstSldctlControl::selfTestProgressOnTerminal()
{
    // A single-channel run to the end, with stderr on a pseudo-terminal so the progress is drawn
    // in place.
    TSimProcess s({"--type", "KTX-S", "--settle", "0"});
    TTerminal term;
    QProcess p;
    Cli->Prepare(p, Args(s, {"selftest", "--selftest-timing", "150,600,20"}));
    p.setStandardErrorFile(term.SlavePath);
    p.start();
    // The test waits for the whole self test before reading. The exit status must be 0, since
    // nothing interferes.
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QByteArray shown = term.Read();
    QVERIFY2(shown.contains("settling the temperature of channel 1"), shown.constData());
    // The finished progress bar is drawn after a carriage return, overwriting the line instead of
    // adding one.
    QVERIFY2(shown.contains("\r[########################] 100%"), shown.constData());
    QVERIFY(shown.contains("done"));
    // Drawn over in place, not one line per step.
    QVERIFY2(shown.count('\n') <= 3, shown.constData());
}

void TstSldctlControl::auditedChanges_data()
{
    // records holds "operation result" for each audit record, in order; an empty list means no
    // record at all.
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("records"); // operation and result, in order
    const QStringList two = {"--type", "KTX-D", "--settle", "0"};
    QTest::newRow("an SLD on: control taken and handed back")
        << two << QStringList{"sld", "1", "on", "--delay", "0"}
        << QStringList{"remote done", "sld_on done", "local done"};
    // A refused SLD is still recorded, as failed, between taking and handing back control.
    QTest::newRow("an SLD that stays off")
        << (two + QStringList{"--fault", "interlock"})
        << QStringList{"sld", "1", "on", "--delay", "0"}
        << QStringList{"remote done", "sld_on failed", "local done"};
    // Found remote and kept remote, the only change is the switch, so there is no remote or local
    // record.
    QTest::newRow("a switch, kept remote")
        << (two + QStringList{"--remote"})
        << QStringList{"switch", "interlock", "off", "--stay-remote"} << QStringList{"switch done"};
    // send MS with the access code from the settings gives one raw_line record.
    QTest::newRow("the access code masked")
        << (two + QStringList{"--access-code", "ab12"}) << QStringList{"send", "MS"}
        << QStringList{"raw_line done"};
    // A status query changes nothing and writes no record.
    QTest::newRow("asking changes nothing") << two << QStringList{"status"} << QStringList{};
}

// Each change sldctl makes is in the audit log, as sldctl's, with its result.
void TstSldctlControl::auditedChanges()
{
    QFETCH(QStringList, sim);
    QFETCH(QStringList, args);
    QFETCH(QStringList, records);
    // The audit log is removed first, so only this run's records are read.
    const QString path = Cli->Path(QStringLiteral("audit.jsonl"));
    QFile::remove(path);
    // ACCESSCODE is needed for the MS row; no ERRLOG is set here.
    Cli->WriteIni("[SERVICE]\nACCESSCODE=ab12\n");
    TSimProcess s(sim);
    // The exit status is not checked, because the refused row exits nonzero by design.
    Cli->Run(Args(s, args));
    QStringList seen;
    const QList<TAuditRecord> read = TAuditLog(path).Read();
    for (const TAuditRecord &a : read) {
        QCOMPARE(a.FrontEnd, QStringLiteral("sldctl"));
        // A Pid other than the test's own shows that each record came from the sldctl process.
        QVERIFY(a.Pid != QCoreApplication::applicationPid());
        seen << a.Operation + u' ' + a.Result;
        // A failed record carries the refusal text in its detail.
        if (a.Result == QStringLiteral("failed"))
            QVERIFY2(a.Detail.contains(QStringLiteral("SLD1 stays off")), qPrintable(a.Detail));
    }
    QCOMPARE(seen, records);
    QFile f(path);
    // The raw file is searched too, so the access code may not appear in any field, not only in
    // the parsed ones.
    if (f.open(QIODevice::ReadOnly))
        QVERIFY(!f.readAll().contains("ab12"));
}

// Builds main with a QCoreApplication, since no GUI is needed, and runs every private slot in
// turn.
QTEST_GUILESS_MAIN(TstSldctlControl)
#include "tst_sldctl_control.moc"
