// The trend recorder and sampler over the real driver and sldsim: which replies become which
// samples, gaps when reading stops, and the sampler's record and its turn-taking.

#include "core/TrendRecorder.h"
#include "core/TrendSampler.h"
#include "device/Driver.h"
#include "tests/support/SimRig.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

namespace
{

// The common rig (no answer latency) with a trend recorder on its driver, on a clock of its own.
struct TRig : TSimRig {
    TTrendRecorder *Rec; // a child of the driver
    qint64 Clock = 1'000'000;

    explicit TRig(QStringList args)
        : TSimRig(args << "--latency"
                       << "0",
                  OpenLater),
          Rec(new TTrendRecorder(&Drv))
    {
        Rec->SetClock([this] { return Clock += 10; });
        Open();
    }

    TTrendStore &St() { return Rec->Store(); }
    void Do(const QString &cmd) { Drv.Transact(cmd); }
    int Id(const QString &key) { return St().Find(key); }
    // The value last recorded for key; NaN in a gap, and when the series does not exist.
    float Last(const QString &key)
    {
        const int id = Id(key);
        return id < 0 ? NAN : St().ValueAt(id, std::numeric_limits<qint64>::max());
    }
};

} // namespace

class TstTrendRecorder : public QObject
{
    Q_OBJECT
private slots:
    void repliesBecomeSamples_data();
    void repliesBecomeSamples();
    void everyReplyWhoeverHandlesIt();
    void malformedValuesAreNotRecorded();
    void gapWhenReadingStops_data();
    void gapWhenReadingStops();
    void samplerRecord();
    void samplerWaitsItsTurn();
    void samplerOnlyWhileReading();
    void samplerStopsWhenTheDeviceIsLost();
    void samplerEveryNSeconds();
};

void TstTrendRecorder::repliesBecomeSamples_data()
{
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("unit");
    QTest::newRow("channel states: SLD on/off per channel")
        << QStringList{"--type", "KTX-T"} << "UC?" << QStringList{} << "SLD2"
        << "on/off";
    QTest::newRow("temperature and power, firmware 1.x")
        << QStringList{"--firmware", "14"} << "UT" << QStringList{"temperature", "power"}
        << "Output power"
        << "mW";
    QTest::newRow("temperature only, firmware 2.x")
        << QStringList{"--firmware", "21"} << "UT" << QStringList{"temperature"}
        << "Heat-sink temperature"
        << "°C";
    QTest::newRow("measured T_REAL")
        << QStringList{} << "UM15" << QStringList{"ch1.5"} << "SLD1 T_REAL"
        << "Ohm";
    QTest::newRow("measured I_TEC, channel 2")
        << QStringList{"--type", "KTX-D"} << "UM21" << QStringList{"ch2.1"} << "SLD2 I_TEC"
        << "A";
}

void TstTrendRecorder::repliesBecomeSamples()
{
    QFETCH(QStringList, sim);
    QFETCH(QString, command);
    QFETCH(QStringList, keys);
    QFETCH(QString, name);
    QFETCH(QString, unit);
    TRig r(sim << "--remote");
    QCOMPARE(r.St().SeriesCount(), 0); // identification and mode carry no values
    r.Do("UC9"); // SLDs on, so currents and power are not zero; its reply is a channel state
    r.Do(command);
    for (int c = 1; c <= r.Drv.Model().ChannelCount; ++c)
        keys << TTrendRecorder::SldKey(c);
    QStringList found;
    for (int id = 0; id < r.St().SeriesCount(); ++id)
        found << r.St().Info(id).Key;
    found.sort();
    keys.sort();
    QCOMPARE(found, keys);

    int named = -1;
    for (int id = 0; id < r.St().SeriesCount(); ++id)
        if (r.St().Info(id).Name == name)
            named = id;
    QVERIFY(named >= 0);
    QCOMPARE(r.St().Info(named).Unit, unit);
    QCOMPARE(r.St().Info(named).Step, unit == "on/off");

    // The values are the model's, as the program shows them.
    const TDeviceModel &d = r.Drv.Model();
    if (command == "UC?") {
        for (int c = 1; c <= d.ChannelCount; ++c) {
            QVERIFY(d.Channels[c].State.SLD_ON);
            QCOMPARE(r.Last(TTrendRecorder::SldKey(c)), 1.0f);
        }
    } else if (command == "UT") {
        QCOMPARE(r.Last("temperature"), float(d.RadiatorTemperature));
        if (keys.contains("power")) {
            QVERIFY(d.OutputPower > 0);
            QCOMPARE(r.Last("power"), d.OutputPower);
        }
    } else {
        const int c = command.mid(2, 1).toInt(), p = command.mid(3, 1).toInt();
        const TChannelParameter &e = d.Channels[c].Params[p];
        QCOMPARE(r.Last(keys[0]), float(e.Value * e.Factor));
    }
}

void TstTrendRecorder::everyReplyWhoeverHandlesIt()
{
    TRig r({"--remote"});
    // The service window handles replies too while it is shown.
    QStringList handled;
    QObject::connect(&r.Drv, &TDriver::ReplyDecoded, [&](const QString &s) { handled << s; });
    r.Do("UT");
    r.Do("UM16");
    QCOMPARE(handled.size(), 2);
    QCOMPARE(r.St().Count(r.Id("temperature")), 1);
    QCOMPARE(r.St().Count(r.Id("ch1.6")), 1);
}

void TstTrendRecorder::malformedValuesAreNotRecorded()
{
    TRig r({"--remote"});
    r.Do("UM15");
    r.Do("UT");
    const float before = r.Last("ch1.5");
    r.Drv.ParseString("UM15zz"); // the driver logs it and keeps its value
    r.Drv.ParseString("UTzz");   // the driver drops the whole reply
    r.Drv.ParseString("UM95ABCD");
    r.Drv.ParseString("UM16zz"); // no series yet: nothing to break
    // The reading was made and brought no value: the line breaks there, the old value stays
    // where it was read.
    QCOMPARE(r.St().Count(r.Id("ch1.5")), 2);
    QVERIFY(std::isnan(r.Last("ch1.5")));
    QCOMPARE(r.St().At(r.Id("ch1.5"), 0).V, before);
    QCOMPARE(r.St().Count(r.Id("temperature")), 1);
    QCOMPARE(r.Id("ch9.5"), -1);
    QCOMPARE(r.Id("ch1.6"), -1);
}

void TstTrendRecorder::gapWhenReadingStops_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("local control") << "local";
    QTest::newRow("device lost") << "lost";
}

void TstTrendRecorder::gapWhenReadingStops()
{
    QFETCH(QString, how);
    TRig r({"--remote"});
    r.Do("UT");
    r.Do("UM11");
    QVERIFY(!std::isnan(r.Last("temperature")));
    if (how == "local") {
        r.Do("ML");
    } else {
        QVERIFY(r.Sim.Command("fault noreply on").startsWith("ok"));
        r.Do("UT");
        QVERIFY(!r.Drv.Model().Connected);
    }
    // The recorder looks on its own; no reply needs to come.
    QTRY_VERIFY(std::isnan(r.Last("temperature")));
    QVERIFY(std::isnan(r.Last("ch1.1")));
    const qint64 gaps = r.St().Count(r.Id("temperature"));
    QTest::qWait(300);
    QCOMPARE(r.St().Count(r.Id("temperature")), gaps); // one gap, not one per look

    // Reading again: the line goes on after the gap.
    if (how == "local") {
        r.Do("MU");
    } else {
        QVERIFY(r.Sim.Command("faults off").startsWith("ok"));
        r.Drv.Open(r.Sim.PtyPath());
    }
    r.Do("UT");
    QVERIFY(!std::isnan(r.Last("temperature")));
    QCOMPARE(r.St().Decimate(r.Id("temperature"), 0, r.Clock + 1000, 100).size(), 2);
}

namespace
{
// A runner with the line to itself: each record is read at once.
void AtOnce(std::function<void()> record)
{
    record();
}
} // namespace

void TstTrendRecorder::samplerRecord()
{
    TRig r({"--remote", "--type", "KTX-D"});
    TTrendSampler s(&r.Drv, AtOnce);
    s.SetEnabled(true);
    const int before = r.Sent().size();
    s.Tick();
    QCOMPARE(r.Sent().mid(before),
             (QStringList{"UM11", "UM15", "UM16", "UM17", "UM21", "UM25", "UM26", "UM27", "UT"}));
    QCOMPARE(s.Records(), 1);
    for (const char *key : {"ch1.1", "ch1.5", "ch1.6", "ch1.7", "ch2.1", "ch2.5", "ch2.6", "ch2.7",
                            "temperature", "power"})
        QVERIFY2(r.Id(key) >= 0 && r.St().Count(r.Id(key)) == 1, key);
}

// A record waits in the runner until the line is free; ticks meanwhile hand over no second one,
// and once it has been read the next tick hands over the next.
void TstTrendRecorder::samplerWaitsItsTurn()
{
    TRig r({"--remote"});
    QList<std::function<void()>> waiting;
    TTrendSampler s(&r.Drv, [&](std::function<void()> record) { waiting << std::move(record); });
    s.SetEnabled(true);
    const int before = r.Sent().size();
    s.Tick();
    s.Tick();
    s.Tick();
    QCOMPARE(waiting.size(), 1);
    QCOMPARE(r.Sent().size(), before); // nothing is sent until the runner reads it
    waiting.takeFirst()();
    QCOMPARE(s.Records(), 1);
    s.Tick();
    QCOMPARE(waiting.size(), 1);
}

void TstTrendRecorder::samplerOnlyWhileReading()
{
    TRig r({"--remote"});
    TTrendSampler s(&r.Drv, AtOnce);
    s.Tick(); // not enabled
    s.SetEnabled(true);
    r.Do("ML");
    const int before = r.Sent().size();
    s.Tick(); // under local control
    QTest::qWait(50);
    QCOMPARE(r.Sent().size(), before);
    QCOMPARE(s.Records(), 0);
}

void TstTrendRecorder::samplerStopsWhenTheDeviceIsLost()
{
    TRig r({"--remote"});
    TTrendSampler s(&r.Drv, AtOnce);
    s.SetEnabled(true);
    QVERIFY(r.Sim.Command("fault noreply on").startsWith("ok"));
    const int before = r.Sent().size();
    s.Tick();
    QCOMPARE(r.Sent().mid(before), QStringList{"UM11"});
    QCOMPARE(s.Records(), 0);
    QVERIFY(!r.Drv.Model().Connected);
}

void TstTrendRecorder::samplerEveryNSeconds()
{
    TRig r({"--remote", "--type", "KTX-S"});
    TTrendSampler s(&r.Drv, AtOnce);
    s.SetIntervalSeconds(0); // at least a second
    QCOMPARE(s.IntervalSeconds(), 1);
    s.SetEnabled(true);
    QTRY_COMPARE_WITH_TIMEOUT(s.Records(), 2, 5000);
    s.SetEnabled(false);
    const int n = r.Sent().size();
    QTest::qWait(1200);
    QCOMPARE(r.Sent().size(), n);
}

QTEST_GUILESS_MAIN(TstTrendRecorder)
#include "tst_trendrecorder.moc"
