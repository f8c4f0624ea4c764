// The main window against instruments at the edges: slow replies at start-up and while polling,
// the first-start port dialog, "Connection" pressed inside an exchange, lines that do not decode,
// an instrument already remote or in error mode at start, and the data log's records.

#include "core/DataLogRecord.h"
#include "sim/SimProcess.h"
#include "tests/main/MainTestKit.h"
#include "tests/support/ModelEdit.h"
#include "ui/main/Shape.h"
#include "ui/selftest/SelfTestWindow.h"
#include "ui/settings/PortDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>

namespace
{

// The main window on sldsim; self-test waits shortened further.
struct TRig : TMainRig {
    TRig(TSeamDouble &seam, QStringList args, const QByteArray &ini = {},
         const QByteArray &settings = {})
        : TMainRig(seam, args, ini, 0, TProgramSession::TThreading::Caller, settings)
    {
        Form.Session->SelfTest().Timing = {100, 1000, 20};
    }
    bool TickUntil(const std::function<bool()> &pred, int max = 400)
    {
        return TMainRig::TickUntil(pred, max, 5);
    }
    QWidget *W(const char *name) { return Child<QWidget>(Form.get(), name); }
    QListWidget *Switches() { return Child<QListWidget>(Form.get(), "SwitchesCheckListBox"); }
    QStringList Checked()
    {
        QStringList on;
        for (int i = 0; i < Switches()->count(); ++i)
            if (Switches()->item(i)->checkState() == Qt::Checked)
                on << Switches()->item(i)->text();
        return on;
    }
    // The data file's records, each split into its fields (the empty one after the last ';'
    // left out).
    QList<QStringList> Records() const
    {
        QFile f(DataLog::FilePath());
        QList<QStringList> out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) {
                QStringList fields = QString::fromLocal8Bit(line.trimmed()).split(u';');
                fields.removeLast();
                out << fields;
            }
        return out;
    }
};

// A time stamp in the United States locale: short date and long time, no time zone after it.
const QRegularExpression TimeStamp(QStringLiteral("^\\d+/\\d+/\\d+ \\d+:\\d\\d:\\d\\d [AP]M$"));

} // namespace

class TstMainFaults : public QObject
{
    Q_OBJECT
    TSeamDouble Seam;

private slots:
    void init()
    {
        Seam.Reset();
        Seam.ConfirmAnswer = true;
        QFile::remove(DataLog::FilePath());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void cleanup()
    {
        SetDialogSeam(nullptr);
        TPortDialog::SetPortLister({});
        RemoveSettings();
        QFile::remove(DataLog::FilePath());
        QLocale::setDefault(QLocale::c());
    }

    // Slow replies: the mode after start-up is the instrument's, and every exchange of the
    // polling cycle, the operator's requests and a data record gets its own reply.
    void slowInstrument_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("latency 0") << QStringList{"--latency", "0"};
        QTest::newRow("latency 250") << QStringList{"--latency", "250"};
        QTest::newRow("latency 450") << QStringList{"--latency", "450"};
        QTest::newRow("late fault") << QStringList{"--fault", "late=400"};
    }
    void slowInstrument()
    {
        QFETCH(QStringList, args);
        TRig r(Seam, args << "--remote"
                          << "--type"
                          << "KTX-D"
                          << "--switches"
                          << "01");
        QVERIFY2(r.Drv.Model().Remote, qPrintable(r.Log().right(800)));
        r.Form->ShowState();
        QCOMPARE(Child<QLabel>(r.Form.get(), "StateLabel")->text(), QString("Remote"));
        QCOMPARE(r.Checked(), QStringList{"SLD1 ENABLE"});

        // The cycle: channel states and temperature, each reply taken for its own query.
        const int before = int(r.Sent().size());
        QVERIFY(r.TickUntil([&] { return r.Sent().mid(before).size() >= 4; }));
        QVERIFY(r.TickUntil([&] { return !r.Form.Cycle().Awaiting(); }));
        QVERIFY(r.Drv.Model().Channels[1].State.ENABLED &&
                !r.Drv.Model().Channels[2].State.ENABLED);
        QVERIFY(r.Drv.Model().RadiatorTemperature > 0);
        // The operator: a switch, then front-panel control and back.
        r.Switches()->item(1)->setCheckState(Qt::Checked);
        QVERIFY(r.TickUntil([&] { return r.Checked().size() == 2 && !r.Form.Cycle().Awaiting(); }));
        QTest::mouseClick(Child<QPushButton>(r.Form.get(), "RemoteButton"), Qt::LeftButton);
        QVERIFY(r.TickUntil([&] { return !r.Drv.Model().Remote; }));
        QTest::mouseClick(Child<QPushButton>(r.Form.get(), "RemoteButton"), Qt::LeftButton);
        QVERIFY(r.TickUntil([&] { return r.Drv.Model().Remote; }));
        QVERIFY(r.TickUntil([&] {
            return !r.Form.Cycle().Awaiting() && r.Form.Cycle().PendingSwitch().isEmpty();
        }));
        // A data record read by blocking queries: every field read.
        r.LogTick();
        const QList<QStringList> records = r.Records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].size(), 11);
        for (const QString &field : records[0])
            QVERIFY2(!field.isEmpty(), qPrintable(records[0].join(u';')));
        QVERIFY(r.Drv.Model().Connected && r.Drv.Model().Remote);
        QVERIFY(!r.Log().contains("timeout "));
    }

    // With no port stored, the port dialog comes up during the first showing and its loop runs
    // the polling timer. Once the port is open, polling runs as after "Connection".
    void pollingAfterFirstStartDialog()
    {
        TSimProcess sim({"--local", "--type", "KTX-D", "--settle", "0"});
        RemoveSettings();
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        TPortDialog settings(form.get());
        form->SetWindows({&settings});
        TPortDialog::SetPortLister([&] { return QStringList{sim.PtyPath()}; });
        Seam.Answer = [&](QDialog *d, int) {
            QCOMPARE(d, &settings);
            settings.show();   // fills the list
            QTest::qWait(300); // the dialog's own loop: timers tick meanwhile
            Child<QComboBox>(d, "PortComboBox")->setCurrentIndex(0);
            settings.OKButtonClick();
            settings.hide();
        };
        form->show();
        QCOMPARE(Seam.Execs, 1);
        QVERIFY(drv.Model().Connected);
        QVERIFY(form.Session->Polling());
        // USB MODE does what it says.
        QTest::mouseClick(Child<QPushButton>(form.get(), "RemoteButton"), Qt::LeftButton);
        QTRY_VERIFY(drv.Model().Remote);
        QTRY_COMPARE(Child<QListWidget>(form.get(), "SwitchesCheckListBox")->item(0)->checkState(),
                     Qt::Checked);
        form->close();
    }

    // "Connection" pressed while a data record's query waits for its reply: the reconnect
    // waits until the record is done, and the link is up afterwards.
    void connectionDuringAnExchange()
    {
        TRig r(Seam, {"--remote", "--type", "KTX-D"});
        r.Form.Session->StartPolling();
        Seam.Answer = [](QDialog *d, int) { d->setResult(QDialog::Accepted); };
        int pressed = 0;
        QObject::connect(&r.Drv, &TDriver::AwaitingReply, [&] {
            if (r.Drv.Busy() && pressed++ == 0)
                QTest::mouseClick(Child<QPushButton>(r.Form.get(), "ConnectionButton"),
                                  Qt::LeftButton);
            QCoreApplication::processEvents();
        });
        const qsizetype mark = r.Log().size();
        r.LogTick();
        QVERIFY(pressed > 0);
        QTRY_COMPARE(Seam.Execs, 1);
        QTRY_VERIFY(r.Form.Session->Polling());
        QVERIFY2(r.Drv.Model().Connected, qPrintable(r.Log().right(600)));
        // The record was read whole before the port was reopened.
        const QList<QStringList> records = r.Records();
        QCOMPARE(records.size(), 1);
        for (const QString &field : records[0])
            QVERIFY2(!field.isEmpty(), qPrintable(records[0].join(u';')));
        const QString log = r.Log().mid(mark);
        QVERIFY(log.indexOf("SendLine UT") >= 0);
        QVERIFY(log.indexOf("SendLine UT") < log.indexOf("Close_berin"));
        // Polling after the reconnect is not disconnected by the interrupted exchange.
        QTest::qWait(400);
        QVERIFY(r.Drv.Model().Connected);
        QVERIFY(r.Form.Session->Polling());
        QVERIFY(Child<QWidget>(r.Form.get(), "UsbModePanel")->isVisible());
    }

    // The window closed (title bar, session end) inside a data record's query: the record is
    // read to its end before "ML" goes out and the port is released.
    void closeDuringAnExchange()
    {
        TRig r(Seam, {"--remote", "--type", "KTX-D"});
        int closes = 0;
        QObject::connect(&r.Drv, &TDriver::AwaitingReply, [&] {
            if (r.Drv.Busy() && closes++ == 0)
                r.Form->close();
            QCoreApplication::processEvents();
        });
        const qsizetype mark = r.Log().size();
        r.LogTick();
        QVERIFY(closes > 0);
        QTRY_VERIFY(r.Form->WasClosed());
        const QString log = r.Log().mid(mark);
        QVERIFY(log.indexOf("SendLine UT") >= 0);
        QVERIFY(log.indexOf("SendLine UT") < log.indexOf("Close_berin"));
        QVERIFY(!log.contains("timeout"));
        QCOMPARE(r.Records().size(), 1);
        QTRY_VERIFY(r.Sim.Command("state").startsWith("ok mode L"));
    }

    // An instrument that answers only with lines that do not decode is not answering: the
    // polling cycle's time-out of 101 ticks applies as to silence.
    void nothingDecodableTimesOut_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<int>("lines");     // the instrument's lines for one command
        QTest::addColumn<QString>("entry"); // the time-out's entry names what came
        QTest::newRow("garbage") << "garbage on" << false << 1 << "timeout Z?\u00fe#@~%\r\n !EOL";
        QTest::newRow("device message instead")
            << "bang instead" << false << 1 << "timeout !Device message\r\n !EOL";
        QTest::newRow("device message before each reply") << "bang before" << true << 2 << "";
    }
    void nothingDecodableTimesOut()
    {
        QFETCH(QString, fault);
        QFETCH(bool, answers);
        QFETCH(int, lines);
        TRig r(Seam, {"--remote", "--latency", "0"});
        QVERIFY(r.Sim.Command("fault " + fault).startsWith("ok"));
        EditModel(r.Drv, [&](TDeviceModel &m) { m.RadiatorTemperature = 0; });
        QVERIFY(r.TickUntil([&] { return r.Form.Cycle().Awaiting(); }));
        QTRY_COMPARE(r.Drv.Peek().count(u'\n'), lines); // the reply is in
        for (int i = 0; i < 100; ++i)
            r.Tick();
        QVERIFY(r.Drv.Model().Connected); // 100 ticks are not yet a time-out
        for (int i = 0; i < 150; ++i) {
            r.Tick();
            QTest::qWait(1);
        }
        QCOMPARE(r.Drv.Model().Connected, answers);
        QCOMPARE(r.Log().contains("timeout "), !answers);
        QFETCH(QString, entry);
        QVERIFY2(r.Log().contains(entry), qPrintable(r.Log().right(600)));
        if (answers) {
            QVERIFY(r.Drv.Model().RadiatorTemperature > 0);
            return;
        }
        r.Form.Session->StartPolling();
        r.Tick(); // the display says so: the values as last read, greyed, while it reconnects
        QVERIFY(!r.Form.Session->Polling());
        QVERIFY(!r.W("InterlockPanel")->isEnabled());
        QVERIFY(!r.W("RemotePanel")->isEnabled());
    }

    // An instrument that stops answering: the status line and the caption say so. Waiting for
    // it, the window keeps the last values greyed and is back by itself once it answers;
    // without reconnecting the service view's large display no longer shows the last value.
    void lostInstrumentSaysSo_data()
    {
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("reconnecting by itself") << true;
        QTest::newRow("AUTORECONNECT=0") << false;
    }
    void lostInstrumentSaysSo()
    {
        QFETCH(bool, reconnect);
        TRig r(Seam, {"--remote", "--latency", "0", "--type", "KTX-D"}, "SERVICEVIEW=1\n",
               reconnect ? "" : "AUTORECONNECT=0\n");
        QVERIFY(r.Form->ServiceView);
        auto *status = Child<QLabel>(r.Form.get(), "StatusLine");
        auto *value = Child<QLabel>(r.Form.get(), "ParameterValueLabel");
        const QString port = r.Rig.Port();
        QVERIFY(r.TickUntil([&] { return r.Form.Cycle().Awaiting(); }));
        QVERIFY(r.Settle());
        QCOMPARE(status->text(),
                 "Connected to " + port + QString::fromUtf8(" \u2014 remote control"));
        const QString caption = r.Form->windowTitle();
        QVERIFY(caption.startsWith("KTX-D   S/N "));
        QVERIFY(value->isVisible());
        QVERIFY(!value->text().isEmpty());
        QVERIFY(r.Sim.Command("fault noreply on").startsWith("ok"));
        QVERIFY(r.TickUntil([&] { return !r.Drv.Model().Connected; }, 400));
        r.Tick();
        if (!reconnect) {
            QCOMPARE(status->text(),
                     "Not connected to " + port + ": the instrument does not answer");
            QCOMPARE(r.Form->windowTitle(), caption + QString::fromUtf8(" \u2014 not connected"));
            QCOMPARE(value->text(), QString());
            return;
        }
        const QString waiting = "Reconnecting: waiting for the instrument on " +
                                port.mid(int(strlen("/dev/"))) +
                                " (the instrument does not answer) \u2014 values as read at ";
        QVERIFY2(status->text().startsWith(waiting), qPrintable(status->text()));
        QCOMPARE(r.Form->windowTitle(), caption + QString::fromUtf8(" \u2014 reconnecting"));
        QVERIFY(!value->text().isEmpty());
        QVERIFY(!value->isEnabled());
        // Nothing is read meanwhile: the data log writes no record.
        const qsizetype records = r.Records().size();
        r.LogTick();
        QCOMPARE(r.Records().size(), records);
        QVERIFY(r.Sim.Command("fault noreply off").startsWith("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("Connected to "), 15000);
        QCOMPARE(r.Form->windowTitle(), caption);
        QVERIFY(value->isEnabled());
    }

    // A record's field whose value was not read stays empty; the columns stay where they are.
    void dataRecordLeavesUnreadFieldsEmpty()
    {
        TRig r(Seam, {"--remote", "--type", "KTX-D"});
        r.Drv.Transact("UT");
        QVERIFY(r.Drv.Model().RadiatorTemperature > 0);
        r.LogTick(); // a record of a healthy instrument
        QVERIFY(r.Sim.Command("fault garbage on").startsWith("ok"));
        r.LogTick();
        QVERIFY(r.Sim.Command("fault bang instead").startsWith("ok"));
        r.LogTick();
        const QList<QStringList> records = r.Records();
        QCOMPARE(records.size(), 3);
        for (const QStringList &fields : records)
            QCOMPARE(fields.size(), 11);
        for (int i = 1; i < 11; ++i) {
            QVERIFY2(!records[0][i].isEmpty(), qPrintable(records[0].join(u';')));
            QVERIFY2(records[1][i].isEmpty(), qPrintable(records[1].join(u';')));
            QVERIFY2(records[2][i].isEmpty(), qPrintable(records[2].join(u';')));
        }
        // The time stamp carries no time zone.
        for (const QStringList &fields : records)
            QVERIFY2(TimeStamp.match(fields[0]).hasMatch(), qPrintable(fields[0]));
    }

    // The window and sldctl write one file format: on the same instrument their records are
    // the same field for field, the time aside, with firmware that reports the output power
    // and with firmware that does not (0.0 mW).
    void dataRecordSameAsSldctl_data()
    {
        QTest::addColumn<QString>("firmware");
        QTest::addColumn<QString>("power");
        QTest::newRow("firmware 1.x") << "14"
                                      << "15.0";
        QTest::newRow("firmware 2.x") << "21"
                                      << "0.0";
    }
    void dataRecordSameAsSldctl()
    {
        QFETCH(QString, firmware);
        QFETCH(QString, power);
        TRig r(Seam, {"--remote", "--type", "KTX-D", "--firmware", firmware, "--switches", "03"});
        QVERIFY(r.Drv.Transact("UC1")); // an SLD on: output power to report
        r.LogTick();
        const QList<QStringList> window = r.Records();
        QCOMPARE(window.size(), 1);
        r.Drv.Release();

        // sldctl on the same instrument, a copy beside its own (absent) settings file.
        const QString sldctl = r.Dir.filePath("sldctl");
        QVERIFY(QFile::copy(QStringLiteral(SLDCTL_PATH), sldctl));
        QVERIFY(QFile::setPermissions(sldctl, QFile::permissions(QStringLiteral(SLDCTL_PATH))));
        const QString dat = r.Dir.filePath("sldctl.dat");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", "C"); // numbers as the window writes them here: a decimal point
        p.setProcessEnvironment(env);
        p.start(sldctl, {"--port", r.Rig.Port(), "watch", "--count", "1", "--dat", dat});
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        QFile f(dat);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QStringList cli = QString::fromLocal8Bit(f.readAll().trimmed()).split(u';');
        cli.removeLast();

        QCOMPARE(cli.size(), 11);
        QCOMPARE(window[0].mid(1), cli.mid(1));
        QCOMPARE(cli[9], power);
    }

    // Switching logging off writes no further record: neither one waiting for the line nor
    // one whose values are being read.
    void loggingOffWritesNoMore_data()
    {
        QTest::addColumn<bool>("duringRecord");
        QTest::newRow("while the record waits for the line") << false;
        QTest::newRow("while the record is read") << true;
    }
    void loggingOffWritesNoMore()
    {
        QFETCH(bool, duringRecord);
        TRig r(Seam, {"--remote"}, "SERVICEVIEW=1\n");
        auto *box = Child<QCheckBox>(r.Form.get(), "DataLogCheckBox");
        Child<QLineEdit>(r.Form.get(), "Edit1")->setText("1000"); // no tick of its own
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(r.Form.Session->DataLogging());
        if (duringRecord) {
            bool clicked = false;
            QObject::connect(&r.Drv, &TDriver::AwaitingReply, [&] {
                if (!clicked && r.Drv.Busy()) {
                    clicked = true;
                    QTest::mouseClick(box, Qt::LeftButton);
                }
            });
            r.LogTick();
            QVERIFY(clicked);
        } else {
            QVERIFY(r.TickUntil([&] { return r.Form.Cycle().Awaiting(); })); // a query on the line
            r.LogTick();
            QVERIFY(r.Form.Cycle().LogPending());
            QTest::mouseClick(box, Qt::LeftButton);
            for (int i = 0; i < 30; ++i) {
                r.Tick();
                QTest::qWait(10);
            }
        }
        QVERIFY(!r.Form.Session->DataLogging());
        QVERIFY(!r.Form.Cycle().LogPending());
        QVERIFY(!QFile::exists(DataLog::FilePath()));
    }

    // An instrument under computer control at start: its switches are shown at once, and its
    // error mode is shown to the operator.
    void remoteInstrumentAtStart_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<bool>("errorMode");
        QTest::newRow("switches") << QStringList{"--switches", "45"}
                                  << QStringList{"SLD1 ENABLE", "SLD3 ENABLE",
                                                 "EXTERNAL MODULATION"}
                                  << false;
        QTest::newRow("error mode")
            << QStringList{"--fault", "errormode"}
            << QStringList{"SLD1 ENABLE", "SLD2 ENABLE", "SLD3 ENABLE", "SLD4 ENABLE"} << true;
    }
    void remoteInstrumentAtStart()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, errorMode);
        TRig r(Seam, args << "--remote");
        QTEST(r.Checked(), "checked");
        QCOMPARE(r.Drv.Model().ErrorMode, errorMode);
        auto *label = Child<QLabel>(r.Form.get(), "ModeLabel");
        QCOMPARE(label->text(), QString(errorMode ? "Error" : "Local"));
        QCOMPARE(Child<TShape>(r.Form.get(), "RemoteShape")->Color(),
                 errorMode ? QColor(255, 0, 0) : QColor(0, 255, 0));
        QCOMPARE(Child<QLabel>(r.Form.get(), "StateLabel")->text(),
                 QString(errorMode ? "Error" : "Remote"));
        const QString dir = qEnvironmentVariable("TERVALONIQUE_SCREENSHOTS");
        if (!dir.isEmpty() && errorMode)
            r.Form->grab().save(dir + "/main-error-mode.png");
    }

    // The self-test window stays usable while the main window is disabled for the run: its
    // report can be read and scrolled while it grows.
    void selfTestWindowStaysUsable()
    {
        TRig r(Seam, {"--remote", "--type", "KTX-D", "--latency", "0"});
        auto *view = Child<QTextEdit>(r.SelfTest.get(), "ReportView");
        QScrollBar *bar = view->verticalScrollBar();
        int checks = 0, usable = 0, scrolledStays = 0;
        bool scrolled = false;
        QObject listening;
        connect(&r.Drv, &TDriver::ReplyDecoded, &listening, [&] {
            if (!r.SelfTest->Running())
                return;
            ++checks;
            if (!r.Form->isEnabled() && r.SelfTest->isEnabled() && view->isEnabled())
                ++usable;
            if (scrolled && bar->value() == 0)
                ++scrolledStays;
            if (!scrolled && bar->maximum() > 0) {
                bar->setValue(0); // the operator scrolls up to read
                scrolled = true;
            }
        });
        QTest::mouseClick(Child<QPushButton>(r.Form.get(), "SelfTestButton"), Qt::LeftButton);
        r.Tick(); // starts the test on its thread
        QVERIFY(r.SelfTestEnded());
        QVERIFY(r.SelfTest->StopIt);
        QVERIFY(checks > 20);
        QCOMPARE(usable, checks);
        QVERIFY(scrolled);
        QVERIFY(scrolledStays > 10);
        QCOMPARE(bar->value(), 0);
        QVERIFY(r.Form->isEnabled());
        // The date line carries no time zone.
        const QString date = r.SelfTest->ReportLines().value(1);
        QVERIFY2(TimeStamp.match(date).hasMatch(), qPrintable(date));
    }
};

QTEST_MAIN(TstMainFaults)
#include "tst_mainfaults.moc"
