// The main window's polling cycle, data logging and operator controls against sldsim.

#include "core/AuditLog.h"
#include "core/DataLogRecord.h"
#include "device/RecordFile.h"
#include "sim/SimProcess.h"
#include "tests/main/MainTestKit.h"
#include "tests/support/ModelEdit.h"
#include "ui/main/Shape.h"
#include "ui/selftest/SelfTestWindow.h"
#include "ui/service/PowerAdjustmentDialog.h"
#include "ui/service/ServiceWindow.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <unistd.h>

namespace
{

// The main window on a simulator without latency or line time; a power-on delay of 300 ms
// unless given.
struct TRig : TMainRig {
    TRig(TSeamDouble &seam, QStringList args, const QByteArray &ini = {}, int powerOnDelay = 300)
        : TMainRig(seam,
                   args << "--latency"
                        << "0"
                        << "--baud"
                        << "0",
                   ini, powerOnDelay)
    {
    }
};

// With TERVALONIQUE_SCREENSHOTS set to a folder, saves what the window shows there.
void Shot(QWidget *w, const char *name)
{
    const QString dir = qEnvironmentVariable("TERVALONIQUE_SCREENSHOTS");
    if (!dir.isEmpty())
        w->grab().save(dir + u'/' + QLatin1String(name) + ".png");
}

QStringList Commands(const QStringList &sent)
{
    QStringList out;
    for (const QString &s : sent)
        out << s.trimmed();
    return out;
}

} // namespace

class TstMainPoll : public QObject
{
    Q_OBJECT
    TSeamDouble Seam;

private slots:
    void init()
    {
        Seam.Reset();
        SetDialogSeam(&Seam);
        QFile::remove(DataLog::FilePath());
        QDir(DataLog::FilePath()).removeRecursively();
    }
    void cleanup()
    {
        SetDialogSeam(nullptr);
        SetFileIo({});
        RemoveSettings();
        QFile::remove(DataLog::FilePath());
        QDir(DataLog::FilePath()).removeRecursively();
        QLocale::setDefault(QLocale::c());
    }

    void localModeSendsOnlyTheModeRequest()
    {
        TRig r(Seam, {"--local"});
        const int before = r.Sent().size();
        r.TickIdle(40);
        QCOMPARE(r.SentAfter(before), QStringList{});

        QTest::mouseClick(r.Button("RemoteButton"), Qt::LeftButton);
        QVERIFY(r.TickUntil([&] { return r.Drv.Model().Remote; }));
        QVERIFY(r.Settle());
        r.TickIdle(2);
        QVERIFY(r.Settle());
        QCOMPARE(Commands(r.SentAfter(before)).mid(0, 2), (QStringList{"MU", "US?"}));
        QVERIFY(r.Drv.Model().SwitchesState.CHANNEL1_ENABLED);

        // And back to front-panel control.
        QTest::mouseClick(r.Button("RemoteButton"), Qt::LeftButton);
        QVERIFY(r.TickUntil([&] { return !r.Drv.Model().Remote; }));
        QCOMPARE(Commands(r.Sent()).last(), QStringLiteral("ML"));
    }

    void cyclicSequence_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("serviceView");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("KTX operator") << "KTX-Q" << false << QStringList{"UC?", "UT", "UC?", "UT"};
        QTest::newRow("other operator")
            << "ABC-D" << false << QStringList{"UC?", "UM11", "UC?", "UM11"};
        QTest::newRow("KTX service") << "KTX-Q" << true << QStringList{"UC?", "UT", "UM11", "UC?"};
        QTest::newRow("other service")
            << "ABCT" << true << QStringList{"UC?", "UM11", "UM11", "UC?"};
    }
    void cyclicSequence()
    {
        QFETCH(QString, type);
        QFETCH(bool, serviceView);
        QFETCH(QStringList, expected);
        TRig r(Seam, {"--remote", "--type", type},
               serviceView ? "SERVICEVIEW=1\n" : "SERVICEVIEW=0\n");
        const int before = r.Sent().size();
        // The first query goes out on the eleventh idle tick, the next eleven ticks after.
        r.TickIdle(11);
        QCOMPARE(r.SentAfter(before).size(), 0);
        r.Tick();
        QCOMPARE(Commands(r.SentAfter(before)), QStringList{"UC?"});
        QVERIFY(r.TickUntil([&] { return r.SentAfter(before).size() >= 4; }, 200));
        QCOMPARE(Commands(r.SentAfter(before)), expected);
        if (serviceView && type.startsWith("KTX"))
            Shot(r.Form.get(), "main-service-remote");
    }

    void sldSwitchingWithDelay()
    {
        // A delay long enough that the ticks that must find it running always do.
        TRig r(Seam, {"--remote", "--type", "KTX-D"}, {}, 1500);
        QPushButton *sld1 = r.Button("Sld1Button");
        QPushButton *sld2 = r.Button("Sld2Button");
        r.Form->ShowState();
        const int before = r.Sent().size();

        // Pressed twice within the delay: cancelled, nothing sent.
        QTest::mouseClick(sld1, Qt::LeftButton);
        const QDateTime firstEnd = r.Form.Cycle().SldDue();
        QCOMPARE(r.Form->BlinkTimer->interval(), 500);
        QCOMPARE(r.Form->SldButtonColors[1], QColor(0, 255, 0));
        Shot(r.Form.get(), "main-blinking");
        r.Form->BlinkTick(); // blinks: off phase
        QCOMPARE(r.Form->SldButtonColors[1], r.Form->palette().color(QPalette::Button));
        r.Form->BlinkTick();
        QCOMPARE(r.Form->SldButtonColors[1], QColor(0, 255, 0));
        QTest::mouseClick(sld1, Qt::LeftButton);
        QCOMPARE(r.Form.Cycle().PendingSld(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime() > firstEnd, 10000);
        r.TickIdle(5);
        QVERIFY(!Commands(r.SentAfter(before)).contains("UC1"));

        // Another button during the delay takes over with a fresh delay.
        QTest::mouseClick(sld1, Qt::LeftButton);
        QTest::mouseClick(sld2, Qt::LeftButton);
        QCOMPARE(r.Form.Cycle().PendingSld(), 2);
        r.TickIdle(3);
        QVERIFY(!Commands(r.SentAfter(before)).contains("UC2")); // still waiting
        QVERIFY(
            r.TickUntil([&] { return Commands(r.SentAfter(before)).contains("UC2"); }, 1000, 10));
        QVERIFY(r.Settle());
        QVERIFY(r.Drv.Model().Channels[2].State.SLD_ON);
        QVERIFY(!Commands(r.SentAfter(before)).contains("UC1"));

        // An SLD is on: no delay, no blinking.
        const int n = r.Sent().size();
        QTest::mouseClick(sld1, Qt::LeftButton);
        r.Tick();
        QCOMPARE(Commands(r.SentAfter(n)), QStringList{"UC1"});
        QVERIFY(r.Settle());
        QVERIFY(r.Drv.Model().Channels[1].State.SLD_ON);
        Shot(r.Form.get(), "main-sld-on");
    }

    // "Local" while the power-on delay runs: the mode request goes first and nothing else is sent
    // under front-panel control, not even once the delay has passed. The switch-on is not
    // cancelled: like every request it waits, and goes out as soon as control is taken back.
    // Local ends a pending switch-on: Remote afterwards switches nothing on by itself.
    void localCancelsThePendingSwitchOn()
    {
        TRig r(Seam, {"--remote", "--type", "KTX-D"});
        r.Form->ShowState();
        const int before = r.Sent().size();
        QTest::mouseClick(r.Button("Sld1Button"), Qt::LeftButton);
        QTest::mouseClick(r.Button("RemoteButton"), Qt::LeftButton);
        r.Tick();
        QCOMPARE(Commands(r.SentAfter(before)), QStringList{"ML"});
        QVERIFY(r.TickUntil([&] { return !r.Drv.Model().Remote; }));
        QVERIFY(r.Settle());
        QTRY_VERIFY(QDateTime::currentDateTime() > r.Form.Cycle().SldDue());
        r.TickIdle(30);
        QCOMPARE(Commands(r.SentAfter(before)), QStringList{"ML"});
        QCOMPARE(r.Form.Cycle().PendingSld(), 0);
        QVERIFY(!r.Drv.Model().Channels[1].State.SLD_ON);
        QVERIFY(!r.Form->findChild<QLabel *>("StatusLine")->text().contains("switches on"));

        QTest::mouseClick(r.Button("RemoteButton"), Qt::LeftButton);
        QVERIFY(r.TickUntil([&] { return Commands(r.SentAfter(before)).contains("US?"); }));
        QVERIFY(r.Settle());
        r.TickIdle(40);
        QVERIFY(!Commands(r.SentAfter(before)).contains("UC1"));
        QVERIFY(!r.Drv.Model().Channels[1].State.SLD_ON);
    }

    void interlockOpenShowsRed()
    {
        TRig r(Seam, {"--remote", "--type", "KTX-D"});
        QVERIFY(r.Sim.Command("fault interlock on").startsWith("ok"));
        QVERIFY(r.TickUntil([&] { return r.Drv.Model().DisabledByInterlock; }));
        QCOMPARE(Child<TShape>(r.Form.get(), "InterlockShape")->Color(), QColor(255, 0, 0));
        Shot(r.Form.get(), "main-interlock");
    }

    void allSldsButtonSendsUc9_data()
    {
        QTest::addColumn<bool>("interlock");
        QTest::newRow("interlock closed") << false;
        // The window has no refusal of its own: "UC9" goes out and the instrument keeps every
        // SLD off, which the display then shows.
        QTest::newRow("interlock open") << true;
    }
    void allSldsButtonSendsUc9()
    {
        QFETCH(bool, interlock);
        TRig r(Seam, {"--remote", "--type", "KTX-D"}, {}, 0);
        if (interlock) {
            QVERIFY(r.Sim.Command("fault interlock on").startsWith("ok"));
            QVERIFY(r.TickUntil([&] { return r.Drv.Model().DisabledByInterlock; }));
            QVERIFY(r.Settle());
        }
        r.Form->ShowState();
        const int before = r.Sent().size();
        QTest::mouseClick(r.Button("AllSldsButton"), Qt::LeftButton);
        QVERIFY(r.TickUntil([&] { return !r.SentAfter(before).isEmpty(); }));
        QCOMPARE(Commands(r.SentAfter(before)), QStringList{"UC9"});
        QVERIFY(r.Settle());
        QCOMPARE(r.Drv.Model().DisabledByInterlock, interlock);
        QCOMPARE(r.Drv.Model().Channels[1].State.SLD_ON, !interlock);
        QCOMPARE(r.Drv.Model().Channels[2].State.SLD_ON, !interlock);
        // The state display shows what the instrument answered.
        QCOMPARE(r.Form->SldButtonColors[1] == QColor(0, 255, 0), !interlock);
    }

    void switchListNumbers_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("command");
        QTest::newRow("one channel enable") << "KTX-S"
                                            << "SLD1 ENABLE"
                                            << "US1";
        QTest::newRow("one channel interlock") << "KTX-S"
                                               << "INTERLOCK"
                                               << "US5";
        QTest::newRow("four channels SLD3") << "KTX-Q"
                                            << "SLD3 ENABLE"
                                            << "US3";
        QTest::newRow("four channels interlock") << "KTX-Q"
                                                 << "INTERLOCK"
                                                 << "US5";
        QTest::newRow("four channels modulation") << "KTX-Q"
                                                  << "EXTERNAL MODULATION"
                                                  << "US7";
    }
    void switchListNumbers()
    {
        QFETCH(QString, type);
        QFETCH(QString, item);
        QFETCH(QString, command);
        TRig r(Seam, {"--remote", "--type", type});
        auto *list = Child<QListWidget>(r.Form.get(), "SwitchesCheckListBox");
        const auto found = list->findItems(item, Qt::MatchExactly);
        QCOMPARE(found.size(), 1);
        const int before = r.Sent().size();
        found[0]->setCheckState(found[0]->checkState() == Qt::Checked ? Qt::Unchecked
                                                                      : Qt::Checked);
        r.Tick();
        QCOMPARE(Commands(r.SentAfter(before)), QStringList{command});
        QVERIFY(r.Settle());
    }

    void saveStoresSwitches()
    {
        TRig r(Seam, {"--remote"});
        const int before = r.Sent().size();
        QTest::mouseClick(r.Button("SwitchesButton"), Qt::LeftButton);
        r.Tick();
        QCOMPARE(Commands(r.SentAfter(before)), QStringList{"USS"});
        QVERIFY(r.Settle());
        QVERIFY(r.Drv.Model().Connected);
    }

    void serviceModeRoundTrip()
    {
        TRig r(Seam, {"--remote", "--access-code", "ab12"}, "SERVICEVIEW=1\nACCESSCODE=ab12\n");
        const int before = r.Sent().size();
        QTest::mouseClick(r.Button("ServiceModeButton"), Qt::LeftButton);
        r.Tick();
        QCOMPARE(Commands(r.SentAfter(before)), QStringList{"MS****"}); // never in the clear
        // The mode reply opens the service window; when it closes the window rebuilds and asks
        // the instrument back to local control at the next tick.
        QVERIFY(r.TickUntil([&] { return !Seam.Modals.isEmpty(); }));
        QCOMPARE(Seam.Modals, QList<QDialog *>{r.Service.get()});
        r.Tick();
        QCOMPARE(Commands(r.SentAfter(before)).last(), QStringLiteral("ML"));
        QVERIFY(r.TickUntil([&] { return !r.Drv.Model().Remote; }));
        QVERIFY(!r.Drv.Model().ServiceMode);
        QVERIFY(!r.Form.Session->Polling()); // put back as it was: stopped by the test
        QVERIFY(!r.Form.Session->DataLogging());
        QVERIFY(r.Form->BlinkTimer->isActive());
        QFile log(r.Drv.ErrLogPath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(!log.readAll().contains("ab12"));
    }

    // A window the polling tick opens modally gets the line the tick holds: the service
    // window's own polling and the power dialog's readings go out while the tick waits.
    void windowOpenedFromATickTalks_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("line");
        QTest::newRow("service window polls") << QByteArray("SERVICEVIEW=1\n") << "UT";
        QTest::newRow("power dialog reads the levels") << QByteArray() << "UP17";
    }
    void windowOpenedFromATickTalks()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, line);
        TRig r(Seam, {"--remote", "--type", "KTX-D"}, ini);
        const int before = r.Sent().size();
        bool talked = false;
        Seam.ShowModals = true;
        Seam.Answer = [&](QDialog *, int) {
            talked = QTest::qWaitFor([&] { return r.SentAfter(before).contains(line); }, 5000);
        };
        QTest::mouseClick(r.Button("ServiceModeButton"), Qt::LeftButton);
        QVERIFY(r.TickUntil([&] { return !Seam.Modals.isEmpty(); }));
        QVERIFY2(talked, qPrintable(r.SentAfter(before).join(u' ')));
        QVERIFY(!r.Drv.Busy()); // the tick has ended and given the line back
    }

    void operatorViewOpensPowerDialog()
    {
        TRig r(Seam, {"--remote"});
        r.Form->ShowState();
        QTest::mouseClick(r.Button("ServiceModeButton"), Qt::LeftButton);
        r.Tick();
        QCOMPARE(Seam.Modals, QList<QDialog *>{r.Power.get()});
        QVERIFY(r.Form.Session->Polling()); // polling goes on once the dialog closed
    }

    void timeout_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("no reply") << "noreply on";
        QTest::newRow("hang-up") << "hangup on";
    }
    void timeout()
    {
        QFETCH(QString, fault);
        TRig r(Seam, {"--remote"});
        QVERIFY(r.Sim.Command("fault " + fault).startsWith("ok"));
        r.TickIdle(12); // the cyclic query goes out
        QVERIFY(r.Form.Cycle().Awaiting());
        QTest::qWait(20);
        for (int i = 0; i < 100; ++i)
            r.Tick();
        QVERIFY(r.Drv.Model().Connected); // 100 ticks are not yet a time-out
        r.Tick();
        QVERIFY(!r.Drv.Model().Connected);
        QVERIFY(!r.Drv.Model().Remote);
        QFile log(r.Drv.ErrLogPath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("timeout "));
        r.Form.Session->StartPolling();
        r.Tick(); // disconnected: polling stops and the display says so (greyed, reconnecting)
        QVERIFY(!r.Form.Session->Polling());
        QVERIFY(!Child<QWidget>(r.Form.get(), "RemotePanel")->isEnabled());
    }

    void everyCompleteReplyIsParsed()
    {
        TRig r(Seam, {"--remote"});
        // Two replies land in one read, then the start of a third.
        EditModel(r.Drv, [&](TDeviceModel &m) { m.SwitchesState = {}; });
        r.Drv.SendLine("US?");
        r.Drv.SendLine("UT");
        QTRY_COMPARE(r.Drv.Peek().count(u'\n'), 2);
        r.Form.Cycle().SetAwaiting(true);
        r.Tick();
        QVERIFY(r.Drv.Model().SwitchesState.CHANNEL1_ENABLED);
        QVERIFY(r.Drv.Model().RadiatorTemperature > 0);
        QVERIFY(!r.Form.Cycle().Awaiting());

        r.Form.Cycle().SetAwaiting(true);
        r.Form.Cycle().Received() = "US";
        r.Tick(); // an unfinished line keeps waiting
        QVERIFY(r.Form.Cycle().Awaiting());
        QVERIFY(r.Drv.Model().Connected);
    }

    void serialNumber_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<int>("messages");
        QTest::newRow("typed") << false << "654321"
                               << "SN654321" << 0;
        QTest::newRow("cancelled") << true << ""
                                   << "" << 0;
        QTest::newRow("line break smuggled") << false << "12\r\nUC9"
                                             << "" << 1;
        QTest::newRow("control char") << false
                                      << QString("12\x01"
                                                 "34")
                                      << "" << 1;
    }
    void serialNumber()
    {
        QFETCH(bool, cancel);
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QFETCH(int, messages);
        TRig r(Seam, {"--remote"});
        if (!cancel)
            Seam.InputAnswer = typed;
        const int before = r.Sent().size();
        r.Form->SerialButtonClick();
        r.Tick();
        QCOMPARE(Seam.Inputs, 1);
        QCOMPARE(Commands(r.SentAfter(before)), sent.isEmpty() ? QStringList{} : QStringList{sent});
        QCOMPARE(Seam.Messages.size(), messages);
        QVERIFY(!r.Form.Cycle().WorkRequested(TWindowWork::SerialNumber));
        if (!sent.isEmpty())
            QCOMPARE(r.Drv.Model().Serial, typed);
        QVERIFY(r.Form.Session->Polling());
    }

    void selfTestCancelled()
    {
        TRig r(Seam, {"--remote"});
        const int before = r.Sent().size();
        QTest::mouseClick(r.Button("SelfTestButton"), Qt::LeftButton);
        r.Tick();
        QCOMPARE(Seam.Confirms, 1);
        QVERIFY(!r.Form.Cycle().WorkRequested(TWindowWork::SelfTest));
        r.Tick(); // not asked again
        QCOMPARE(Seam.Confirms, 1);
        QCOMPARE(r.SentAfter(before), QStringList{});
    }

    void selfTestRunsFromTheMainWindow()
    {
        TRig r(Seam, {"--remote", "--type", "KTX-D"});
        Seam.ConfirmAnswer = true;
        r.Form.Session->StartPolling();
        Child<QCheckBox>(r.Form.get(), "DataLogCheckBox")->click(); // logging ticks during the test
        bool disabledDuringRun = false;
        QObject listening;
        connect(&r.Drv, &TDriver::ReplyDecoded, &listening,
                [&] { disabledDuringRun |= !r.Form->isEnabled(); });
        const QDateTime since = QDateTime::currentDateTime();
        QTest::mouseClick(r.Button("SelfTestButton"), Qt::LeftButton);
        r.Form.Session->StopPolling();
        r.Tick(); // starts the test on its thread
        QVERIFY(r.SelfTestEnded());
        // The run's start and end are in the audit log as the window's.
        QStringList audited;
        for (const TAuditRecord &a : TAuditLog(TAuditLog::DefaultPath()).Read(since))
            if (a.Pid == QCoreApplication::applicationPid() && a.FrontEnd == "window")
                audited << a.Operation + u' ' + a.Result;
        QCOMPARE(audited, (QStringList{"selftest done", "selftest_end done"}));
        QCOMPARE(Seam.Confirms, 1);
        QVERIFY(disabledDuringRun);
        QVERIFY(r.Form->isEnabled());
        QVERIFY(r.SelfTest->StopIt);
        QVERIFY(r.SelfTest->ReportLines().size() > 20);
        QVERIFY(r.Form.Session->Polling());
        QVERIFY(!r.Form.Cycle().WorkRequested(TWindowWork::SelfTest));
        QVERIFY(r.Drv.Model().Connected);
        // The main window follows mode changes again.
        auto *state = Child<QLabel>(r.Form.get(), "StateLabel");
        QCOMPARE(state->text(), QString("Remote"));
        r.Drv.ParseString("ML");
        QCOMPARE(state->text(), QString("Local"));
    }

    void dataLogRecords()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        TRig r(Seam, {"--remote", "--type", "KTX-D"});
        r.Form.Session->StartPolling();
        auto *edit = Child<QLineEdit>(r.Form.get(), "Edit1");
        auto *box = Child<QCheckBox>(r.Form.get(), "DataLogCheckBox");
        edit->setText("-");
        QCOMPARE(edit->text(), QStringLiteral("1")); // the interval in force comes back
        QElapsedTimer sinceTicked;
        sinceTicked.start();
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(r.Form.Session->DataLogging());
        QVERIFY(!edit->isEnabled());
        // The first record is written one interval after ticking, not at once: a slow machine
        // only makes it later. (A coarse timer may fire up to 5 % early.)
        QVERIFY(!QFile::exists(DataLog::FilePath()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(DataLog::FilePath()), 20000);
        QVERIFY2(sinceTicked.elapsed() >= 900, qPrintable(QString::number(sinceTicked.elapsed())));
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(!r.Form.Session->DataLogging());

        QFile f(DataLog::FilePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray line = f.readLine();
        QVERIFY(line.endsWith(";\r\n"));
        const QList<QByteArray> fields = line.trimmed().split(';');
        QCOMPARE(fields.size(), 1 + 4 * 2 + 2 + 1); // the last field is closed by ';' too
        QCOMPARE(fields[1].count(','), 1);          // I_TEC "0,00": decimal comma
        QCOMPARE(fields[9].count(','), 1);          // output power "%.1f"
        QCOMPARE(fields[10].toInt(), r.Drv.Model().RadiatorTemperature);
        QVERIFY(r.Form.Session->Polling()); // polling goes on after each record
    }

    void dataLogIntervalZeroWritesNothing()
    {
        TRig r(Seam, {"--remote"});
        Child<QLineEdit>(r.Form.get(), "Edit1")->setText("0");
        QTest::mouseClick(Child<QCheckBox>(r.Form.get(), "DataLogCheckBox"), Qt::LeftButton);
        QVERIFY(!r.Form.Session->DataLogging());
        QTest::qWait(300);
        QVERIFY(!QFile::exists(DataLog::FilePath()));
    }

    void dataLogWaitsForThePendingReply()
    {
        TRig r(Seam, {"--remote"});
        r.Form.Session->StartPolling();
        r.TickIdle(12); // a cyclic query is on the line
        QVERIFY(r.Form.Cycle().Awaiting());
        r.LogTick();
        QVERIFY(r.Form.Cycle().LogPending());
        QVERIFY(!QFile::exists(DataLog::FilePath()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(DataLog::FilePath()), 2000);
        QVERIFY(!r.Form.Cycle().LogPending());
        // The pending reply was parsed, not thrown away, and every reply matched its query.
        QVERIFY(r.Drv.Model().Connected);
    }

    void dataLogWriteFailureGoesOn()
    {
        TRig r(Seam, {"--remote"});
        QVERIFY(QDir().mkpath(DataLog::FilePath())); // a folder where the file should be
        r.Form.Session->StartPolling();
        r.LogTick();
        QCOMPARE(Seam.Messages.size(), 1);
        QVERIFY(Seam.Messages[0].contains("Tervalonique.dat"));
        QVERIFY(r.Form.Session->Polling());
        QVERIFY(r.Drv.Model().Connected);
    }

    // A disk that fills: the operator is told once, with the system's reason, no part of a
    // record is left, and the window says when records are written again.
    void dataLogFailureToldOnceAndRecoveryToo()
    {
        TRig r(Seam, {"--remote"});
        const auto contents = [] {
            QFile f(DataLog::FilePath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        r.LogTick();
        const QByteArray first = contents();
        QVERIFY(first.endsWith("\r\n"));
        // Each record: a few bytes go in, then the disk is full.
        auto calls = std::make_shared<int>(0);
        SetFileIo({[calls](int fd, const void *data, size_t size) -> ssize_t {
                       if (++*calls % 2)
                           return ::write(fd, data, std::min<size_t>(size, 5));
                       errno = ENOSPC;
                       return -1;
                   },
                   {}});
        for (int i = 0; i < 3; ++i)
            r.LogTick();
        const QString path = QDir::toNativeSeparators(DataLog::FilePath());
        // The driver's error log, on the same disk, tells of itself once as well.
        const auto dataLogMessages = [&] { return Seam.Messages.filter("Tervalonique.dat"); };
        QCOMPARE(dataLogMessages(),
                 QStringList{"Unable to write to " + path + "\nNo space left on device"});
        QCOMPARE(contents(), first);

        SetFileIo({});
        r.LogTick();
        r.LogTick();
        QCOMPARE(dataLogMessages(),
                 QStringList({"Unable to write to " + path + "\nNo space left on device",
                              "Writing again to " + path + "\n3 records were lost"}));
        QVERIFY(contents().startsWith(first));
        QCOMPARE(contents().count("\r\n"), 3);
        QVERIFY(r.Drv.Model().Connected);
    }
};

QTEST_MAIN(TstMainPoll)
#include "tst_mainpoll.moc"
