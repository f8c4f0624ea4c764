// The session's state mapping, its status texts and which operations each state allows, as
// tables over snapshots described in a few words.

#include "core/instrument/LineLoss.h"
#include "core/instrument/Rules.h"

#include <QTest>

// Registers TInstrumentState so that it can be a QTest::addColumn type and be read back with
// QFETCH.
Q_DECLARE_METATYPE(TInstrumentState)

namespace
{

// A four-channel instrument under computer control, every channel enabled and settled, changed
// by words: local service error nodata connecting fault running moving interlock on<c> tec<c>
// sld<c> off<c> (channel disabled) cold<c> (temperature not settled).
TInstrumentSnapshot Snap(const QString &words)
{
    TInstrumentSnapshot s;
    s.Link = TLinkState::Connected;
    s.HasData = true;
    s.Port = "/dev/ttyUSB0";
    s.DeviceType = "KTX-Q";
    s.SerialNumber = "123456";
    s.ChannelCount = 4;
    s.Remote = true;
    for (TChannelSnapshot &c : s.Channels)
        c.Enabled = c.TemperatureGood = true;
    for (const QString &w : words.split(u' ', Qt::SkipEmptyParts)) {
        // A trailing digit picks the channel, numbered from 1: "tec2" gives index 1 and the word
        // "tec". A word without a digit acts on index 0, which only matters for the channel words.
        const int c = w.back().isDigit() ? w.back().digitValue() - 1 : 0;
        const QString word = w.back().isDigit() ? w.chopped(1) : w;
        TChannelSnapshot &ch = s.Channels[size_t(c)];
        // Instrument-wide words set link or mode flags. Channel words set flags on ch. An unknown
        // word ends the run with qFatal, so a misspelt table row cannot pass by matching nothing.
        if (word == u"local")
            s.Remote = false;
        else if (word == u"service")
            s.ServiceMode = true;
        else if (word == u"error")
            s.ErrorMode = true;
        else if (word == u"nodata")
            s.HasData = false;
        else if (word == u"badproperty")
            s.Link = TLinkState::Failed, s.PropertyFault = true,
            s.FaultReason = "the PollingPeriod property must be 10 to 60000 ms, not \"5\"";
        else if (word == u"connecting")
            s.Link = TLinkState::Connecting;
        else if (word == u"fault")
            s.Link = TLinkState::Failed, s.FaultReason = "no reply to \"UC?\"";
        else if (word == u"waiting") // after a loss, between two tries or in one
            s.Waiting = true;
        else if (word == u"other")
            s.Link = TLinkState::Failed, s.OtherInstrument = true,
            s.FaultReason = "another instrument answers on ttyUSB0: serial number 654321 instead "
                            "of 123456";
        else if (word == u"running")
            s.SelfTestRunning = true, s.SelfTestProgress = 40;
        else if (word == u"moving")
            s.PendingSwitchOn = 2;
        else if (word == u"interlock")
            s.Interlock = true;
        else if (word == u"on")
            ch.SLDOn = true;
        else if (word == u"tec")
            ch.TECError = true;
        else if (word == u"sld")
            ch.SLDError = true;
        else if (word == u"off")
            ch.Enabled = false;
        else if (word == u"cold")
            ch.TemperatureGood = false;
        else
            qFatal("unknown word %s", qPrintable(w));
    }
    // Returned by value. Each row gets its own snapshot.
    return s;
}

} // namespace

class TstRules : public QObject
{
    Q_OBJECT
private slots:
    void StateAndStatus_data()
    {
        QTest::addColumn<QString>("words");
        QTest::addColumn<TInstrumentState>("state");
        QTest::addColumn<QString>("status");
        // The status text must name the SLDs that are on. Here only SLD 2 is on, so it lists "2".
        QTest::newRow("on") << "on2" << TInstrumentState::On
                            << "connected to KTX-Q S/N 123456; SLD on: 2.";
        QTest::newRow("on, all off") << "" << TInstrumentState::On << "every SLD off.";
        QTest::newRow("local") << "local" << TInstrumentState::Standby << "Run Remote";
        QTest::newRow("service") << "service" << TInstrumentState::Standby << "service mode";
        QTest::newRow("interlock") << "interlock" << TInstrumentState::Alarm << "Interlock open";
        // The interlock makes this an alarm even under local control. The text then also mentions
        // the front panel.
        QTest::newRow("interlock while local")
            << "interlock local" << TInstrumentState::Alarm << "under front-panel control";
        QTest::newRow("tec") << "tec2 tec4" << TInstrumentState::Alarm
                             << "TEC error on channel 2, 4";
        QTest::newRow("sld") << "sld3" << TInstrumentState::Alarm << "SLD error on channel 3";
        QTest::newRow("error mode") << "error" << TInstrumentState::Alarm << "error mode";
        QTest::newRow("connecting") << "connecting" << TInstrumentState::Init << "Connecting to";
        QTest::newRow("first refresh") << "nodata" << TInstrumentState::Init << "Connecting to";
        QTest::newRow("fault") << "fault" << TInstrumentState::Fault
                               << "on /dev/ttyUSB0: no reply to \"UC?\". Check the cable";
        // A failed link outranks the self test, the pending switch-on, the interlock and local
        // control.
        QTest::newRow("fault wins over all")
            << "fault running moving interlock local" << TInstrumentState::Fault << "then run Init";
        QTest::newRow("bad property")
            << "badproperty" << TInstrumentState::Fault
            << "properties are not valid: the PollingPeriod property must be 10 to 60000 ms, not "
               "\"5\". Correct the property in the Tango database, then run Init; a server "
               "started without a database (-nodb) must be restarted";
        // The "waiting" words keep the state that the link gives (Fault or Init) and add a note on
        // waiting or trying again.
        QTest::newRow("lost, waiting")
            << "fault waiting" << TInstrumentState::Fault
            << "no reply to \"UC?\". Now waiting for the instrument on ttyUSB0: it is taken back";
        QTest::newRow("lost, trying again")
            << "connecting waiting" << TInstrumentState::Init
            << "Connecting to the instrument on /dev/ttyUSB0 again (";
        QTest::newRow("another instrument")
            << "other" << TInstrumentState::Fault
            << "serial number 654321 instead of 123456. It was not taken; run Init";
        // A running self test outranks the open interlock, which alone would give Alarm.
        QTest::newRow("running") << "running interlock" << TInstrumentState::Running << "(40 %)";
        // "SLD 2" comes from PendingSwitchOn = 2. "3000 ms" is the delay that StateAndStatus
        // passes to StatusOf.
        QTest::newRow("moving") << "moving local" << TInstrumentState::Moving
                                << "SLD 2 switches on 3000 ms after";
    }
    void StateAndStatus()
    {
        QFETCH(QString, words);
        QFETCH(TInstrumentState, state);
        QFETCH(QString, status);
        const TInstrumentSnapshot s = Snap(words);
        QCOMPARE(StateOf(s), state);
        const QString text = QString::fromStdString(StatusOf(s, 3000));
        // Each row checks only a piece of the text. The full text is printed when the piece is
        // missing.
        QVERIFY2(text.contains(status), qPrintable(text));
    }

    // The tries after a loss: about 1 s, then doubling up to every 5 s.
    void RetrySchedule()
    {
        QList<qint64> delays;
        for (int attempt = 0; attempt < 7; ++attempt)
            delays << qint64(RetryDelay(attempt).count());
        // 1000 doubles to 2000 and to 4000. The next doubling, 8000, is capped at 5000, which then
        // stays.
        QCOMPARE(delays, (QList<qint64>{1000, 2000, 4000, 5000, 5000, 5000, 5000}));
    }

    // A switch-on's wait and its lines: the power-on delay only while every SLD is off; "UC9"
    // only for all of them while none is on, else a toggle for each wanted SLD still off.
    void SwitchOnPlan_data()
    {
        QTest::addColumn<bool>("all");
        QTest::addColumn<QList<int>>("wanted");
        QTest::addColumn<QList<int>>("on"); // SLDs on now
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<QList<int>>("toggles");
        // No SLD on, so the full 3000 ms delay applies before SLD 2 is toggled.
        QTest::newRow("one, none on")
            << false << QList<int>{2} << QList<int>{} << 3000 << 3000 << QList<int>{2};
        QTest::newRow("one, another on: no delay")
            << false << QList<int>{2} << QList<int>{1} << 3000 << 0 << QList<int>{2};
        QTest::newRow("one, already on")
            << false << QList<int>{2} << QList<int>{2} << 3000 << 0 << QList<int>{};
        QTest::newRow("all, none on: UC9")
            << true << QList<int>{1, 2, 3, 4} << QList<int>{} << 3000 << 3000 << QList<int>{9};
        // Two of the four channels are wanted, and "UC9" is still sent because no SLD is on. A
        // delay of 0 waits 0.
        QTest::newRow("all, none on, one refused: UC9 still")
            << true << QList<int>{1, 3} << QList<int>{} << 0 << 0 << QList<int>{9};
        // With SLD 2 already on, "UC9" would toggle it off, so only 1 and 3 are toggled, one by
        // one.
        QTest::newRow("all, one on: the others one by one")
            << true << QList<int>{1, 2, 3} << QList<int>{2} << 3000 << 0 << QList<int>{1, 3};
        // A negative delay is clamped to 0 ms of wait.
        QTest::newRow("a negative delay waits nothing")
            << false << QList<int>{1} << QList<int>{} << -5 << 0 << QList<int>{1};
    }
    void SwitchOnPlan()
    {
        QFETCH(bool, all);
        QFETCH(QList<int>, wanted);
        QFETCH(QList<int>, on);
        QFETCH(int, delayMs);
        QFETCH(int, waitMs);
        QFETCH(QList<int>, toggles);
        // The wait depends only on whether any SLD is on and on the delay. The toggles also need
        // the wanted list and a per-SLD check of which ones are on.
        QCOMPARE(PowerOnWaitMs(!on.isEmpty(), delayMs), waitMs);
        const std::vector<int> got =
            SwitchOnToggles(all, !on.isEmpty(), std::vector<int>(wanted.begin(), wanted.end()),
                            [&](int n) { return on.contains(n); });
        QCOMPARE(QList<int>(got.begin(), got.end()), toggles);
    }

    // What a switch-on is to end up with on: the SLD asked for, or all of them less those a
    // refusal holds back.
    void SwitchOnWanted_data()
    {
        QTest::addColumn<QString>("words");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QList<int>>("wanted");
        // Channel 0 asks for every channel. A specific channel that is disabled leaves nothing
        // wanted.
        QTest::newRow("one") << "" << 2 << QList<int>{2};
        QTest::newRow("one, disabled") << "off2" << 2 << QList<int>{};
        QTest::newRow("all") << "" << 0 << QList<int>{1, 2, 3, 4};
        // The disabled channel 2 and the unsettled channel 4 are left out, and channels 1 and 3
        // remain.
        QTest::newRow("all, two held back") << "off2 cold4" << 0 << QList<int>{1, 3};
        QTest::newRow("all, interlock open") << "interlock" << 0 << QList<int>{};
    }
    void SwitchOnWanted()
    {
        QFETCH(QString, words);
        QFETCH(int, channel);
        QFETCH(QList<int>, wanted);
        // The :: is needed because the slot of the same name hides the free function inside the
        // class.
        const std::vector<int> got = ::SwitchOnWanted(Snap(words), channel);
        QCOMPARE(QList<int>(got.begin(), got.end()), wanted);
    }

    // After a loss: which instrument is taken back, and when every SLD goes off first.
    void LineLoss_data()
    {
        QTest::addColumn<QString>("lost");      // the serial number on the line that went
        QTest::addColumn<QString>("answers");   // the one that answers now
        QTest::addColumn<int>("lostForMs");     // how long the loss lasted
        QTest::addColumn<bool>("offAfterLong"); // "switch every SLD off first" set
        QTest::addColumn<bool>("selfTestCut");  // a self test the loss cut short left one on
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("switchOff");
        // An empty QString expects no text about another instrument.
        const QString none;
        QTest::newRow("the same, short") << "123456"
                                         << "123456" << 2000 << true << false << none << false;
        // A loss of exactly 10000 ms, the limit TakeSwitchOff is given, already counts as long.
        QTest::newRow("the same, long") << "123456"
                                        << "123456" << 10000 << true << false << none << true;
        QTest::newRow("long, not asked for")
            << "123456"
            << "123456" << 60000 << false << false << none << false;
        // The switch-off from an interrupted self test holds even though the loss was short and
        // the long-loss setting is off.
        QTest::newRow("a self test cut short") << "123456"
                                               << "123456" << 100 << false << true << none << true;
        // With no serial number known from before the loss, any instrument that answers is taken.
        QTest::newRow("none known before") << ""
                                           << "654321" << 100 << false << false << none << false;
        QTest::newRow("another one")
            << "123456"
            << "654321" << 100 << false << false
            << "another instrument answers on ttyUSB0: serial number 654321 instead of 123456"
            << false;
    }
    void LineLoss()
    {
        QFETCH(QString, lost);
        QFETCH(QString, answers);
        QFETCH(int, lostForMs);
        QFETCH(bool, offAfterLong);
        QFETCH(bool, selfTestCut);
        QFETCH(QString, other);
        QFETCH(bool, switchOff);
        TLineLoss loss;
        const auto at = TLineLoss::TClock::now();
        // Requested before Begin, and it still takes effect. Begin does not clear it.
        if (selfTestCut)
            loss.SwitchOffWhenBack();
        loss.Begin(lost.toStdString(), true, at);
        QCOMPARE(
            QString::fromStdString(loss.OtherInstrument("/dev/ttyUSB0", answers.toStdString())),
            other);
        // The time the line came back, from which the length of the loss is counted.
        const auto back = at + std::chrono::milliseconds(lostForMs);
        QCOMPARE(loss.TakeSwitchOff(offAfterLong, std::chrono::milliseconds(10000), back),
                 switchOff);
        // A self test's switch-off is taken once.
        QCOMPARE(loss.TakeSwitchOff(false, std::chrono::milliseconds(10000), back), false);
        QList<qint64> tries;
        // The tries after a loss follow the same schedule as RetryDelay.
        for (int i = 0; i < 5; ++i)
            tries << qint64(loss.NextTry().count());
        QCOMPARE(tries, (QList<qint64>{1000, 2000, 4000, 5000, 5000}));
    }

    void PortNames_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("name");
        // A "/dev/" prefix is removed, which keeps "pts/3" in one piece. Any other path keeps only
        // its last component.
        QTest::newRow("a device node") << "/dev/ttyUSB0"
                                       << "ttyUSB0";
        QTest::newRow("a pseudo-terminal") << "/dev/pts/3"
                                           << "pts/3";
        QTest::newRow("a link elsewhere") << "/tmp/lab/ttyUSB7"
                                          << "ttyUSB7";
        QTest::newRow("a bare name") << "ttyS1"
                                     << "ttyS1";
    }
    void PortNames()
    {
        QFETCH(QString, port);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(PortName(port.toStdString())), name);
    }

    void LastActionFollowsStatus()
    {
        TInstrumentSnapshot s = Snap("");
        s.LastAction = "SwitchOn(1) failed: the instrument did not switch on SLD 1.";
        // The last action goes on its own line at the very end of the status text.
        QVERIFY(QString::fromStdString(StatusOf(s, 0))
                    .endsWith("\nLast action: SwitchOn(1) failed: the instrument did not switch "
                              "on SLD 1."));
    }

    // a is the channel for switch-on and switch-off, with 0 meaning every channel. For SetSwitch,
    // a is the switch and b the value. The reason column holds ReasonName's text.
    void Commands_data()
    {
        QTest::addColumn<QString>("words");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("a");
        QTest::addColumn<int>("b");
        QTest::addColumn<QString>("reason"); // empty: allowed
        // The operations are kept as ints so that the table needs no metatype for TOperation.
        const int on = int(TOperation::SwitchOn), off = int(TOperation::SwitchOff),
                  set = int(TOperation::SetSwitch), store = int(TOperation::StoreSwitches),
                  remote = int(TOperation::Remote), local = int(TOperation::Local),
                  test = int(TOperation::SelfTest);
        QTest::newRow("switch on") << "" << false << on << 1 << 0 << "";
        QTest::newRow("switch on all") << "" << false << on << 0 << 0 << "";
        // Read-only is reported before local control: a read-only "remote" under local control
        // gives ReadOnly.
        QTest::newRow("read-only") << "" << true << on << 1 << 0 << "ReadOnly";
        QTest::newRow("read-only remote") << "local" << true << remote << 0 << 0 << "ReadOnly";
        QTest::newRow("remote from local") << "local" << false << remote << 0 << 0 << "";
        QTest::newRow("remote from service") << "service" << false << remote << 0 << 0 << "";
        QTest::newRow("local, switch on") << "local" << false << on << 1 << 0 << "LocalControl";
        QTest::newRow("local, local") << "local" << false << local << 0 << 0 << "LocalControl";
        QTest::newRow("service, off") << "service" << false << off << 0 << 0 << "LocalControl";
        QTest::newRow("connecting") << "connecting" << false << remote << 0 << 0 << "NotConnected";
        QTest::newRow("first refresh") << "nodata" << false << off << 0 << 0 << "NotConnected";
        QTest::newRow("fault") << "fault" << false << off << 0 << 0 << "NotConnected";
        QTest::newRow("running") << "running" << false << off << 0 << 0 << "SelfTestRunning";
        QTest::newRow("running, remote")
            << "running" << false << remote << 0 << 0 << "SelfTestRunning";
        QTest::newRow("channel 5") << "" << false << on << 5 << 0 << "BadArgument";
        QTest::newRow("channel -1") << "" << false << off << -1 << 0 << "BadArgument";
        QTest::newRow("interlock") << "interlock" << false << on << 1 << 0 << "InterlockOpen";
        QTest::newRow("interlock, all") << "interlock" << false << on << 0 << 0 << "InterlockOpen";
        // An open interlock stops switching on but still lets an SLD that is on be switched off.
        QTest::newRow("interlock, off") << "interlock on1" << false << off << 1 << 0 << "";
        QTest::newRow("disabled") << "off2" << false << on << 2 << 0 << "ChannelDisabled";
        // "All" passes while at least one channel can switch on. It is refused only when every
        // channel is held back, and then the reason given is ChannelDisabled.
        QTest::newRow("one disabled, all") << "off2" << false << on << 0 << 0 << "";
        QTest::newRow("none can, all")
            << "off1 tec2 sld3 cold4" << false << on << 0 << 0 << "ChannelDisabled";
        QTest::newRow("tec") << "tec3" << false << on << 3 << 0 << "TECError";
        QTest::newRow("sld error") << "sld3" << false << on << 3 << 0 << "SLDError";
        QTest::newRow("not settled") << "cold1" << false << on << 1 << 0 << "TemperatureNotSettled";
        QTest::newRow("moving, on") << "moving" << false << on << 1 << 0 << "PowerOnPending";
        // Switching off while a switch-on is pending is allowed and cancels it. A self test is
        // refused.
        QTest::newRow("moving, off cancels") << "moving" << false << off << 2 << 0 << "";
        QTest::newRow("moving, local") << "moving" << false << local << 0 << 0 << "";
        QTest::newRow("moving, test") << "moving" << false << test << 0 << 0 << "PowerOnPending";
        QTest::newRow("set switch") << "" << false << set << 5 << 1 << "";
        QTest::newRow("set switch 8") << "" << false << set << 8 << 1 << "BadArgument";
        QTest::newRow("set switch 0") << "" << false << set << 0 << 1 << "BadArgument";
        // The value of a switch must be 0 or 1, so 2 is BadArgument.
        QTest::newRow("set switch on 2") << "" << false << set << 1 << 2 << "BadArgument";
        QTest::newRow("set switch, SLD on") << "on4" << false << set << 1 << 0 << "SLDsOn";
        QTest::newRow("store, SLD on") << "on4" << false << store << 0 << 0 << "SLDsOn";
        QTest::newRow("store, moving") << "moving" << false << store << 0 << 0 << "PowerOnPending";
    }
    void Commands()
    {
        QFETCH(QString, words);
        QFETCH(bool, readOnly);
        QFETCH(int, action);
        QFETCH(int, a);
        QFETCH(int, b);
        QFETCH(QString, reason);
        // Empty means allowed. Each refusal must also come with a description that is not empty.
        const auto r = CheckAllowed(Snap(words), readOnly, TOperation(action), a, b);
        QCOMPARE(r ? QString::fromLatin1(ReasonName(r->Reason)) : QString(), reason);
        if (r)
            QVERIFY(!r->Description.empty());
    }

    // A line a client sends through the session is judged by what it does.
    void Lines_data()
    {
        QTest::addColumn<QString>("words");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("reason"); // empty: allowed
        // Queries pass under local control, in read-only mode and during a self test. They still
        // need a connection, as the "UT" row shows.
        QTest::newRow("states, local") << "local" << false << "UC?"
                                       << "";
        QTest::newRow("a measured value, read-only") << "" << true << "UM15"
                                                     << "";
        QTest::newRow("a set point, self test") << "running" << false << "UP14"
                                                << "";
        QTest::newRow("a query, no connection") << "fault" << false << "UT"
                                                << "NotConnected";
        QTest::newRow("an SLD on, local") << "local" << false << "UC1"
                                          << "LocalControl";
        QTest::newRow("an SLD on, interlock") << "interlock" << false << "UC2"
                                              << "InterlockOpen";
        // "UC n" toggles: with the SLD on it switches it off, which the interlock allows.
        QTest::newRow("an SLD off, interlock") << "interlock on2" << false << "UC2"
                                               << "";
        QTest::newRow("all on, one cold") << "cold3" << false << "UC9"
                                          << "";
        // The channel comes from the line itself: "UC7" is beyond four channels.
        QTest::newRow("no channel 7") << "" << false << "UC7"
                                      << "BadArgument";
        QTest::newRow("a switch, SLD on") << "on1" << false << "US5"
                                          << "SLDsOn";
        QTest::newRow("store, read-only") << "" << true << "USS"
                                          << "ReadOnly";
        QTest::newRow("remote, self test") << "local running" << false << "MU"
                                           << "SelfTestRunning";
        QTest::newRow("local, local") << "local" << false << "ML"
                                      << "LocalControl";
        // SA1 passes under local control but not in read-only mode.
        QTest::newRow("a service line, local") << "local" << false << "SA1"
                                               << "";
        QTest::newRow("a service line, read-only") << "" << true << "SA1"
                                                   << "ReadOnly";
    }
    void Lines()
    {
        QFETCH(QString, words);
        QFETCH(bool, readOnly);
        QFETCH(QString, line);
        QFETCH(QString, reason);
        const auto r = CheckLine(Snap(words), readOnly, line.toStdString());
        QCOMPARE(r ? QString::fromLatin1(ReasonName(r->Reason)) : QString(), reason);
        // Checks IsQueryLine against the rule written out here: "UC?", "UM15", "UP14" and "UT" are
        // queries, while "UC1", "USS" and "SA1" are not.
        QCOMPARE(IsQueryLine(line.toStdString()), line.contains(u'?') || line.startsWith(u"UM") ||
                                                      line.startsWith(u"UP") || line == u"UT");
    }

    void ChannelRangeFollowsTheInstrument()
    {
        TInstrumentSnapshot s = Snap("");
        // Two channels, so channel 3 is out of range even though the snapshot still holds four
        // entries.
        s.ChannelCount = 2;
        QCOMPARE(QString::fromLatin1(
                     ReasonName(CheckAllowed(s, false, TOperation::SwitchOn, 3)->Reason)),
                 QStringLiteral("BadArgument"));
        // The range in the description follows ChannelCount, here "switch 1..2".
        QVERIFY(
            QString::fromStdString(CheckAllowed(s, false, TOperation::SetSwitch, 3, 1)->Description)
                .contains(QStringLiteral("switch 1..2")));
        QVERIFY(!CheckAllowed(s, false, TOperation::SetSwitch, 6, 0));
    }

    // Which read time a decoded reply stamps, by its command.
    void readTimes_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("stamped");
        QTest::newRow("identification") << "I"
                                        << "Identification";
        QTest::newRow("mode query") << "M?"
                                    << "Mode";
        QTest::newRow("remote") << "MU"
                                << "Mode";
        QTest::newRow("channel states") << "UC?"
                                        << "ChannelStates";
        QTest::newRow("toggle all") << "UC9"
                                    << "ChannelStates";
        QTest::newRow("switches") << "US?"
                                  << "Switches";
        QTest::newRow("toggle a switch") << "US5"
                                         << "Switches";
        QTest::newRow("store switches") << "USS"
                                        << "";
        QTest::newRow("temperature") << "UT"
                                     << "Temperature";
        QTest::newRow("I_TEC of channel 2") << "UM21"
                                            << "ITEC2";
        QTest::newRow("T_REAL of channel 1") << "UM15"
                                             << "TReal1";
        QTest::newRow("I_REAL of channel 4") << "UM46"
                                             << "IReal4";
        QTest::newRow("IPD_REAL of channel 3") << "UM37"
                                               << "IPDReal3";
        QTest::newRow("a parameter not served") << "UM12"
                                                << "";
        QTest::newRow("I_SET of channel 3") << "UP34"
                                            << "ISet3";
        QTest::newRow("another set parameter") << "UP37"
                                               << "";
        QTest::newRow("no channel 5") << "UM56"
                                      << "";
        QTest::newRow("factory value") << "UF14"
                                       << "";
        QTest::newRow("store levels") << "UE"
                                      << "";
    }
    // Builds the expected TReadTimes from the row and compares the whole struct, so a command that
    // also stamps some other field fails.
    void readTimes()
    {
        QFETCH(QString, command);
        QFETCH(QString, stamped);
        const TReadTime at{std::chrono::seconds(1000)};
        TReadTimes t;
        MarkRead(t, command, at);
        TReadTimes want;
        const int c = stamped.isEmpty() ? 0 : stamped.back().digitValue();
        // i is only used for the per-channel names, where c is 1 to 4.
        const size_t i = size_t(c - 1);
        const QString what = c > 0 ? stamped.chopped(1) : stamped;
        if (what == "Identification")
            want.Identification = at;
        else if (what == "Mode")
            want.Mode = at;
        else if (what == "ChannelStates")
            want.ChannelStates = at;
        else if (what == "Switches")
            want.Switches = at;
        else if (what == "Temperature")
            want.Temperature = at;
        else if (what == "ITEC")
            want.ITEC[i] = at;
        else if (what == "TReal")
            want.TReal[i] = at;
        else if (what == "IReal")
            want.IReal[i] = at;
        else if (what == "IPDReal")
            want.IPDReal[i] = at;
        else if (what == "ISet")
            want.ISet[i] = at;
        QVERIFY(t == want);
    }

    // OldestOf looks at the first n entries. A default time means never read, and it counts as the
    // oldest: n = 3 gives 10 s, but n = 4 reaches the unread channel 4 and gives the default. n =
    // 0 also gives the default.
    void oldestOfTheChannels()
    {
        using std::chrono::seconds;
        const std::array<TReadTime, 4> t{TReadTime(seconds(30)), TReadTime(seconds(10)),
                                         TReadTime(seconds(20)), TReadTime{}};
        QCOMPARE(OldestOf(t, 1), TReadTime(seconds(30)));
        QCOMPARE(OldestOf(t, 3), TReadTime(seconds(10)));
        QCOMPARE(OldestOf(t, 4), TReadTime{}); // channel 4 never read
        QCOMPARE(OldestOf(t, 0), TReadTime{});
    }
};

QTEST_GUILESS_MAIN(TstRules)
#include "tst_rules.moc"
