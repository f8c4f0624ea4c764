// The instrument session against sldsim: snapshots reach an event loop's thread by queued
// signal, operations are checked by the rules before anything is sent, the power-on delay runs
// on the worker, and stopping hands the instrument back; a session without polling (sldctl's)
// puts only its operations on the line, on its worker, and ends as its settings say. Built with
// ThreadSanitizer by
// ./test.sh as well.

#include "core/AuditLog.h"
#include "core/instrument/InstrumentSession.h"
#include "core/instrument/Rules.h"
#include "device/Driver.h"
#include "device/SldChannel.h"
#include "sim/SimProcess.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>

namespace
{

using TSnapshotPtr = TInstrumentSession::TSnapshotPtr;

// sldsim and a session on it; the simulator starts with settled TECs, under computer control
// unless told otherwise.
struct TRig {
    TSimProcess Sim;
    std::unique_ptr<TInstrumentSession> Session;

    explicit TRig(int powerOnDelayMs, QStringList simArgs = {}, bool remote = true,
                  const QString &auditPath = {}, bool switchOffOnStop = false,
                  const std::function<void(TInstrumentSession::TSettings &)> &tune = {})
        : Sim(simArgs << (remote ? "--remote" : "--local") << "--settle"
                      << "0")
    {
        TInstrumentSession::TSettings s;
        s.Port = Sim.PtyPath().toStdString();
        s.AuditPath = auditPath.toStdString();
        s.SwitchOffOnStop = switchOffOnStop;
        s.PollingPeriodMs = 100;
        s.PowerOnDelayMs = powerOnDelayMs;
        if (tune)
            tune(s);
        Session = std::make_unique<TInstrumentSession>(s);
    }
    TSnapshotPtr Snap() const { return Session->Snapshot(); }
    bool Ready() const
    {
        const TSnapshotPtr s = Snap();
        return s->Link == TLinkState::Connected && s->HasData;
    }
    // The channel's SLD_ON as the simulator holds it ("... ch2 1F 150mA ...").
    bool SimSldOn(int channel)
    {
        const QString reply = Sim.Command(QStringLiteral("state"));
        const QRegularExpression re(QStringLiteral(" ch%1 ([0-9A-F]{2}) ").arg(channel));
        const QRegularExpressionMatch m = re.match(reply);
        return m.hasMatch() &&
               ChannelStateFromByte(uint8_t(m.captured(1).toUInt(nullptr, 16))).SLD_ON;
    }
    QStringList Sent() { return Sim.Received(); }
};

TInstrumentSession::TOutcome Result(std::future<TInstrumentSession::TOutcome> f)
{
    return f.get();
}

} // namespace

Q_DECLARE_METATYPE(TInstrumentSession::THandBack)

class TstSession : public QObject
{
    Q_OBJECT
private slots:
    void snapshotsArriveQueued()
    {
        TRig r(0);
        QVERIFY2(r.Sim.IsRunning(), qPrintable(r.Sim.ErrorText()));
        QObject receiver;
        QList<TSnapshotPtr> got;
        bool onThisThread = true;
        connect(r.Session.get(), &TInstrumentSession::SnapshotPublished, &receiver,
                [&](const TSnapshotPtr &s) {
                    onThisThread = onThisThread && QThread::currentThread() == receiver.thread();
                    got << s;
                });
        QTRY_VERIFY_WITH_TIMEOUT(!got.isEmpty() && got.last()->HasData, 10000);
        QVERIFY(onThisThread);
        // Published in order, each a snapshot of its own.
        for (int i = 1; i < got.size(); ++i)
            QVERIFY(got[i]->Sequence > got[i - 1]->Sequence);
        QCOMPARE(got.last()->SerialNumber, std::string("123456"));
        QCOMPARE(got.last()->ChannelCount, 4);
    }

    void refusedBeforeAnythingIsSent_data()
    {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("reason");
        QTest::newRow("interlock open, one SLD")
            << QStringList{"--fault", "interlock=on"} << 2 << "InterlockOpen";
        QTest::newRow("interlock open, all SLDs")
            << QStringList{"--fault", "interlock=on"} << 0 << "InterlockOpen";
        QTest::newRow("channel disabled")
            << QStringList{"--switches", "0D"} << 2 << "ChannelDisabled";
        QTest::newRow("no such channel") << QStringList{} << 5 << "BadArgument";
    }
    void refusedBeforeAnythingIsSent()
    {
        QFETCH(QStringList, simArgs);
        QFETCH(int, channel);
        QFETCH(QString, reason);
        TRig r(0, simArgs);
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        const TInstrumentSession::TOutcome o = Result(r.Session->SwitchOn(channel));
        QVERIFY(!o.Ok);
        QCOMPARE(QString::fromStdString(o.Reason), reason);
        QVERIFY(!o.Description.empty());
        for (const QString &line : r.Sent())
            QVERIFY2(!line.startsWith(QStringLiteral("UC")) || line == QStringLiteral("UC?"),
                     qPrintable(line));
    }

    void powerOnDelayOnTheWorker()
    {
        TRig r(400);
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        const TInstrumentSession::TOutcome o = Result(r.Session->SwitchOn(1));
        QVERIFY2(o.Ok, o.Description.c_str());
        // Answered at once, the SLD still off while the delay runs.
        QCOMPARE(r.Snap()->PendingSwitchOn, 1);
        QVERIFY(!r.SimSldOn(1));
        QCOMPARE(QString::fromStdString(Result(r.Session->SwitchOn(2)).Reason),
                 QStringLiteral("PowerOnPending"));
        QTRY_VERIFY_WITH_TIMEOUT(r.Snap()->PendingSwitchOn < 0 && r.Snap()->Channels[0].SLDOn,
                                 10000);
        QVERIFY(r.SimSldOn(1));
        QVERIFY(!r.SimSldOn(2));
    }

    void switchOffCancelsTheDelay()
    {
        TRig r(60000);
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QVERIFY(Result(r.Session->SwitchOn(0)).Ok);
        QCOMPARE(r.Snap()->PendingSwitchOn, 0);
        QVERIFY(Result(r.Session->SwitchOff(0)).Ok);
        QCOMPARE(r.Snap()->PendingSwitchOn, -1);
        QVERIFY(!r.Snap()->AnySLDOn());
        QVERIFY(!r.Sent().contains(QStringLiteral("UC9")));
    }

    // Every operation is recorded with its arguments, who asked and its outcome, the delayed
    // switch-on and the hand-back at the end included; an access code never.
    void auditRecords()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
        {
            TRig r(0, {"--fault", "interlock"}, true, path);
            QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
            const TInstrumentSession::TClient client{"lab-pc-7", 4242, {}, {}};
            QVERIFY(!Result(r.Session->SwitchOn(1, client)).Ok);
            QVERIFY(Result(r.Session->SetSwitch(5, 0, client)).Ok);
            Result(r.Session->SendLine("MSab12"));
            QVERIFY(!Result(r.Session->SendLine("UC1\rUC2")).Ok);
            QVERIFY(Result(r.Session->Local()).Ok);
            r.Session->Stop();
        }
        const QList<TAuditRecord> read = TAuditLog(path).Read();
        QStringList seen;
        for (const TAuditRecord &a : read) {
            QCOMPARE(a.FrontEnd, QStringLiteral("tango"));
            QCOMPARE(a.Pid, qint64(QCoreApplication::applicationPid()));
            seen << a.Operation + u' ' + a.Result + u' ' + a.Reason;
        }
        QCOMPARE(seen,
                 (QStringList{"sld_on refused InterlockOpen", "switch done ", "raw_line done ",
                              "raw_line refused BadArgument", "local done ", "local done "}));
        QCOMPARE(read[0].ClientHost, QStringLiteral("lab-pc-7"));
        QCOMPARE(read[0].ClientPid, 4242);
        QCOMPARE(read[0].Arguments.value("channel").toInt(), 1);
        QVERIFY(!read[0].Detail.isEmpty());
        QCOMPARE(read[1].Arguments.value("name").toString(), QStringLiteral("INTERLOCK"));
        QCOMPARE(read[1].Arguments.value("on").toBool(), false);
        QCOMPARE(read[2].Arguments.value("line").toString(), QStringLiteral("MS****"));
        QVERIFY(read[4].ClientHost.isEmpty());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("ab12"));
    }

    // A lost line is tried again by itself. The same instrument gets back its control mode and
    // nothing else: no SLD switched on, a pending power-on delay cancelled, unless a long loss
    // with "switch every SLD off first" switches them off; another instrument is not taken.
    void reconnectsByItself_data()
    {
        QTest::addColumn<QString>("replugSerial"); // another instrument when set
        QTest::addColumn<bool>("powerCut");        // the instrument comes back local, SLDs off
        QTest::addColumn<bool>("switchOffAfterLongLoss");
        QTest::newRow("cable pulled") << QString() << false << false;
        QTest::newRow("power cut while unplugged") << QString() << true << false;
        QTest::newRow("long loss, switch every SLD off") << QString() << false << true;
        QTest::newRow("another instrument") << "654321" << false << false;
    }
    void reconnectsByItself()
    {
        QFETCH(QString, replugSerial);
        QFETCH(bool, powerCut);
        QFETCH(bool, switchOffAfterLongLoss);
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyUSB7"));
        const QString audit = dir.filePath(QStringLiteral("audit.jsonl"));
        // The power cut brings the instrument back in the mode it starts in: local.
        TRig r(60000, {"--link", link}, !powerCut, audit, switchOffAfterLongLoss,
               [&](TInstrumentSession::TSettings &s) {
                   s.Port = link.toStdString();
                   s.AutoReconnect = true;
                   s.LongLossMs = 0;
               });
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        if (powerCut)
            QVERIFY(Result(r.Session->Remote()).Ok);
        if (switchOffAfterLongLoss) {
            QVERIFY(Result(r.Session->SendLine("UC2")).Ok);
            QVERIFY(r.SimSldOn(2));
        } else {
            QVERIFY(Result(r.Session->SwitchOn(1)).Ok);
            QCOMPARE(r.Snap()->PendingSwitchOn, 1);
        }

        QVERIFY(r.Sim.Unplug());
        QTRY_VERIFY_WITH_TIMEOUT(r.Snap()->Waiting, 10000);
        const TSnapshotPtr lost = r.Snap();
        QCOMPARE(lost->PendingSwitchOn, -1);
        if (!switchOffAfterLongLoss)
            QVERIFY2(lost->LastAction.find("cancelled") != std::string::npos,
                     lost->LastAction.c_str());
        QVERIFY(StatusOf(*lost, 0).find("waiting for the instrument on ttyUSB7") !=
                std::string::npos);
        const TInstrumentSession::TOutcome refused = Result(r.Session->SwitchOn(1));
        QCOMPARE(QString::fromStdString(refused.Reason), QStringLiteral("NotConnected"));
        QVERIFY(refused.Description.find("waiting for the instrument") != std::string::npos);

        if (powerCut)
            QVERIFY(r.Sim.Command(QStringLiteral("power-cycle")).startsWith("ok"));
        r.Sim.Command(QStringLiteral("received clear"));
        QVERIFY(r.Sim.Replug(replugSerial));
        if (!replugSerial.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(r.Snap()->OtherInstrument, 15000);
            const TSnapshotPtr other = r.Snap();
            QCOMPARE(other->Link, TLinkState::Failed);
            QVERIFY(!other->Waiting);
            QVERIFY(other->FaultReason.find("654321") != std::string::npos);
            QVERIFY(other->FaultReason.find("123456") != std::string::npos);
            QCOMPARE(r.Sent(), (QStringList{"I", "M?"})); // identified, nothing more
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 15000);
        QVERIFY(r.Snap()->Remote);
        QVERIFY(!r.SimSldOn(1));
        QVERIFY(!r.SimSldOn(2));
        const QStringList sent = r.Sent();
        QVERIFY2(!sent.contains(QStringLiteral("UC1")), qPrintable(sent.join(u' ')));
        for (const QString &line : sent)
            QVERIFY2(!line.startsWith(QStringLiteral("US")) || line == QStringLiteral("US?"),
                     qPrintable(line));
        if (switchOffAfterLongLoss) // before anything else
            QCOMPARE(sent.mid(0, 4), (QStringList{"I", "M?", "UC?", "UC9"}));
        QStringList seen;
        for (const TAuditRecord &a : TAuditLog(audit).Read())
            if (a.Arguments.value(QStringLiteral("after_loss")).toBool())
                seen << a.Operation + u' ' + a.Result;
        QStringList expected;
        if (switchOffAfterLongLoss)
            expected << QStringLiteral("sld_off done");
        if (powerCut)
            expected << QStringLiteral("remote done");
        QCOMPARE(seen, expected);
    }

    // A self test cut short by a lost line could not switch its SLD off: it goes off as soon as
    // the instrument is back, before anything else.
    void selfTestCutByALoss()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyUSB8"));
        TRig r(0, {"--link", link}, true, {}, false, [&](TInstrumentSession::TSettings &s) {
            s.Port = link.toStdString();
            s.AutoReconnect = true;
            s.SelfTest = {1500, 3000, 20}; // each SLD on long enough to pull the cable
        });
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QVERIFY(Result(r.Session->SelfTest()).Ok);
        QTRY_VERIFY_WITH_TIMEOUT(r.SimSldOn(1), 30000);
        QVERIFY(r.Sim.Unplug());
        QTRY_VERIFY_WITH_TIMEOUT(r.Snap()->Waiting && !r.Snap()->SelfTestRunning, 20000);
        QVERIFY(r.SimSldOn(1)); // the instrument runs on, emitting
        r.Sim.Command(QStringLiteral("received clear"));
        QVERIFY(r.Sim.Replug());
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 15000);
        QVERIFY(!r.SimSldOn(1));
        QCOMPARE(r.Sent().mid(0, 4), (QStringList{"I", "M?", "UC?", "UC9"}));
    }

    // Stopping hands the instrument back; the SLDs stay as they are unless the setting says to
    // switch them off first, which is checked before "ML".
    void stopHandsTheInstrumentBack_data()
    {
        QTest::addColumn<bool>("switchOffOnStop");
        QTest::newRow("SLDs left as they are") << false;
        QTest::newRow("every SLD off first") << true;
    }
    void stopHandsTheInstrumentBack()
    {
        QFETCH(bool, switchOffOnStop);
        QTemporaryDir dir;
        const QString audit = dir.filePath(QStringLiteral("audit.jsonl"));
        TRig r(0, {}, true, audit, switchOffOnStop);
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QVERIFY(Result(r.Session->SwitchOn(3)).Ok);
        QTRY_VERIFY_WITH_TIMEOUT(r.SimSldOn(3), 10000);
        r.Session->Stop();
        // Front-panel control again; stopping switches nothing unless told to.
        const QStringList sent = r.Sent();
        QVERIFY(sent.endsWith(QStringLiteral("ML")));
        QCOMPARE(r.SimSldOn(3), !switchOffOnStop);
        QCOMPARE(
            sent.mid(sent.size() - 4, 3) ==
                QStringList({QStringLiteral("UC?"), QStringLiteral("UC9"), QStringLiteral("UC?")}),
            switchOffOnStop);
        QVERIFY(r.Sim.Command(QStringLiteral("state")).startsWith(QStringLiteral("ok mode L")));
        QCOMPARE(QString::fromStdString(Result(r.Session->Remote()).Reason),
                 QStringLiteral("Stopping"));
        bool recorded = false;
        for (const TAuditRecord &a : TAuditLog(audit).Read())
            recorded = recorded || (a.Operation == QStringLiteral("sld_off") &&
                                    a.Result == QStringLiteral("done") &&
                                    a.Arguments.value(QStringLiteral("on_stop")).toBool());
        QCOMPARE(recorded, switchOffOnStop);
    }

    // Lines that decode as nothing read nothing: each value keeps the time it was last read
    // until the session gives the instrument up.
    void readTimesStopWithTheReplies()
    {
        TRig r(0);
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready() && r.Snap()->ReadAt.IReal[3] != TReadTime{}, 10000);
        const TReadTime identified = r.Snap()->ReadAt.Identification;
        QVERIFY(r.Snap()->ReadAt.Temperature >= identified);
        QVERIFY(r.Sim.Command("fault garbage on").startsWith("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(r.Snap()->Link == TLinkState::Failed, 20000);
        // Given up after about 7 s without a decoded reply, while garbage kept coming: no value
        // was stamped as read in that time.
        const auto failedAt = std::chrono::system_clock::now();
        const TReadTimes &t = r.Snap()->ReadAt;
        for (TReadTime v : {t.Mode, t.ChannelStates, t.Switches, t.Temperature, t.IReal[0],
                            t.TReal[1], t.ITEC[2], t.IPDReal[3], t.ISet[0]}) {
            QVERIFY(v != TReadTime{});
            QVERIFY(failedAt - v >= std::chrono::seconds(6));
        }
        QCOMPARE(t.Identification, identified);
    }

    void rawLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("reason"); // empty: done
        QTest::addColumn<bool>("sent");
        QTest::newRow("a query") << "UT"
                                 << "" << true;
        QTest::newRow("refused by the instrument") << "XY"
                                                   << "LineRefused" << true;
        QTest::newRow("a second line smuggled in") << "UT\rML"
                                                   << "BadArgument" << false;
        QTest::newRow("longer than any command")
            << "UT" + QString(20, u'0') << "BadArgument" << false;
        QTest::newRow("empty") << ""
                               << "BadArgument" << false;
    }
    // Service staff's raw line: in any control mode, with the instrument's reply.
    void rawLine()
    {
        QFETCH(QString, line);
        QFETCH(QString, reason);
        QFETCH(bool, sent);
        TRig r(0, {}, false);
        QTRY_VERIFY_WITH_TIMEOUT(r.Ready(), 10000);
        QVERIFY(!r.Snap()->Remote);
        QVERIFY(r.Sim.Command("received clear").startsWith("ok"));
        const TInstrumentSession::TOutcome o = Result(r.Session->SendLine(line.toStdString()));
        QCOMPARE(QString::fromStdString(o.Reason), reason);
        QCOMPARE(o.Ok, reason.isEmpty());
        if (reason.isEmpty())
            QVERIFY2(o.Reply.rfind("UT", 0) == 0, o.Reply.c_str());
        if (reason == "LineRefused")
            QCOMPARE(o.Reply.front(), '!');
        QTRY_COMPARE_WITH_TIMEOUT(r.Sent().contains(line), sent, 2000);
        QVERIFY(!r.Sent().contains(QStringLiteral("ML")));
    }

    void withoutPolling_data()
    {
        using THandBack = TInstrumentSession::THandBack;
        QTest::addColumn<THandBack>("handBack");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<bool>("remoteAtEnd");
        QTest::newRow("hands back always")
            << THandBack::Always << false << QStringList{"I", "M?", "MU", "UT", "ML"} << false;
        QTest::newRow("hands back what it took")
            << THandBack::IfTaken << false << QStringList{"I", "M?", "MU", "UT", "ML"} << false;
        QTest::newRow("found remote, nothing taken")
            << THandBack::IfTaken << true << QStringList{"I", "M?", "UT"} << true;
        QTest::newRow("never hands back")
            << THandBack::Never << false << QStringList{"I", "M?", "MU", "UT"} << true;
    }
    // Identified, then only what is asked goes on the line, from the worker; the end is the
    // settings'.
    void withoutPolling()
    {
        QFETCH(TInstrumentSession::THandBack, handBack);
        QFETCH(bool, remote);
        QFETCH(QStringList, sent);
        QFETCH(bool, remoteAtEnd);
        TSimProcess sim({remote ? "--remote" : "--local", "--settle", "0"});
        TInstrumentSession::TSettings settings;
        settings.Port = sim.PtyPath().toStdString();
        settings.PollingPeriodMs = 0;
        settings.HandBack = handBack;
        TInstrumentSession session(settings);
        const TInstrumentSession::TOutcome connected = session.Connection().get();
        QVERIFY2(connected.Ok, connected.Description.c_str());
        QCOMPARE(connected.Model->Remote, remote);
        // A refresh at any period would have put its queries on the line by now.
        QTest::qWait(300);
        QCOMPARE(sim.Received(), QStringList({"I", "M?"}));

        const TInstrumentSession::TOutcome taken = Result(session.TakeControl());
        QVERIFY2(taken.Ok, taken.Description.c_str());
        QVERIFY(taken.Model->Remote);
        std::thread::id ranOn;
        const TInstrumentSession::TOutcome read = Result(session.Run([&](TDriver &drv) {
            ranOn = std::this_thread::get_id();
            TInstrumentSession::TOutcome o;
            o.Ok = drv.Transact(QStringLiteral("UT"));
            return o;
        }));
        QVERIFY(read.Ok);
        QVERIFY(ranOn != std::this_thread::get_id());
        QCOMPARE(read.Model->RadiatorTemperature, 25);
        QCOMPARE(session.Snapshot()->HeatSinkTemperature, 25);
        session.Stop();
        QVERIFY(session.Ended().Ok);
        QCOMPARE(sim.Received(), sent);
        QCOMPARE(sim.Command(QStringLiteral("state"))
                     .startsWith(remoteAtEnd ? "ok mode U" : "ok mode L"),
                 true);
    }
};

QTEST_GUILESS_MAIN(TstSession)
#include "tst_session.moc"
