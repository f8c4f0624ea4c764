// The main window as the program runs it: its conversation with the instrument on a thread of
// its own, the window drawing what the cycle tells it. Against sldsim, in real time.

#include "core/AuditLog.h"
#include "core/share/HolderClient.h"
#include "core/share/SocketPlace.h"
#include "device/Commands.h"
#include "tests/main/MainTestKit.h"
#include "ui/selftest/SelfTestWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>

namespace
{

// With TERVALONIQUE_SCREENSHOTS set to a folder, saves what the window shows there.
void Shot(QWidget *w, const char *name)
{
    const QString dir = qEnvironmentVariable("TERVALONIQUE_SCREENSHOTS");
    if (!dir.isEmpty())
        w->grab().save(dir + u'/' + QLatin1String(name) + ".png");
}

struct TRig : TMainRig {
    // simArgs: more of sldsim's options; "--local" in place of "--remote".
    explicit TRig(TSeamDouble &seam, const QByteArray &ini = {}, const QByteArray &settings = {},
                  const QStringList &simArgs = {}, int powerOnDelay = 300)
        : TMainRig(seam,
                   QStringList{simArgs.contains("--local") ? "--local" : "--remote", "--type",
                               "KTX-D", "--latency", "0", "--baud", "0", "--access-code", "ab12"}
                       << simArgs,
                   ini, powerOnDelay, TProgramSession::TThreading::Own, settings)
    {
        // Nothing goes on the line from the window's thread.
        QObject::connect(
            &Drv, &TDriver::LineSent, &FWatching,
            [this](const QString &line) {
                if (QThread::currentThread() == Form->thread())
                    SentByWindow << line;
            },
            Qt::DirectConnection);
    }
    ~TRig() { QVERIFY2(SentByWindow.isEmpty(), qPrintable(SentByWindow.join(u' '))); }
    QObject FWatching;
    QStringList SentByWindow; // written on the window's thread only
    QString State() { return Child<QLabel>(Form.get(), "StateLabel")->text(); }
    QWidget *W(const char *name) { return Child<QWidget>(Form.get(), name); }
    bool SentNow(const QString &line) { return Sent().contains(line); }
};

} // namespace

class TstMainThread : public QObject
{
    Q_OBJECT
    TSeamDouble Seam;

private slots:
    void initTestCase() { SetDialogSeam(&Seam); }
    void init()
    {
        Seam.Reset();
        Seam.ConfirmAnswer = true;
    }
    void cleanupTestCase()
    {
        SetDialogSeam(nullptr);
        RemoveSettings();
    }

    // Polling runs off the window's thread; the window shows what it read.
    void pollsOnItsOwnThread()
    {
        TRig r(Seam);
        std::atomic<bool> offWindowThread = false;
        QObject watching;
        connect(
            &r.Drv, &TDriver::LineSent, &watching,
            [&] {
                if (QThread::currentThread() != r.Form->thread())
                    offWindowThread = true;
            },
            Qt::DirectConnection);
        QTRY_VERIFY_WITH_TIMEOUT(r.SentNow("UC?"), 10000);
        QVERIFY(offWindowThread);
        QTRY_COMPARE(r.State(), QString("Remote"));
        QVERIFY(r.Form.Session->Polling());
    }

    // An SLD goes on after its power-on delay, and the window shows it on.
    void sldOnAfterTheDelay()
    {
        TRig r(Seam);
        QTRY_VERIFY(r.Form->View().Model->Connected && r.Form->View().Model->Remote);
        r.Form->SldButtonClick(1);
        QTRY_VERIFY_WITH_TIMEOUT(r.SentNow("UC1"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Channels[1].State.SLD_ON, 10000);
        QCOMPARE(r.Form->View().PendingSld, 0);
        QTest::qWait(200); // the next redraw
        Shot(r.Form.get(), "main-threaded-sld1-on");
        r.Form->SldButtonClick(1); // off again, at once
        QTRY_VERIFY_WITH_TIMEOUT(!r.Form->View().Model->Channels[1].State.SLD_ON, 10000);
    }

    // A pulled cable: the window shows that it reconnects (the values as last read, greyed,
    // the pending switch-on cancelled), and is back by itself with its control mode and
    // nothing switched on; another instrument plugged in is asked about first.
    void reconnectsByItself_data()
    {
        QTest::addColumn<QString>("replugSerial"); // another instrument when set
        QTest::addColumn<bool>("powerCut");        // back local, from a local start
        // SLD 1 on as the cable goes; SWITCHOFFONSTOP=1 with LONGLOSS=0: every loss is long.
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
        const QString link = dir.filePath(QStringLiteral("ttyUSB5"));
        QStringList simArgs{"--link", link, "--serial", "123456"};
        if (powerCut)
            simArgs << "--local";
        TRig r(Seam, {}, switchOffAfterLongLoss ? "SWITCHOFFONSTOP=1\nLONGLOSS=0\n" : "", simArgs,
               switchOffAfterLongLoss ? 0 : 60000);
        auto *status = Child<QLabel>(r.Form.get(), "StatusLine");
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Connected, 10000);
        if (powerCut)
            r.Form->RemoteButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Remote, 10000);
        const QString caption = r.Form->windowTitle();
        r.Form->SldButtonClick(1);
        if (switchOffAfterLongLoss)
            QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Channels[1].State.SLD_ON, 10000);
        else
            QCOMPARE(r.Form->View().PendingSld, 1);

        QVERIFY(r.Sim.Unplug());
        QTRY_VERIFY2_WITH_TIMEOUT(
            status->text().startsWith("Reconnecting: waiting for the instrument on ttyUSB5"),
            qPrintable(status->text()), 15000);
        QVERIFY2(status->text().contains("values as read at "), qPrintable(status->text()));
        QCOMPARE(status->text().contains("SLD 1's power-on delay was cancelled"),
                 !switchOffAfterLongLoss);
        QCOMPARE(r.Form->windowTitle(), caption + QString::fromUtf8(" \u2014 reconnecting"));
        // The last values stay in view, greyed; nothing can be switched meanwhile.
        QVERIFY(r.W("RemotePanel")->isVisible());
        QVERIFY(!r.W("RemotePanel")->isEnabled());
        QVERIFY(!Child<QLabel>(r.Form.get(), "TemperatureLabel")->isEnabled());
        QVERIFY(Seam.Messages.isEmpty()); // no dialog per try
        Shot(r.Form.get(), "main-reconnecting");

        if (powerCut)
            QVERIFY(r.Sim.Command("power-cycle").startsWith("ok"));
        const int before = int(r.Sent().size());
        QVERIFY(r.Sim.Replug(replugSerial));
        if (!replugSerial.isEmpty()) {
            // Asked first; taken only with the operator's yes.
            QTRY_COMPARE_WITH_TIMEOUT(Seam.Confirms, 1, 15000);
            QTRY_VERIFY_WITH_TIMEOUT(r.Form->windowTitle().contains("S/N 654321"), 10000);
            QTRY_VERIFY2_WITH_TIMEOUT(status->text().startsWith("Connected to"),
                                      qPrintable(status->text()), 10000);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("Connected to"), 15000);
        // The status says connected as soon as a reply came; the view is live once the restore
        // after the loss has ended.
        QTRY_VERIFY(r.W("RemotePanel")->isEnabled());
        QCOMPARE(r.Form->windowTitle(), caption);
        QVERIFY(r.Form->View().Model->Remote);
        QTest::qWait(500); // long enough for a delayed switch-on that should not come
        const QStringList sent = r.SentAfter(before);
        QVERIFY2(!sent.contains("UC1"), qPrintable(sent.join(u' ')));
        if (switchOffAfterLongLoss) // before anything else
            QCOMPARE(sent.mid(0, 4), (QStringList{"I", "M?", "UC?", "UC9"}));
        // Computer control taken back, and only when the instrument came back local.
        QCOMPARE(sent.contains(Commands::ToRemote(QStringLiteral("KTX-D"))), powerCut);
        const QString state = r.Rig.State();
        static const QRegularExpression channel(QStringLiteral(" ch\\d ([0-9A-F]{2}) "));
        for (auto it = channel.globalMatch(state); it.hasNext();)
            QVERIFY2(!(it.next().captured(1).toInt(nullptr, 16) & 0x20), qPrintable(state));
    }

    // The window's changes are in the audit log as the window's, each with its result once the
    // instrument has answered; the power adjustment dialog's store with the levels it sent.
    void changesAreAudited()
    {
        const TAuditLog log(TAuditLog::DefaultPath());
        const auto records = [&log](const QDateTime &since) {
            QList<TAuditRecord> own;
            for (const TAuditRecord &a : log.Read(since))
                if (a.Pid == QCoreApplication::applicationPid() && a.FrontEnd == "window")
                    own << a;
            return own;
        };
        const auto mine = [&records](const QDateTime &since) {
            QStringList seen;
            for (const TAuditRecord &a : records(since))
                seen << a.Operation + u' ' + a.Result;
            return seen;
        };
        TRig r(Seam);
        QTRY_VERIFY(r.Form->View().Model->Remote);
        const QDateTime since = QDateTime::currentDateTime();
        r.Form->SldButtonClick(1);
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Channels[1].State.SLD_ON, 10000);
        r.Form->SldButtonClick(1);
        QTRY_VERIFY_WITH_TIMEOUT(mine(since).size() == 2, 10000);
        Seam.ShowModals = true;
        Seam.Answer = [&](QDialog *d, int) {
            // The levels are read (the wait cursor goes) before Save is pressed.
            QTRY_VERIFY(r.SentNow("UP25") && !QApplication::overrideCursor());
            QTest::mouseClick(Child<QPushButton>(d, "SaveButton"), Qt::LeftButton);
        };
        r.Form->ServiceModeButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(mine(since).size() == 3, 10000);
        r.Form->RemoteButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(mine(since).size() == 4, 10000);
        QCOMPARE(mine(since),
                 (QStringList{"sld_on done", "sld_off done", "power_store done", "local done"}));
        const TAuditRecord store = records(since)[2];
        QCOMPARE(store.Arguments.value("levels").toArray().size(), 2);
    }

    // Data-log records are read by the cycle and written to the data file.
    void dataLogRecords()
    {
        TRig r(Seam);
        QFile::remove(DataLog::FilePath());
        QTRY_VERIFY(r.Form->View().Model->Remote);
        Child<QLineEdit>(r.Form.get(), "Edit1")->setText("1");
        Child<QCheckBox>(r.Form.get(), "DataLogCheckBox")->click();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(DataLog::FilePath()).size() > 0, 10000);
        Child<QCheckBox>(r.Form.get(), "DataLogCheckBox")->click();
        QVERIFY(Seam.Messages.isEmpty());
    }

    // The self test has the driver to itself on its thread; polling goes on after it.
    void selfTestThenPolling()
    {
        TRig r(Seam);
        r.Form.Session->SelfTest().Timing = {200, 2000, 20};
        QTRY_VERIFY(r.Form->View().Model->Remote);
        r.Form->SelfTestButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(r.SelfTest->Running(), 10000);
        QVERIFY(r.SelfTestEnded());
        QVERIFY(r.SelfTest->ReportLines().size() > 20);
        const int before = int(r.Sent().size());
        QTRY_VERIFY_WITH_TIMEOUT(r.Sent().mid(before).contains("UC?"), 10000);
        QTRY_COMPARE(r.State(), QString("Remote"));
    }

    // "Connection" works while the window waits and ends the waiting: the operator's
    // connection holds, and nothing is tried by itself after it failed.
    void connectionEndsTheWaiting()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyUSB9"));
        TRig r(Seam, {}, {}, {"--link", link});
        auto *status = Child<QLabel>(r.Form.get(), "StatusLine");
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Remote, 10000);
        QVERIFY(r.Sim.Unplug());
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("Reconnecting: "), 15000);
        QTest::mouseClick(Child<QPushButton>(r.Form.get(), "ConnectionButton"), Qt::LeftButton);
        QTRY_VERIFY2_WITH_TIMEOUT(status->text().startsWith("Not connected to " + link),
                                  qPrintable(status->text()), 10000);
        QVERIFY(r.Sim.Replug());
        QTest::qWait(3500); // past the first two tries a waiting window would have made
        QVERIFY2(status->text().startsWith("Not connected to "), qPrintable(status->text()));
        QTest::mouseClick(Child<QPushButton>(r.Form.get(), "ConnectionButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("Connected to " + link), 10000);
    }

    // The service window open as the line goes: the main cycle rests while it is up; once it
    // is closed the main window waits for the instrument and is back by itself.
    void serviceWindowOpenAsTheLineGoes()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyUSB2"));
        TRig r(Seam, "SERVICEVIEW=1\nACCESSCODE=ab12\n", {}, {"--link", link});
        auto *status = Child<QLabel>(r.Form.get(), "StatusLine");
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Remote, 10000);
        bool lostShown = false;
        Seam.ShowModals = true;
        Seam.Answer = [&](QDialog *, int) {
            auto *serviceStatus = Child<QLabel>(r.Service.get(), "StatusLine");
            lostShown = r.Sim.Unplug() && QTest::qWaitFor(
                                              [&] {
                                                  return serviceStatus->text().startsWith(
                                                      "No connection to the instrument");
                                              },
                                              15000);
        };
        QTest::mouseClick(Child<QPushButton>(r.Form.get(), "ServiceModeButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!Seam.Modals.isEmpty(), 10000);
        QVERIFY(lostShown);
        QTRY_VERIFY2_WITH_TIMEOUT(status->text().startsWith("Reconnecting: "),
                                  qPrintable(status->text()), 20000);
        QVERIFY(r.Sim.Replug());
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("Connected to " + link), 15000);
    }

    // A self test cut short by a lost line could not switch its SLD off: the window reconnects
    // by itself and that SLD goes off before anything else.
    void selfTestCutByALoss()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyUSB6"));
        TRig r(Seam, {}, {}, {"--link", link});
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Remote, 10000);
        // The cable goes once the run has switched its first SLD on: at the line it sends next
        // (told before it is written), its thread waits while this one asks the simulator.
        static const QRegularExpression sldOn(QStringLiteral(" ch\\d [2367ABEF]"));
        static const QRegularExpression toggle(QStringLiteral("^UC[1-4]$"));
        QObject context;
        bool toggled = false, pulled = false; // the run's thread's
        bool seenOn = false, unplugged = false;
        connect(
            &r.Drv, &TDriver::LineSent, &context,
            [&](const QString &line) {
                if (pulled || !(toggled || toggle.match(line).hasMatch()))
                    return;
                if (!toggled) {
                    toggled = true;
                    return;
                }
                pulled = true;
                QMetaObject::invokeMethod(
                    &context,
                    [&] {
                        seenOn =
                            QTest::qWaitFor([&] { return r.Rig.State().contains(sldOn); }, 10000);
                        unplugged = r.Sim.Unplug();
                    },
                    Qt::BlockingQueuedConnection);
            },
            Qt::DirectConnection);
        r.Form->SelfTestButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(unplugged, 60000);
        QVERIFY(seenOn);
        QVERIFY(r.SelfTestEnded());
        auto *status = Child<QLabel>(r.Form.get(), "StatusLine");
        QTRY_VERIFY2_WITH_TIMEOUT(status->text().startsWith("Reconnecting: "),
                                  qPrintable(status->text()), 15000);
        const int before = int(r.Sent().size());
        QVERIFY(r.Sim.Replug());
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("Connected to"), 15000);
        QCOMPARE(r.SentAfter(before).mid(0, 4), (QStringList{"I", "M?", "UC?", "UC9"}));
        QVERIFY2(!r.Rig.State().contains(QRegularExpression(" ch\\d [2367ABEF]")),
                 qPrintable(r.Rig.State()));
    }

    // The windows that talk to the instrument themselves get the line while the cycle rests,
    // and polling goes on after them.
    void windowsTalkWhileTheCycleRests_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("line");  // sent while the window's dialog is up
        QTest::addColumn<QString>("next");  // what the cycle sends once the window has closed
        QTest::addColumn<QString>("state"); // shown at the end
        // Back from service mode the window hands control to the front panel.
        QTest::newRow("service window polls")
            << QByteArray("SERVICEVIEW=1\nACCESSCODE=ab12\n") << "ServiceModeButton"
            << "UT"
            << "ML"
            << "Remote";
        QTest::newRow("power dialog reads the levels") << QByteArray() << "ServiceModeButton"
                                                       << "UP17"
                                                       << "UC?"
                                                       << "Remote";
        // "Connection" hands the instrument back before the port dialog, then reopens it.
        QTest::newRow("connection reopens the port") << QByteArray() << "ConnectionButton"
                                                     << "ML"
                                                     << "I"
                                                     << "Local";
    }
    void windowsTalkWhileTheCycleRests()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, button);
        QFETCH(QString, line);
        QFETCH(QString, next);
        QFETCH(QString, state);
        TRig r(Seam, ini);
        QTRY_VERIFY(r.Form->View().Model->Remote);
        const int before = int(r.Sent().size());
        bool talked = false;
        Seam.ShowModals = true;
        Seam.Answer = [&](QDialog *d, int) {
            talked = QTest::qWaitFor([&] { return r.SentAfter(before).contains(line); }, 5000);
            d->setResult(QDialog::Accepted);
        };
        QTest::mouseClick(Child<QPushButton>(r.Form.get(), button), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!Seam.Modals.isEmpty(), 10000);
        QVERIFY2(talked, qPrintable(r.SentAfter(before).join(u' ')));
        const int after = int(r.Sent().size());
        QTRY_VERIFY_WITH_TIMEOUT(r.SentAfter(after).contains(next), 10000);
        QTRY_COMPARE(r.State(), state);
    }

    // Closing stops the cycle and hands the instrument back; with "switch every SLD off first"
    // set, an SLD that is on goes off, checked, before.
    void closeHandsBack_data()
    {
        QTest::addColumn<QByteArray>("settings"); // of [SETTINGS]
        QTest::addColumn<bool>("sldOn");          // SLD 1 on when the window closes
        QTest::addColumn<bool>("offAtEnd");
        QTest::newRow("nothing on") << QByteArray() << false << true;
        QTest::newRow("an SLD on stays on") << QByteArray() << true << false;
        QTest::newRow("switched off first") << QByteArray("SWITCHOFFONSTOP=1\n") << true << true;
    }
    void closeHandsBack()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, sldOn);
        QFETCH(bool, offAtEnd);
        TRig r(Seam, {}, settings);
        QTRY_VERIFY(r.Form->View().Model->Remote);
        if (sldOn) {
            r.Form->SldButtonClick(1);
            QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Channels[1].State.SLD_ON, 10000);
        }
        r.Form->close();
        QVERIFY(r.Form->WasClosed());
        QTRY_COMPARE(r.Sent().constLast(), QString("ML"));
        const QString state = r.Rig.State();
        QVERIFY2(state.startsWith("ok mode L"), qPrintable(state));
        const QRegularExpressionMatch ch1 =
            QRegularExpression(QStringLiteral(" ch1 ([0-9A-F]{2}) ")).match(state);
        QVERIFY2(ch1.hasMatch(), qPrintable(state));
        QCOMPARE(ChannelStateFromByte(uint8_t(ch1.captured(1).toUInt(nullptr, 16))).SLD_ON,
                 !offAtEnd);
    }

    // While the program holds the port, scripts reach the instrument through its socket: the
    // window shows what they change and how many are connected.
    void sharedWithScripts()
    {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        TRig r(Seam, {}, {}, {"--local"}, 300);
        auto *status = Child<QLabel>(r.Form.get(), "StatusLine");
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Connected, 10000);
        const QString socket = SocketPlace::SocketPath(r.Sim.PtyPath());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);

        THolderClient c;
        QVERIFY2(c.Connect(socket), qPrintable(c.Error()));
        QCOMPARE(c.Greeting().value("holder").toObject().value("program").toString(),
                 "tervalonique");
        QTRY_VERIFY2_WITH_TIMEOUT(status->text().endsWith("1 client shares the instrument"),
                                  qPrintable(status->text()), 10000);
        Shot(r.Form.get(), "main-shared");
        // The window's rules: nothing goes on under front-panel control.
        QCOMPARE(c.Call({{"op", "sld"}, {"channel", 1}, {"on", true}})->value("reason").toString(),
                 "LocalControl");
        QCOMPARE(c.Call({{"op", "remote"}})->value("result").toString(), "done");
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Remote, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Channels[1].State.TEMP_GOOD, 10000);
        const auto on = c.Call({{"op", "sld"}, {"channel", 1}, {"on", true}});
        QVERIFY2(on->value("result").toString() == "done",
                 qPrintable(on->value("detail").toString()));
        QVERIFY(on->value("pending").toBool());
        // The window shows the delay running, then the SLD on.
        QTRY_COMPARE_WITH_TIMEOUT(r.Form->View().PendingSld, 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(r.Form->View().Model->Channels[1].State.SLD_ON, 10000);
        c.Close();
        QTRY_VERIFY2_WITH_TIMEOUT(!status->text().contains("shares the instrument"),
                                  qPrintable(status->text()), 10000);

        // sldctl as a script runs it: the same answers as on the port, the window follows.
        QProcess sldctl;
        sldctl.start(QStringLiteral(SLDCTL_PATH),
                     {"sld", "1", "off", "--json", "--port", r.Sim.PtyPath()});
        QVERIFY(sldctl.waitForFinished(60000));
        QCOMPARE(sldctl.exitCode(), 0);
        const QJsonObject out = QJsonDocument::fromJson(sldctl.readAllStandardOutput()).object();
        QCOMPARE(out.value("channels").toArray()[0].toObject().value("sld_on").toBool(), false);
        QTRY_VERIFY_WITH_TIMEOUT(!r.Form->View().Model->Channels[1].State.SLD_ON, 10000);
        QVERIFY(!r.Sim.Received().isEmpty());
    }
};

QTEST_MAIN(TstMainThread)
#include "tst_mainthread.moc"
