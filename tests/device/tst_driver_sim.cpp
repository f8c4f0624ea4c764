// The real driver against sldsim over its pseudo-terminal: each checks the other.

#include "tests/support/SimRig.h"

#include <QElapsedTimer>
#include <QTest>

namespace
{

// Sends the command through the driver's Transact and drops its result; the callers check the
// outcome in the driver's model instead.
void Do(TSimRig &r, const char *cmd)
{
    r.Drv.Transact(QString::fromLatin1(cmd));
}

} // namespace

// Each slot starts its own TSimRig with simulator arguments, so no state carries over between
// tests.
class TstDriverSim : public QObject
{
    Q_OBJECT
private slots:
    void identificationAndModes();
    void switchesStoredAcrossPowerCycle();
    void parameters();
    void temperatureAndPower_data();
    void temperatureAndPower();
    void storeResults();
    void faults_data();
    void faults();
};

void TstDriverSim::identificationAndModes()
{
    // Identification must land in the model. Firmware "21" shows as Version "2.1", and a KTX-D
    // reports two channels.
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-D"), QStringLiteral("--serial"),
               QStringLiteral("A00042"), QStringLiteral("--firmware"), QStringLiteral("21")});
    QVERIFY2(r.Drv.Model().Connected, qPrintable(r.Sim.ErrorText()));
    QCOMPARE(r.Drv.Model().DeviceType, QStringLiteral("KTX-D"));
    QCOMPARE(r.Drv.Model().ChannelCount, 2);
    QCOMPARE(r.Drv.Model().Version, QStringLiteral("2.1"));
    QCOMPARE(r.Drv.Model().Serial, QStringLiteral("A00042"));
    QVERIFY(!r.Drv.Model().Remote);

    Do(r, "MU");
    QVERIFY(r.Drv.Model().Remote);
    Do(r, "MSXXXX"); // a wrong access code leaves the mode
    QVERIFY(!r.Drv.Model().ServiceMode);
    // Only the right access code turns ServiceMode on.
    Do(r, "MS~~~~");
    QVERIFY(r.Drv.Model().ServiceMode);
    Do(r, "ML");
    QVERIFY(!r.Drv.Model().Remote && !r.Drv.Model().ServiceMode);
    // The access code sent with MS must not reach the log.
    QVERIFY(!r.Log().contains(QStringLiteral("~~~~")));
    QVERIFY(r.Drv.Model().Connected);
}

void TstDriverSim::switchesStoredAcrossPowerCycle()
{
    // "--remote" starts the simulator already in remote mode, so U commands are accepted without
    // MU first.
    TSimRig r({QStringLiteral("--remote")});
    int switchEvents = 0;
    // Counts SwitchesRead emissions; the end of the test requires at least one.
    QObject::connect(&r.Drv, &TDriver::SwitchesRead, [&] { ++switchEvents; });
    Do(r, "US?");
    const TSwitchesState initial = r.Drv.Model().SwitchesState;
    QVERIFY(initial.CHANNEL1_ENABLED);
    Do(r, "US1");
    QVERIFY(!r.Drv.Model().SwitchesState.CHANNEL1_ENABLED);
    Do(r, "US8");
    QVERIFY(r.Drv.Model().SwitchesState.PM_ENABLED);
    // USS stores the switches while channel 1 is off and PM is on. The following US2 is therefore
    // lost at power-cycle, and channel 2 reads enabled again afterwards.
    Do(r, "USS");
    Do(r, "US2"); // not stored
    // The simulator's control channel answers starting with "ok" on success.
    QCOMPARE(r.Sim.Command(QStringLiteral("power-cycle")).left(2), QStringLiteral("ok"));
    // After the power cycle the mode is read again and remote is requested before the switches are
    // queried.
    Do(r, "M?");
    Do(r, "MU");
    Do(r, "US?");
    QVERIFY(!r.Drv.Model().SwitchesState.CHANNEL1_ENABLED);
    QVERIFY(r.Drv.Model().SwitchesState.CHANNEL2_ENABLED);
    QVERIFY(r.Drv.Model().SwitchesState.PM_ENABLED);
    QVERIFY(switchEvents > 0);

    // A channel follows its enable switch.
    Do(r, "UC?");
    QVERIFY(!r.Drv.Model().Channels[1].State.ENABLED);
    QVERIFY(r.Drv.Model().Channels[2].State.ENABLED && r.Drv.Model().Channels[2].State.TEC_ON);
}

void TstDriverSim::parameters()
{
    TSimRig r({QStringLiteral("--remote")});
    const TSLDChannel &c2 = r.Drv.Model().Channels[2];
    // Reads parameters 0 to 7 and 9 of channel 2 into the model.
    for (int p : {0, 1, 2, 3, 4, 5, 6, 7, 9})
        r.Drv.Transact(QStringLiteral("UP2%1").arg(p));
    QCOMPARE(r.Drv.Model().FormatParamStr(2, 4, true), QStringLiteral("150.0"));
    QCOMPARE(r.Drv.Model().FormatParamStr(2, 3, true), QStringLiteral("200.0"));
    QCOMPARE(c2.SetParams[0].Mask.size(), 6);
    QCOMPARE(r.Drv.Model().FormatParamStr(2, 0, true), c2.SetParams[0].Mask);
    QCOMPARE(c2.SetParams[1].Value, 0); // channel 2 runs in APC mode
    QVERIFY(c2.SetParams[2].Value > 0);

    Do(r, "UF24");
    QVERIFY(c2.SetParams[4].FactoryValue > 0);
    // The value written by UJ is still 300 after UP25 reads it back from the simulator, so the
    // write reached the instrument and not only the model.
    Do(r, "UJ25012C");
    QCOMPARE(c2.SetParams[5].Value, 300);
    Do(r, "UP25");
    QCOMPARE(c2.SetParams[5].Value, 300);

    // Setting a parameter belongs to service mode.
    Do(r, "MS~~~~");
    // Only accepted because service mode was entered on the line above; the model then formats the
    // new value as "12.5".
    Do(r, "SP24007D");
    QCOMPARE(r.Drv.Model().FormatParamStr(2, 4, true), QStringLiteral("12.5"));

    // Measured values follow the set points.
    QCOMPARE(r.Drv.MeasParam(2, 8, false), double(c2.SetParams[2].Value));
    const double tReal = r.Drv.MeasParam(2, 5, false);
    QVERIFY(qAbs(tReal - c2.SetParams[2].Value) < 50);
    QCOMPARE(r.Drv.MeasParam(2, 6, false), 0.0); // SLD off: no current
}

void TstDriverSim::temperatureAndPower_data()
{
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<bool>("reportsPower");
    // Only firmware 1.x reports output power in the UT reply, so the power stays 0 after switching
    // on with firmware 2.x.
    QTest::newRow("firmware 1.x") << "14" << true;
    QTest::newRow("firmware 2.x") << "21" << false;
}

void TstDriverSim::temperatureAndPower()
{
    QFETCH(QString, firmware);
    QFETCH(bool, reportsPower);
    TSimRig r({QStringLiteral("--remote"), QStringLiteral("--firmware"), firmware});
    Do(r, "UT");
    QVERIFY(r.Drv.Model().RadiatorTemperature > 0 && r.Drv.Model().RadiatorTemperature < 80);
    QCOMPARE(r.Drv.Model().OutputPower, 0.0f);
    Do(r, "UC?");
    // Switching channel 1's SLD on makes its measured parameter 6 positive.
    r.Drv.SwitchPower(1);
    QVERIFY(r.Drv.Model().Channels[1].State.SLD_ON);
    QVERIFY(r.Drv.MeasParam(1, 6, false) > 0);
    Do(r, "UT");
    QCOMPARE(r.Drv.Model().OutputPower > 0, reportsPower);
    r.Drv.SwitchPower(9); // one is on: all go off
    QVERIFY(!r.Drv.Model().Channels[1].State.SLD_ON);
    r.Drv.SwitchPower(9); // none is on: all go on
    // All four channels come on, so the default simulator has four.
    for (int c = 1; c <= 4; ++c)
        QVERIFY(r.Drv.Model().Channels[c].State.SLD_ON);
}

void TstDriverSim::storeResults()
{
    TSimRig r({QStringLiteral("--remote")});
    // A successful UE sets EEPROMconfigurationStored and posts exactly one message, "Saved".
    Do(r, "UE");
    QVERIFY(r.Drv.Model().EEPROMconfigurationStored);
    QCOMPARE(r.Messages, QStringList{QStringLiteral("Saved")});
    // With storefail on, the flag is cleared and the last message becomes "Saving error".
    r.Sim.Command(QStringLiteral("fault storefail on"));
    Do(r, "UE");
    QVERIFY(!r.Drv.Model().EEPROMconfigurationStored);
    QCOMPARE(r.Messages.last(), QStringLiteral("Saving error"));
}

void TstDriverSim::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("logged");
    // Columns: the simulator fault, whether the driver stays connected, and text the log must
    // contain (empty skips the check).
    QTest::newRow("no reply") << "noreply on" << false << "";
    QTest::newRow("hang-up") << "hangup on" << false << "";
    QTest::newRow("late within the wait") << "late 30" << true << "";
    QTest::newRow("pieces") << "pieces 15" << true << "";
    QTest::newRow("garbage") << "garbage on" << true << "GetLine ";
    QTest::newRow("device message") << "bang before" << true << "!Device message";
    QTest::newRow("N replies") << "nreply on" << true << "GetLine NC";
}

void TstDriverSim::faults()
{
    QFETCH(QString, fault);
    QFETCH(bool, connected);
    QFETCH(QString, logged);
    TSimRig r({QStringLiteral("--remote")});
    Do(r, "UC?");
    // Kept so that a fault which leaves the link up can be shown not to have changed the channel
    // state.
    const TChannelState before = r.Drv.Model().Channels[1].State;
    QVERIFY(r.Drv.Model().Connected);
    QCOMPARE(r.Sim.Command(QStringLiteral("fault ") + fault).left(2), QStringLiteral("ok"));

    QElapsedTimer t;
    t.start();
    Do(r, "UC?");
    if (fault.startsWith(u"bang")) // the message comes first; the reply follows it
        r.Drv.ParseString(r.Drv.GetLine());
    QCOMPARE(r.Drv.Model().Connected, connected);
    // Within the query's bound (two waits and the rounds: 1.2 s), with room for a loaded machine.
    QVERIFY2(t.elapsed() < 2 * (2 * 50 + 1100), qPrintable(QString::number(t.elapsed())));
    if (connected)
        QCOMPARE(r.Drv.Model().Channels[1].State, before);
    if (!logged.isEmpty())
        QVERIFY2(r.Log().contains(logged), qPrintable(r.Log().right(400)));
}

// Builds a main without a GUI application object, as the driver needs only the event loop.
QTEST_GUILESS_MAIN(TstDriverSim)
#include "tst_driver_sim.moc"
