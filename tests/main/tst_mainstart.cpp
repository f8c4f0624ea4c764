// Program start and end of the main window: first start without settings, the settings read at
// first showing, the two views' sizes, the stored placement, About, and closing by a signal.

#include "tests/main/MainTestKit.h"
#include "tests/support/ModelEdit.h"
#include "ui/main/SignalClose.h"
#include "ui/settings/PortDialog.h"

#include "ui/main/TabSet.h"
#include <QComboBox>
#include <QFrame>
#include <QListWidget>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

// Covers start-up and shut-down of the main window, with the seam double standing in for every
// modal dialog and message box. Each test writes or omits the settings file, builds a driver and a
// form through the test kit, and shows the window. It then inspects the form, the driver's model,
// the seam's counters and the settings file on disk. Both init and cleanup delete the settings
// file, and cleanup also switches unattended mode off, so every test starts from a missing file
// and an attended program.
class TstMainStart : public QObject
{
    Q_OBJECT
    TSeamDouble Seam;

private slots:
    void init()
    {
        Seam.Reset();
        SetDialogSeam(&Seam);
        RemoveSettings();
    }
    void cleanup()
    {
        SetDialogSeam(nullptr);
        SetUnattended(false);
        RemoveSettings();
    }

    // A FIFO would block open(2) for ever and /dev/zero would be read until memory runs out: the
    // program tells the operator, starts with the defaults and writes nothing into either.
    void settingsFileNotARegularFile_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("FIFO") << true;
        QTest::newRow("link to /dev/zero") << false;
    }
    void settingsFileNotARegularFile()
    {
        QFETCH(bool, fifo);
        // The path is encoded for the file system so the POSIX calls create the special file
        // exactly where the program looks for its settings.
        const QByteArray path = QFile::encodeName(SettingsFilePath());
        if (fifo)
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        else
            QCOMPARE(::symlink("/dev/zero", path.constData()), 0);
        // The test keeps its own non-blocking read end of the FIFO; reading zero bytes from it at
        // the end shows no writer had the FIFO open and nothing was left in it.
        const int reader = fifo ? ::open(path.constData(), O_RDONLY | O_NONBLOCK) : -1;

        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        TPortDialog settings(form.get());
        form->SetWindows({&settings});
        // With no readable settings the program asks for a port; the answer adds a name to the
        // combo box, selects it and presses OK.
        Seam.Answer = [&settings](QDialog *, int) {
            auto *combo = Child<QComboBox>(&settings, "PortComboBox");
            combo->addItem("Tobrenka2");
            combo->setCurrentIndex(combo->count() - 1);
            settings.OKButtonClick();
        };
        form->show();
        form->close();

        const QString name = SettingsFilePath();
        // There is one read failure at first showing, then two write failures: the port dialog's
        // OK and the closing each try to store the settings.
        QCOMPARE(Seam.Messages,
                 QStringList({"Unable to read " + name +
                                  "\nNot a regular file\nThe default settings "
                                  "apply.",
                              "Unable to write to " + name + "\nNot a regular file",
                              "Unable to write to " + name + "\nNot a regular file"}));
        // Defaults, and the port chosen in the dialog held for the run.
        QVERIFY(!form->ServiceView);
        QCOMPARE(form.Session->Settings().PowerOnDelayMs, 3000);
        QCOMPARE(form->AccessCode, QString("~~~~"));
        QCOMPARE(drv.Model().CommPort, QString("Tobrenka2"));
        struct stat st {
        };
        // lstat looks at the path itself rather than its target, so it shows the FIFO or the link
        // is still there unchanged.
        QCOMPARE(::lstat(path.constData(), &st), 0);
        if (fifo) {
            QVERIFY(S_ISFIFO(st.st_mode));
            char b;
            QCOMPARE(::read(reader, &b, 1), ssize_t(0));
            ::close(reader);
        } else {
            QVERIFY(S_ISLNK(st.st_mode));
            QCOMPARE(QFile::symLinkTarget(name), QString("/dev/zero"));
        }
        QFile::remove(name);
    }

    void firstStartAsksForThePortAndOpensIt()
    {
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        TPortDialog settings(form.get());
        form->SetWindows({&settings});
        // The seam must see exactly one dialog, the port dialog; the answer picks a new name and
        // presses OK.
        Seam.Answer = [&settings](QDialog *d, int) {
            QCOMPARE(d, &settings);
            auto *combo = Child<QComboBox>(d, "PortComboBox");
            combo->addItem("Tobrenka4");
            combo->setCurrentIndex(combo->count() - 1);
            settings.OKButtonClick();
        };
        form->show();

        QCOMPARE(Seam.Execs, 1);
        // OK both stores the name in the settings file and hands it to the driver, which opens it
        // during the same show().
        QCOMPARE(ReadSetting("COMPORT", "NAME"), QString("Tobrenka4"));
        QCOMPARE(drv.Model().CommPort, QString("Tobrenka4"));
        QVERIFY(drv.Model().Emul);
        QVERIFY(drv.Model().Connected);
        QCOMPARE(drv.Model().ChannelCount, 4);
        // Defaults of a missing file.
        QVERIFY(!form->ServiceView);
        QVERIFY(!drv.ErrLogEnabled());
        QCOMPARE(form.Session->Settings().PowerOnDelayMs, 3000);
        QCOMPARE(form->AccessCode, QString("~~~~"));
        // The polling cycle's round counter starts at 1 once the port is open.
        QCOMPARE(form.Cycle().RoundIndex(), 1);
        // Identification rebuilt the switch list for four channels.
        QCOMPARE(Child<QListWidget>(form.get(), "SwitchesCheckListBox")->count(), 8);
        QVERIFY(Seam.Messages.isEmpty());
    }

    // At first start the operator may quit instead of naming a port: the program ends and
    // writes nothing, so the next start asks again.
    void firstStartQuitWritesNothing()
    {
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        TPortDialog settings(form.get());
        form->SetWindows({&settings});
        // ShowModals makes the seam really show the dialog so the Escape key reaches it;
        // ConfirmAnswer agrees to the quit question that follows, counted in Confirms.
        Seam.ShowModals = true;
        Seam.ConfirmAnswer = true;
        Seam.Answer = [](QDialog *d, int) { QTest::keyClick(d, Qt::Key_Escape); };
        int closed = 0;
        // Counting the Closed signal shows the window emits it once, even when quitting starts
        // from inside show().
        connect(form.get(), &TMainWindow::Closed, this, [&closed] { ++closed; });
        form->show();
        // The quit completes through the event loop, so the check is retried until the window
        // reports it was closed.
        QTRY_VERIFY(form->WasClosed());
        QCOMPARE(closed, 1);
        QCOMPARE(Seam.Execs, 1);
        QCOMPARE(Seam.Confirms, 1);
        QVERIFY(!drv.Model().Connected);
        QVERIFY(drv.Model().CommPort.isEmpty());
        // With no file written, the next start finds no port and asks again.
        QVERIFY(!QFile::exists(SettingsFilePath()));
    }

    // A port that cannot be opened is told with a warning naming the system's reason and what
    // to do; the status line keeps both, and the caption says the device is not connected.
    void portCannotBeOpened_data()
    {
        QTest::addColumn<QString>("port"); // BUSY: a terminal another program holds
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("hint");
        QTest::newRow("missing") << "/nonexistent/ttyS9"
                                 << "No such file or directory"
                                 << "the instrument is not plugged in, or the port name is wrong";
        QTest::newRow("busy") << "BUSY"
                              << "Device or resource busy"
                              << "another program holds the port: the Tervalonique program or "
                                 "another sldctl";
    }
    void portCannotBeOpened()
    {
        QFETCH(QString, port);
        QFETCH(QString, reason);
        QFETCH(QString, hint);
        int master = -1, slave = -1;
        TSerialPort holder;
        // For the busy case a new pseudo-terminal pair is made and its slave end opened by a
        // TSerialPort first, so the program's own open finds the port taken.
        if (port == "BUSY") {
            QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            port = QString::fromLocal8Bit(::ttyname(slave));
            QVERIFY(holder.Open(port));
        }
        WriteSettings("[COMPORT]\nNAME=" + port.toLocal8Bit() + "\n");
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        // The program's own route in place of the kit's.
        QObject::disconnect(&drv, &TDriver::Message, nullptr, nullptr);
        RouteDriverMessages(drv, form.get());
        form->show();
        // The hint ends the warning as a sentence: its first letter is upper-cased and a full stop
        // added, so "another program holds…" becomes "Another program holds….".
        const QString sentence = hint.left(1).toUpper() + hint.mid(1) + '.';
        QCOMPARE(Seam.Warnings,
                 QStringList{"Can't open " + port + "  \r" + reason + "\r" + sentence});
        // A routed warning also lands in the general message list, so the two lists must be
        // identical.
        QCOMPARE(Seam.Messages, Seam.Warnings);
        QCOMPARE(Child<QLabel>(form.get(), "StatusLine")->text(),
                 "Not connected to " + port + ": " + reason + " (" + hint + ")");
        QCOMPARE(form->windowTitle(), QString::fromUtf8("KTX \u2014 not connected"));
        form->close();
        // The holder is closed before the pseudo-terminal ends; in the missing case master stays
        // -1 and there is nothing to close.
        holder.Close();
        if (master >= 0) {
            ::close(slave);
            ::close(master);
        }
    }

    void settingsReadAtFirstShow_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("serviceView");
        QTest::addColumn<bool>("errLog");
        QTest::addColumn<int>("powerOnDelay");
        QTest::addColumn<QString>("accessCode");
        QTest::newRow("service view")
            << QByteArray("[SERVICE]\nSERVICEVIEW=1\n") << true << false << 3000 << "~~~~";
        // Section and key names match in any case, and any non-zero integer turns a flag on, as -2
        // and 7 show.
        QTest::newRow("flag any non-zero integer")
            << QByteArray("[service]\nserviceview=-2\nERRLOG=7\n") << true << true << 3000
            << "~~~~";
        // Text that is not an integer leaves the flag at its default, off.
        QTest::newRow("yes is not an integer")
            << QByteArray("[SERVICE]\nSERVICEVIEW=yes\n") << false << false << 3000 << "~~~~";
        // A delay of 0 is kept as given, while the next row's "3s" is not an integer and falls
        // back to the 3000 ms default.
        QTest::newRow("no delay") << QByteArray("[SETTINGS]\nPOWERONDELAY=0\n") << false << false
                                  << 0 << "~~~~";
        QTest::newRow("bad delay")
            << QByteArray("[SETTINGS]\nPOWERONDELAY=3s\n") << false << false << 3000 << "~~~~";
        QTest::newRow("access code")
            << QByteArray("[SERVICE]\nACCESSCODE=1234\n") << false << false << 3000 << "1234";
    }
    void settingsReadAtFirstShow()
    {
        QFETCH(QByteArray, ini);
        WriteSettings("[COMPORT]\nNAME=Tobrenka2\n" + ini);
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        // Nothing is read before the window is first shown.
        QCOMPARE(form.Session->Settings().PowerOnDelayMs, 0);
        form->show();
        QTEST(form->ServiceView, "serviceView");
        QTEST(drv.ErrLogEnabled(), "errLog");
        QTEST(form.Session->Settings().PowerOnDelayMs, "powerOnDelay");
        QTEST(form->AccessCode, "accessCode");
        QCOMPARE(drv.Model().CommPort, QString("Tobrenka2"));
        QCOMPARE(Seam.Execs, 0);
        drv.SetErrLogEnabled(false); // keep the test's folder free of an error log
    }

    void viewSizes_data()
    {
        QTest::addColumn<bool>("service");
        QTest::newRow("operator view") << false;
        QTest::newRow("service view") << true;
    }
    void viewSizes()
    {
        QFETCH(bool, service);
        WriteSettings(QByteArray("[COMPORT]\nNAME=Tobrenka2\n[SERVICE]\nSERVICEVIEW=") +
                      (service ? "1" : "0") + "\n");
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        form->show();
        QWidget *w = form.get();
        auto width = [w](const char *n) { return Child<QWidget>(w, n)->width(); };
        auto height = [w](const char *n) { return Child<QWidget>(w, n)->height(); };
        // The form's width excludes the window frame, so the design frame width is added back to
        // compare with the design's outer sizes, such as 784 in the service view.
        const int outer = form->width() + TMainWindow::DesignFrameWidth;
        // The status line lies under the design's client area.
        const QWidget *status = Child<QWidget>(w, "StatusLine");
        const int client = form->height() - status->height();
        if (service) {
            QCOMPARE(outer, width("ParameterPanel") + width("ChannelPanel") + 10);
            QCOMPARE(outer, 784);
            QCOMPARE(client, height("ParameterPanel") + height("UserPanel") + 10);
            QCOMPARE(client, 497);
            // The service view's cycle asks three queries per round, one more than the operator
            // view.
            QCOMPARE(form.Cycle().QueriesPerRound(), 3);
        } else {
            QCOMPARE(outer, width("ButtonPanel") + width("InterlockPanel") + width("RemotePanel") +
                                width("SwitchesPanel") + 15);
            QCOMPARE(outer, 660);
            QCOMPARE(client, height("ButtonPanel") + height("MeasurementPanel") + 14);
            QCOMPARE(client, 215);
            QCOMPARE(form.Cycle().QueriesPerRound(), 2);
        }
        QCOMPARE(Child<QWidget>(w, "ServicePanel")->isVisible(), service);
        // The status line keeps to the bottom edge and the user panel to it, whatever the view.
        QCOMPARE(status->geometry().bottom(), form->height() - 1);
        QCOMPARE(status->width(), form->width());
        QVERIFY(status->isVisible());
        const QWidget *user = Child<QWidget>(w, "UserPanel");
        QCOMPARE(user->geometry().bottom(), client - 1);
        QCOMPARE(user->width(), form->width());
        // Fixed size, no maximise box.
        QCOMPARE(form->minimumSize(), form->maximumSize());
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(!Child<QWidget>(w, "RemotePanel")->isVisible());
    }

    void firstTabSelectedAfterRefill()
    {
        WriteSettings("[COMPORT]\nNAME=Tobrenka1\n");
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        // The tab set is filled when the form is built, so its names and first selection can be
        // checked before the window is shown.
        auto *tabs = Child<TTabSet>(form.get(), "ParametersTabSet");
        const QStringList names = {"I_TEC",  "LIMIT",  "IPD_HP_SET", "IPD_LP_SET",
                                   "T_REAL", "I_REAL", "IPD_REAL",   "T_SET"};
        QCOMPARE(tabs->count(), names.size());
        for (int i = 0; i < tabs->count(); ++i)
            QCOMPARE(tabs->tabText(i), names[i]);
        QCOMPARE(tabs->currentIndex(), 0);
        // ActiveParameter counts from 1 while tab indices count from 0, so tab 0 is parameter 1
        // and tab 4 is parameter 5.
        QCOMPARE(form->ActiveParameter, 1);
        QCOMPARE(Child<QLabel>(form.get(), "ParameterUnitLabel")->text(), QString("A"));
        form->show();
        // The tab set's buttons come in tab order, so clicking the fifth selects tab 4.
        QTest::mouseClick(tabs->findChildren<QPushButton *>().at(4), Qt::LeftButton);
        QCOMPARE(tabs->currentIndex(), 4);
        QCOMPARE(form->ActiveParameter, 5);
        QCOMPARE(Child<QLabel>(form.get(), "ParameterUnitLabel")->text(), QString("Ohm"));
    }

    void placementRestoredAndStored()
    {
        WriteSettings("[COMPORT]\nNAME=Tobrenka2\n[MainForm]\nTop=200\nLeft=300\n");
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        form->show();
        QCOMPARE(form->pos(), QPoint(300, 200));
        form->move(120, 80);
        // The close button takes the same closing path that disconnects and writes the placement.
        Child<QPushButton>(form.get(), "CloseButton")->click();
        QVERIFY(form->WasClosed());
        QVERIFY(!drv.Model().Connected);
        QCOMPARE(ReadSetting("MainForm", "Top"), QString("80"));
        QCOMPARE(ReadSetting("MainForm", "Left"), QString("120"));
        QCOMPARE(ReadSetting("MainForm", "WindowState"), QString("0"));
        QCOMPARE(ReadSetting("MainForm", "Edit1_Text"), QString("1"));
        // Other keys stay as they were.
        QCOMPARE(ReadSetting("COMPORT", "NAME"), QString("Tobrenka2"));
    }

    // Started and closed again and again, the window stays where it was: Top and Left are the
    // frame's corner both when stored and when restored (the offscreen platform draws frames).
    void placementStableOverStarts_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QPoint>("at");
        // With no stored position the window opens at the design position.
        QTest::newRow("design position") << QByteArray() << QPoint(540, 263);
        QTest::newRow("stored position")
            << QByteArray("[MainForm]\nTop=40\nLeft=30\n") << QPoint(30, 40);
    }
    void placementStableOverStarts()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QPoint, at);
        WriteSettings("[COMPORT]\nNAME=Tobrenka2\n" + ini);
        // Four runs catch drift: if storing and restoring used different corners, each start would
        // move the window by the frame's offset.
        for (int run = 1; run <= 4; ++run) {
            TDriver drv;
            auto form = MakeMainForm(drv, Seam);
            form->show();
            // Waiting for the window to be exposed lets the platform place the frame before its
            // corner is read.
            QVERIFY(QTest::qWaitForWindowExposed(form.get()));
            QCOMPARE(form->frameGeometry().topLeft(), at);
            form->close();
            QCOMPARE(QPoint(ReadSetting("MainForm", "Left").toInt(),
                            ReadSetting("MainForm", "Top").toInt()),
                     at);
            // The form goes before its driver, which ends with the loop body, so each run is a
            // fresh start.
            form.reset();
        }
    }

    void disconnectedTickStopsPolling()
    {
        WriteSettings("[COMPORT]\nNAME=Tobrenka2\n");
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        form->show();
        QVERIFY(form.Session->Polling());
        // Once connected, polling runs every 70 ms.
        QCOMPARE(form.Session->PollingPeriodMs(), 70);
        QVERIFY(form->BlinkTimer->isActive());
        QVERIFY(!form.Session->DataLogging());
        // The model is changed directly; stopping follows on a later polling tick, so the check is
        // retried.
        EditModel(drv, [&](TDeviceModel &m) { m.Connected = false; });
        QTRY_VERIFY(!form.Session->Polling());
        QVERIFY(Child<QWidget>(form.get(), "UsbModePanel")->isHidden());
    }

    void aboutNamesProgramAndVersion()
    {
        WriteSettings("[COMPORT]\nNAME=Tobrenka2\n");
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        form->show();
        // The F1 key only reaches an active window, so the test waits for activation before
        // pressing it.
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QTest::keyClick(form.get(), Qt::Key_F1);
        QCOMPARE(Seam.Messages.size(), 1);
        QVERIFY(Seam.Messages[0].contains("Tervalonique"));
        QVERIFY(Seam.Messages[0].contains(TERVALONIQUE_VERSION));
        // The folder in use: a test program's folder is its own to write.
        QVERIFY2(Seam.Messages[0].endsWith("\n\nSettings and logs: " + ExePath()),
                 qPrintable(Seam.Messages[0]));
    }

    void terminationSignalClosesLikeTheCloseButton()
    {
        WriteSettings("[COMPORT]\nNAME=Tobrenka2\n");
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        form->show();
        form->move(50, 60);
        int closed = 0;
        connect(form.get(), &TMainWindow::Closed, this, [&closed] { ++closed; });
        // A failed install fails the test here, before SIGTERM is raised, because an unhandled
        // SIGTERM would end the whole test program.
        QVERIFY(InstallSignalClose(this, [&form] { form->SystemClose(); }));
        ::raise(SIGTERM);
        // The close happens later in the event loop, so the check is retried until the window
        // reports it was closed.
        QTRY_VERIFY(form->WasClosed());
        QCOMPARE(closed, 1);
        QVERIFY(!drv.Model().Connected);
        // The position set before the signal is stored, just as the close button would store it.
        QCOMPARE(ReadSetting("MainForm", "Top"), QString("60"));
        QVERIFY(!form->isVisible());
    }
};

QTEST_MAIN(TstMainStart)
#include "tst_mainstart.moc"
