// The real driver against sldsim over its pseudo-terminal: each checks the other.

#include "DriverProbe.h"
#include "SimProcess.h"

#include <QElapsedTimer>
#include <QTest>

namespace
{

struct TRig {
    TSimProcess Sim;
    TDriverProbe P;
    explicit TRig(QStringList args) : Sim(args << QStringLiteral("--settle") << QStringLiteral("0"))
    {
        P.Drv.ErrLog_fl = true;
        if (!Sim.PtyPath().isEmpty())
            P.Drv.Open(Sim.PtyPath());
    }
    ~TRig() { P.Drv.Close(); }
    TSLDriver &D() { return P.Drv; }
    void Do(const char *cmd) { P.Drv.ProceedComand(QString::fromLatin1(cmd)); }
};

} // namespace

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
    TRig r({QStringLiteral("--type"), QStringLiteral("KTX-D"), QStringLiteral("--serial"),
            QStringLiteral("A00042"), QStringLiteral("--firmware"), QStringLiteral("21")});
    QVERIFY2(r.D().Connected, qPrintable(r.Sim.ErrorText()));
    QCOMPARE(r.D().DeviceType, QStringLiteral("KTX-D"));
    QCOMPARE(r.D().ChannelCount, 2);
    QCOMPARE(r.D().Version, QStringLiteral("2.1"));
    QCOMPARE(r.D().Serial, QStringLiteral("A00042"));
    QVERIFY(!r.D().Remote);

    r.Do("MU");
    QVERIFY(r.D().Remote);
    r.Do("MSXXXX"); // a wrong access code leaves the mode
    QVERIFY(!r.D().ServiceMode);
    r.Do("MS~~~~");
    QVERIFY(r.D().ServiceMode);
    r.Do("ML");
    QVERIFY(!r.D().Remote && !r.D().ServiceMode);
    QVERIFY(!r.P.Log().contains(QStringLiteral("~~~~")));
    QVERIFY(r.D().Connected);
}

void TstDriverSim::switchesStoredAcrossPowerCycle()
{
    TRig r({QStringLiteral("--remote")});
    r.Do("US?");
    const TSwitchsState initial = r.D().SwitchesState;
    QVERIFY(initial.CHANNEL1_ENABLED);
    r.Do("US1");
    QVERIFY(!r.D().SwitchesState.CHANNEL1_ENABLED);
    r.Do("US8");
    QVERIFY(r.D().SwitchesState.PM_ENABLED);
    r.Do("USS");
    r.Do("US2"); // not stored
    QCOMPARE(r.Sim.Command(QStringLiteral("power-cycle")).left(2), QStringLiteral("ok"));
    r.Do("M?");
    r.Do("MU");
    r.Do("US?");
    QVERIFY(!r.D().SwitchesState.CHANNEL1_ENABLED);
    QVERIFY(r.D().SwitchesState.CHANNEL2_ENABLED);
    QVERIFY(r.D().SwitchesState.PM_ENABLED);
    QVERIFY(r.P.Events.contains(QStringLiteral("Switch")));

    // A channel follows its enable switch.
    r.Do("UC?");
    QVERIFY(!r.D().Channels[1]->State.ENABLED);
    QVERIFY(r.D().Channels[2]->State.ENABLED && r.D().Channels[2]->State.TEC_ON);
}

void TstDriverSim::parameters()
{
    TRig r({QStringLiteral("--remote")});
    TSLDChannel &c2 = *r.D().Channels[2];
    for (int p : {0, 1, 2, 3, 4, 5, 6, 7, 9})
        r.D().ProceedComand(QStringLiteral("UP2%1").arg(p));
    QCOMPARE(r.D().FormatParamStr(2, 4, true), QStringLiteral("150.0"));
    QCOMPARE(r.D().FormatParamStr(2, 3, true), QStringLiteral("200.0"));
    QCOMPARE(c2.SetParams[0].Mask.size(), 6);
    QCOMPARE(r.D().FormatParamStr(2, 0, true), c2.SetParams[0].Mask);
    QCOMPARE(c2.SetParams[1].Value, 0); // channel 2 runs in APC mode
    QVERIFY(c2.SetParams[2].Value > 0);

    r.Do("UF24");
    QVERIFY(c2.SetParams[4].FactoryValue > 0);
    r.Do("UJ25012C");
    QCOMPARE(c2.SetParams[5].Value, 300);
    r.Do("UP25");
    QCOMPARE(c2.SetParams[5].Value, 300);

    // Setting a parameter belongs to service mode.
    r.Do("MS~~~~");
    r.Do("SP24007D");
    QCOMPARE(r.D().FormatParamStr(2, 4, true), QStringLiteral("12.5"));

    // Measured values follow the set points.
    QCOMPARE(r.D().MeasParam(2, 8, false), double(c2.SetParams[2].Value));
    const double tReal = r.D().MeasParam(2, 5, false);
    QVERIFY(qAbs(tReal - c2.SetParams[2].Value) < 50);
    QCOMPARE(r.D().MeasParam(2, 6, false), 0.0); // SLD off: no current
}

void TstDriverSim::temperatureAndPower_data()
{
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<bool>("reportsPower");
    QTest::newRow("firmware 1.x") << "14" << true;
    QTest::newRow("firmware 2.x") << "21" << false;
}

void TstDriverSim::temperatureAndPower()
{
    QFETCH(QString, firmware);
    QFETCH(bool, reportsPower);
    TRig r({QStringLiteral("--remote"), QStringLiteral("--firmware"), firmware});
    r.Do("UT");
    QVERIFY(r.D().RadiatorTemperature > 0 && r.D().RadiatorTemperature < 80);
    QCOMPARE(r.D().OutputPower, 0.0f);
    r.Do("UC?");
    r.D().SwitchPower(1);
    QVERIFY(r.D().Channels[1]->State.SLD_ON);
    QVERIFY(r.D().MeasParam(1, 6, false) > 0);
    r.Do("UT");
    QCOMPARE(r.D().OutputPower > 0, reportsPower);
    r.D().SwitchPower(9); // one is on: all go off
    QVERIFY(!r.D().Channels[1]->State.SLD_ON);
    r.D().SwitchPower(9); // none is on: all go on
    for (int c = 1; c <= 4; ++c)
        QVERIFY(r.D().Channels[c]->State.SLD_ON);
}

void TstDriverSim::storeResults()
{
    TRig r({QStringLiteral("--remote")});
    r.Do("UE");
    QVERIFY(r.D().EEPROMconfigurationStored);
    QCOMPARE(r.P.Messages, QStringList{QStringLiteral("Saved")});
    r.Sim.Command(QStringLiteral("fault storefail on"));
    r.Do("UE");
    QVERIFY(!r.D().EEPROMconfigurationStored);
    QCOMPARE(r.P.Messages.last(), QStringLiteral("Saving error"));
}

void TstDriverSim::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("logged");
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
    TRig r({QStringLiteral("--remote")});
    r.Do("UC?");
    const TChannelState before = r.D().Channels[1]->State;
    QVERIFY(r.D().Connected);
    QCOMPARE(r.Sim.Command(QStringLiteral("fault ") + fault).left(2), QStringLiteral("ok"));

    QElapsedTimer t;
    t.start();
    r.Do("UC?");
    if (fault.startsWith(u"bang")) // the message comes first; the reply follows it
        r.D().ParseString(r.D().GetLine());
    QCOMPARE(r.D().Connected, connected);
    QVERIFY2(t.elapsed() < 2 * 50 + 1100 + 300, qPrintable(QString::number(t.elapsed())));
    if (connected)
        QCOMPARE(r.D().Channels[1]->State, before);
    if (!logged.isEmpty())
        QVERIFY2(r.P.Log().contains(logged), qPrintable(r.P.Log().right(400)));
}

QTEST_GUILESS_MAIN(TstDriverSim)
#include "tst_driver_sim.moc"
