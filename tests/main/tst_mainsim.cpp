// The main window against the simulated instrument over a pseudo-terminal: start-up identifies
// the device and shows its state; closing hands the instrument back to front-panel control.

#include "sim/SimProcess.h"
#include "tests/main/MainTestKit.h"
#include "ui/settings/PortDialog.h"

#include <QComboBox>
#include <QDir>
#include <QListWidget>
#include <QTemporaryDir>

// Runs the main window against a simulator process that serves a pseudo-terminal. The
// pseudo-terminal's path goes into the settings file before the window is built, so showing the
// window is what opens the port and identifies the device. Every dialog and message box goes
// through a seam double that records its text and counts dialog runs instead of blocking. init
// installs the double; cleanup detaches it and deletes the settings file, so no test sees another
// test's port name.
class TstMainSim : public QObject
{
    Q_OBJECT
    TSeamDouble Seam;

private slots:
    void init()
    {
        Seam.Reset();
        SetDialogSeam(&Seam);
    }
    void cleanup()
    {
        SetDialogSeam(nullptr);
        RemoveSettings();
    }

    // Each row gives the simulator's arguments and the caption, channel count and mode the window
    // must then show; the second row passes no serial or firmware, so its caption carries the
    // simulator's own.
    void startUpShowsTheDevice_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("channels");
        QTest::addColumn<bool>("remote");
        QTest::newRow("two channels, remote")
            << QStringList{"--type", "KTX-D", "--serial", "654321", "--firmware", "21", "--remote"}
            << "KTX-D   S/N 654321  v.2.1" << 2 << true;
        QTest::newRow("four channels, local") << QStringList{"--type", "KTX-Q", "--local"}
                                              << "KTX-Q   S/N 123456  v.1.4" << 4 << false;
    }
    void startUpShowsTheDevice()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, remote);
        // Zero latency is appended so the simulator answers at once; the checks straight after
        // show() do not wait.
        TSimProcess sim(args << "--latency"
                             << "0");
        // An empty path means the simulator did not start, and its error text becomes the failure
        // message.
        QVERIFY2(!sim.PtyPath().isEmpty(), qPrintable(sim.ErrorText()));
        // The port must be in the settings before the form exists, because settings are only read
        // when the window is first shown.
        WriteSettings("[COMPORT]\nNAME=" + sim.PtyPath().toLocal8Bit() + "\n");
        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        form->show();
        // Any recorded message here means connecting failed, and the messages are printed as the
        // reason.
        QVERIFY2(Seam.Messages.isEmpty(), qPrintable(Seam.Messages.join('\n')));
        QVERIFY(drv.Model().Connected);
        QTEST(form->windowTitle(), "caption");
        QTEST(drv.Model().ChannelCount, "channels");
        QCOMPARE(drv.Model().Remote, remote);
        QWidget *w = form.get();
        QCOMPARE(Child<QLabel>(w, "StateLabel")->text(), QString(remote ? "Remote" : "Local"));
        QVERIFY(Child<QWidget>(w, "UsbModePanel")->isVisible());
        QCOMPARE(Child<QWidget>(w, "InterlockPanel")->isVisible(), remote);
        QCOMPARE(Child<QWidget>(w, "SwitchesPanel")->isVisible(), remote);
        // The SLD panel waits for the next state display.
        QVERIFY(!Child<QWidget>(w, "RemotePanel")->isVisible());
        form->ShowState();
        QCOMPARE(Child<QWidget>(w, "RemotePanel")->isVisible(), remote);
        QFETCH(int, channels);
        // The switch list holds one entry per channel plus four fixed switches, so two channels
        // give six entries.
        QCOMPARE(Child<QListWidget>(w, "SwitchesCheckListBox")->count(), channels + 4);

        form->close();
        QVERIFY(!drv.Model().Connected);
        // After close the simulator is asked for its state until it reports local mode, since the
        // change may reach it after close returns.
        QTRY_VERIFY(sim.Command("state").startsWith("ok mode L"));
        // Closing also stores the window placement in the settings file.
        QVERIFY(TIniFile(SettingsFilePath()).ValueExists("MainForm", "Top"));
    }

    // The port path as an editor writes it in the system's encoding (UTF-8): the program opens
    // it, and the port dialog's OK and the closing store it back byte for byte.
    void utf8PortPathRoundTrip()
    {
        TSimProcess sim({"--remote", "--latency", "0"});
        QVERIFY2(!sim.PtyPath().isEmpty(), qPrintable(sim.ErrorText()));
        QTemporaryDir dir;
        // The folder name carries non-ASCII characters in UTF-8, so any conversion through a
        // narrower encoding on the way in or out would change the bytes.
        const QString folder = dir.filePath(QString::fromUtf8("Pr\xc3\xbc"
                                                              "fstand \xe2\x82\xac"));
        QVERIFY(QDir().mkpath(folder));
        const QString port = folder + "/sld";
        // A symbolic link under that folder points at the pseudo-terminal, so only a correctly
        // decoded path reaches the simulator.
        QVERIFY(QFile::link(sim.PtyPath(), port));
        // CRLF line endings are kept as well; the final check expects these exact bytes at the
        // start of the file.
        const QByteArray nameLine = "NAME=" + port.toUtf8() + "\r\n";
        WriteSettings("[COMPORT]\r\n" + nameLine);

        TDriver drv;
        auto form = MakeMainForm(drv, Seam);
        TPortDialog settings(form.get());
        form->SetWindows({&settings});
        // The port lister is replaced so the combo box offers only this path, and it is cleared
        // after the dialog so the replacement does not outlive the test.
        TPortDialog::SetPortLister([port] { return QStringList{port}; });
        form->show();
        QVERIFY2(Seam.Messages.isEmpty(), qPrintable(Seam.Messages.join('\n')));
        QCOMPARE(drv.Model().CommPort, port);
        QVERIFY(drv.Model().Connected);

        // "Connection": the dialog preselects the stored port and OK keeps it.
        Seam.Answer = [&settings, &drv](QDialog *d, int) {
            d->show();
            QCOMPARE(Child<QComboBox>(d, "PortComboBox")->currentText(), drv.Model().CommPort);
            settings.OKButtonClick();
        };
        // ChoosePort runs the dialog through the seam, whose answer above checks the preselection
        // and presses OK; Execs shows it ran exactly once.
        settings.ChoosePort(&drv, nullptr);
        TPortDialog::SetPortLister({});
        QCOMPARE(Seam.Execs, 1);
        QVERIFY(drv.Model().Connected);
        form->close();
        QVERIFY2(Seam.Messages.isEmpty(), qPrintable(Seam.Messages.join('\n')));
        QFile f(SettingsFilePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray after = f.readAll();
        QVERIFY2(after.startsWith("[COMPORT]\r\n" + nameLine), after.constData());
        // A '?' would mark a character lost while the path was converted back for writing.
        QVERIFY(!after.contains('?'));
    }
};

QTEST_MAIN(TstMainSim)
#include "tst_mainsim.moc"
