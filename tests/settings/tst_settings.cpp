// The port dialog: list order and preselection, storing the choice, StoredPortName's loop and
// ChoosePort.

#include "device/Driver.h"
#include "tests/support/SeamDouble.h"
#include "ui/common/WindowPlacement.h"
#include "ui/settings/PortDialog.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <functional>

namespace
{

// Writing with WriteOnly truncates an existing file, so the file ends up holding exactly these
// bytes. If the open fails, QVERIFY records the failure and leaves only this helper; the calling
// test keeps running.
void WriteAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

void StoreName(const QByteArray &name)
{
    // The result is a settings file with only a COMPORT section holding NAME, using CRLF line
    // ends. Any earlier content is replaced.
    WriteAll(SettingsFilePath(), "[COMPORT]\r\nNAME=" + name + "\r\n");
}

// findChild gives nullptr if the dialog has no child with that object name.
QComboBox *Combo(QDialog *d)
{
    return d->findChild<QComboBox *>("PortComboBox");
}

// Entries come back in the combo's order, so comparisons check both the order and the contents.
QStringList Items(QComboBox *c)
{
    QStringList r;
    for (int i = 0; i < c->count(); ++i)
        r << c->itemText(i);
    return r;
}

// The operator picks the entry with this text and presses OK.
std::function<void(QDialog *, int)> Choose(const QString &text, int fromCall = 1)
{
    // The seam passes `call`, which counts showings from 1. Showings before `fromCall` are left
    // alone and end without OK. With Choose("COM10", 3), showings 1 and 2 are dismissed and the
    // third picks COM10.
    return [text, fromCall](QDialog *d, int call) {
        if (call < fromCall)
            return;
        // findText gives -1 for text that is not listed, and setCurrentIndex(-1) then leaves
        // nothing selected. For the list COM1, COM10, COM2, "COM10" gives index 1.
        Combo(d)->setCurrentIndex(Combo(d)->findText(text));
        QTest::mouseClick(d->findChild<QPushButton *>("OKButton"), Qt::LeftButton);
    };
}

} // namespace

// QtTest calls init before and cleanup after each test function, and again for each data row. Each
// row therefore starts with no settings file, a fresh seam and the default port list.
class TstSettings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void sortPortNames_data();
    void sortPortNames();
    void formShow_data();
    void formShow();
    void okStoresName_data();
    void okStoresName();
    void typedName_data();
    void typedName();
    void noNameNoOk_data();
    void noNameNoOk();
    void dismissedKeepsPort_data();
    void dismissedKeepsPort();
    void firstStartQuit_data();
    void firstStartQuit();
    void comNameShowsDialogUntilStored();
    void comNameKeepsUnlistedName();
    void comNameAfterUnstorableChoice_data();
    void comNameAfterUnstorableChoice();
    void openCom_data();
    void openCom();

private:
    // The port dialog is shown while the operator's answer runs (ShowModals).
    std::unique_ptr<TSeamDouble> FSeam;
};

// Removing the file means no stored name carries over from one test or row to the next.
void TstSettings::init()
{
    QFile::remove(SettingsFilePath());
    FSeam = std::make_unique<TSeamDouble>();
    FSeam->ShowModals = true;
    // The list is unsorted on purpose. Shown in the dialog it becomes COM1, COM10, COM2.
    TPortDialog::SetPortLister([] { return QStringList{"COM2", "COM10", "COM1"}; });
}

void TstSettings::cleanup()
{
    // The seam is dropped first, then the port lister is reset to empty.
    FSeam.reset();
    TPortDialog::SetPortLister({});
    QFile::remove(SettingsFilePath());
    // QFile::remove cannot delete a directory. This call clears the folder that
    // comNameAfterUnstorableChoice creates at the settings path.
    QDir(SettingsFilePath()).removeRecursively();
}

// Ordering is by text with case ignored, not by number. COM10 comes before COM2 because '1' < '2'.
// TTYACM0 comes before ttyS0 because 'a' < 's', and ttyS1 before ttyUSB0 because 's' < 'u'.
void TstSettings::sortPortNames_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("sorted");
    QTest::newRow("as text") << QStringList{"COM2", "COM10", "COM1"}
                             << QStringList{"COM1", "COM10", "COM2"};
    QTest::newRow("letter case ignored")
        << QStringList{"com3", "COM1", "Com2"} << QStringList{"COM1", "Com2", "com3"};
    QTest::newRow("Linux names") << QStringList{"ttyUSB0", "ttyS1", "TTYACM0", "ttyS0"}
                                 << QStringList{"TTYACM0", "ttyS0", "ttyS1", "ttyUSB0"};
    QTest::newRow("empty") << QStringList{} << QStringList{};
}

void TstSettings::sortPortNames()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, sorted);
    // SortPortNames sorts the list it is given in place.
    TPortDialog::SortPortNames(names);
    QCOMPARE(names, sorted);
}

// The rows show that an unlisted stored name is sorted in with the others, not appended.
// "/work/build/sldsim-port" goes before "ttyS0" because '/' sorts before 't'. COM7 lands after
// COM2.
void TstSettings::formShow_data()
{
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QByteArray>("stored"); // empty: no file
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("selected");

    const QStringList com{"COM2", "COM10", "COM1"};
    QTest::newRow("stored name, other case")
        << com << QByteArray("NAME=com10") << QStringList{"COM1", "COM10", "COM2"} << "COM10";
    // A port the system does not list (gone, a link, a udev name) is offered and preselected.
    QTest::newRow("stored name gone")
        << com << QByteArray("NAME=COM7") << QStringList{"COM1", "COM10", "COM2", "COM7"} << "COM7";
    QTest::newRow("stored link") << QStringList{"ttyS0"}
                                 << QByteArray("NAME=/work/build/sldsim-port")
                                 << QStringList{"/work/build/sldsim-port", "ttyS0"}
                                 << "/work/build/sldsim-port";
    QTest::newRow("empty name") << com << QByteArray("NAME=")
                                << QStringList{"COM1", "COM10", "COM2"} << "";
    QTest::newRow("no name stored")
        << com << QByteArray() << QStringList{"COM1", "COM10", "COM2"} << "";
    QTest::newRow("no ports") << QStringList{} << QByteArray("NAME=COM1") << QStringList{"COM1"}
                              << "COM1";
}

void TstSettings::formShow()
{
    QFETCH(QStringList, ports);
    QFETCH(QByteArray, stored);
    QFETCH(QStringList, listed);
    QFETCH(QString, selected);
    // This replaces init's lister for this row only.
    TPortDialog::SetPortLister([ports] { return ports; });
    // An empty `stored` leaves no file at all, which covers the "no name stored" row.
    if (!stored.isEmpty())
        WriteAll(SettingsFilePath(), "[COMPORT]\r\n" + stored + "\r\n");

    TPortDialog form;
    QCOMPARE(form.objectName(), QString("SettingsForm"));
    QCOMPARE(form.windowTitle(), QString("Settings"));
    QCOMPARE(form.size(), QSize(337, 114));
    // Shown twice: each showing rebuilds the list.
    for (int i = 0; i < 2; ++i) {
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(Items(Combo(&form)), listed);
        QCOMPARE(Combo(&form)->currentText(), selected);
        // A current index of -1 is expected exactly when nothing should be selected, as in the
        // "empty name" and "no name stored" rows.
        QCOMPARE(Combo(&form)->currentIndex() == -1, selected.isEmpty());
        // OK only with a name to store.
        QCOMPARE(form.findChild<QPushButton *>("OKButton")->isEnabled(), !selected.isEmpty());
        form.hide();
    }
    // Calling show() does not go through the seam's modal path, so Execs stays at 0.
    QCOMPARE(FSeam->Execs, 0); // the visible dialog does not open itself again
}

// Return and Enter pressed in the combo accept the dialog just as the OK click does.
void TstSettings::okStoresName_data()
{
    QTest::addColumn<QString>("pick");
    QTest::addColumn<int>("key"); // 0: click OK
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("OK") << "COM10" << 0 << QByteArray("COM10");
    QTest::newRow("Return in the list") << "COM2" << int(Qt::Key_Return) << QByteArray("COM2");
    QTest::newRow("Enter in the list") << "COM1" << int(Qt::Key_Enter) << QByteArray("COM1");
}

void TstSettings::okStoresName()
{
    QFETCH(QString, pick);
    QFETCH(int, key);
    QFETCH(QByteArray, stored);
    // The comment line and the SERVICE section around NAME let the byte comparison below show that
    // only the NAME value changes. Everything else keeps its place and CRLF ends.
    WriteAll(SettingsFilePath(), "; mine\r\n[COMPORT]\r\nNAME=COM7\r\n[SERVICE]\r\nERRLOG=1\r\n");
    TPortDialog form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Combo(&form)->setCurrentIndex(Combo(&form)->findText(pick));
    // The key is stored as an int in the data column and cast back here.
    if (key)
        QTest::keyClick(Combo(&form), Qt::Key(key));
    else
        QTest::mouseClick(form.findChild<QPushButton *>("OKButton"), Qt::LeftButton);
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QFile f(SettingsFilePath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(),
             "; mine\r\n[COMPORT]\r\nNAME=" + stored + "\r\n[SERVICE]\r\nERRLOG=1\r\n");
    // With the name now in the file, StoredPortName returns it as written.
    QCOMPARE(form.StoredPortName(), QString(stored));
}

void TstSettings::typedName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("key"); // 0: click OK
    QTest::newRow("simulator's link") << "/tmp/build/sldsim-port" << 0;
    QTest::newRow("udev name, Enter") << "/dev/lightsource" << int(Qt::Key_Return);
    QTest::newRow("name under /dev") << "ttyACM3" << 0;
    QTest::newRow("blanks around") << "  ttyUSB1 " << 0;
}

// Any name or path can be typed; it is stored as typed, without the blanks around it.
void TstSettings::typedName()
{
    QFETCH(QString, typed);
    QFETCH(int, key);
    StoreName("COM1");
    TPortDialog form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QLineEdit *edit = Combo(&form)->lineEdit();
    QVERIFY(edit);
    // The edit is cleared first so the preselected COM1 does not prefix the typed text.
    edit->clear();
    QTest::keyClicks(edit, typed);
    if (key)
        QTest::keyClick(edit, Qt::Key(key));
    else
        QTest::mouseClick(form.findChild<QPushButton *>("OKButton"), Qt::LeftButton);
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(TIniFile(SettingsFilePath()).ReadString("COMPORT", "NAME", "<none>"), typed.trimmed());
    QCOMPARE(form.StoredPortName(), typed.trimmed());
}

// A name of blanks only counts as empty, in line with names being stored trimmed.
void TstSettings::noNameNoOk_data()
{
    QTest::addColumn<QString>("left"); // what stays in the box
    QTest::newRow("cleared") << "";
    QTest::newRow("blanks only") << "   ";
}

// An empty name cannot be stored: OK is disabled, Enter does nothing, the working port stays.
void TstSettings::noNameNoOk()
{
    QFETCH(QString, left);
    // The stored path is not listed, so it is offered and preselected, and OK starts enabled.
    StoreName("/tmp/build/sldsim-port");
    TPortDialog form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *ok = form.findChild<QPushButton *>("OKButton");
    QVERIFY(ok->isEnabled());
    QLineEdit *edit = Combo(&form)->lineEdit();
    edit->clear();
    QTest::keyClicks(edit, left);
    QVERIFY(!ok->isEnabled());
    // Every route to accepting is tried: clicking the disabled button, Return in the edit, Enter
    // on the combo, and a direct call of OKButtonClick. The direct call shows the empty-name check
    // sits in the slot itself, not only in the button's state.
    QTest::mouseClick(ok, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(Combo(&form), Qt::Key_Enter);
    form.OKButtonClick();
    QVERIFY(form.isVisible());
    QCOMPARE(TIniFile(SettingsFilePath()).ReadString("COMPORT", "NAME", "<none>"),
             "/tmp/build/sldsim-port");
}

void TstSettings::dismissedKeepsPort_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel") << "cancel";
    QTest::newRow("Esc") << "esc";
    QTest::newRow("close button") << "close";
}

// Cancel, Esc and the close button store nothing, whatever was picked or typed.
void TstSettings::dismissedKeepsPort()
{
    QFETCH(QString, how);
    // The stored name is a path the port list does not contain.
    const QByteArray before = "[COMPORT]\r\nNAME=/tmp/build/sldsim-port\r\n";
    WriteAll(SettingsFilePath(), before);
    TPortDialog form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Switching to COM2 makes any storing on dismissal show up in the file.
    Combo(&form)->setCurrentIndex(Combo(&form)->findText("COM2"));
    QCOMPARE(Combo(&form)->currentText(), QString("COM2"));
    if (how == "cancel")
        QTest::mouseClick(form.findChild<QPushButton *>("CancelButton"), Qt::LeftButton);
    else if (how == "esc")
        QTest::keyClick(&form, Qt::Key_Escape);
    else
        QVERIFY(form.close());
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QFile f(SettingsFilePath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The file is compared byte for byte, so even a rewrite with the same NAME would fail the
    // test.
    QCOMPARE(f.readAll(), before);
    QCOMPARE(form.StoredPortName(), QString("/tmp/build/sldsim-port"));
}

void TstSettings::firstStartQuit_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel") << "cancel";
    QTest::newRow("Esc") << "esc";
    QTest::newRow("close button") << "close";
}

// At first start the dialog can be left: asked whether to quit, the operator says yes; nothing
// is written and no name comes back.
void TstSettings::firstStartQuit()
{
    QFETCH(QString, how);
    // Setting ConfirmAnswer to true means the quit question is answered yes. The Answer runs while
    // the dialog is shown modally.
    FSeam->ConfirmAnswer = true;
    // COM2 is picked before dismissing, to show that a pending pick is still not stored.
    FSeam->Answer = [how](QDialog *d, int) {
        Combo(d)->setCurrentIndex(Combo(d)->findText("COM2"));
        if (how == "cancel")
            QTest::mouseClick(d->findChild<QPushButton *>("CancelButton"), Qt::LeftButton);
        else if (how == "esc")
            QTest::keyClick(d, Qt::Key_Escape);
        else
            d->close();
    };
    TPortDialog form;
    // With no settings file, StoredPortName shows the dialog through the seam. Once quit is
    // chosen, it returns an empty string.
    QCOMPARE(form.StoredPortName(), QString());
    QVERIFY(form.QuitChosen());
    QCOMPARE(FSeam->Execs, 1);
    QCOMPARE(FSeam->Confirms, 1);
    // Quitting does not create the settings file.
    QVERIFY(!QFile::exists(SettingsFilePath()));
    // Not asked again.
    QCOMPARE(form.StoredPortName(), QString());
    QCOMPARE(FSeam->Execs, 1);
}

// StoredPortName keeps showing the dialog until a name is stored. Each dismissal asks the quit
// question once, so three showings give two confirms.
void TstSettings::comNameShowsDialogUntilStored()
{
    // Dismissed twice, then COM10 chosen with OK.
    FSeam->Answer = Choose("COM10", 3);
    TPortDialog form;
    QCOMPARE(form.StoredPortName(), QString("COM10"));
    QCOMPARE(FSeam->Execs, 3);
    QCOMPARE(FSeam->Confirms, 2); // "Quit?" answered no, twice
    QVERIFY(!form.QuitChosen());
    QCOMPARE(TIniFile(SettingsFilePath()).ReadString("COMPORT", "NAME", "<none>"), "COM10");
    // The second call reads the stored name without showing the dialog again.
    QCOMPARE(form.StoredPortName(), QString("COM10"));
    QCOMPARE(FSeam->Execs, 3);
}

// A stored name is returned as it stands, even if the port list does not have it, and no dialog is
// shown.
void TstSettings::comNameKeepsUnlistedName()
{
    StoreName("/work/main/build/sldsim-port");
    TPortDialog form;
    QCOMPARE(form.StoredPortName(), QString("/work/main/build/sldsim-port"));
    QCOMPARE(FSeam->Execs, 0);
}

// The reason text follows the system error string: "No space left on device" is the text for
// ENOSPC.
void TstSettings::comNameAfterUnstorableChoice_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder in its place") << "folder"
                                         << "Not a regular file";
    QTest::newRow("disk full") << "full"
                               << "No space left on device";
}

void TstSettings::comNameAfterUnstorableChoice()
{
    // The file cannot be written: the operator is told once and the choice holds for the run,
    // instead of the dialog coming back for ever. A file that was there stays as it was.
    QFETCH(QString, how);
    QFETCH(QString, reason);
    const QByteArray before = "[SERVICE]\r\nACCESSCODE=1234\r\n[SETTINGS]\r\nPOWERONDELAY=0\r\n";
    if (how == "folder") {
        // A directory at the settings path stops the file from being opened for writing. cleanup
        // removes it afterwards.
        QVERIFY(QDir().mkpath(SettingsFilePath()));
    } else {
        WriteAll(SettingsFilePath(), before);
        // Any write of more than 5 bytes reports a short write of 5. Any write of 5 bytes or fewer
        // fails with errno ENOSPC. For example, 12 bytes gives 5 and 3 bytes gives -1.
        SetIniFileIo({[](int, const void *, size_t size) -> ssize_t {
                          if (size > 5)
                              return 5;
                          errno = ENOSPC;
                          return -1;
                      },
                      {}});
    }
    FSeam->Answer = Choose("COM2");
    TPortDialog form;
    QCOMPARE(form.StoredPortName(), QString("COM2"));
    // The default file I/O is put back once StoredPortName has returned.
    SetIniFileIo({});
    // The dialog is shown once even though the store failed; the pick is kept for the run.
    QCOMPARE(FSeam->Execs, 1);
    // There is exactly one message: the path, then the reason on its own line.
    QCOMPARE(FSeam->Messages,
             QStringList{"Unable to write to " + SettingsFilePath() + "\n" + reason});
    if (how == "full") {
        QFile f(SettingsFilePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }
}

// The rows: after a dismissal with "Tobrenka2" stored, the driver ends connected. Picking
// Tobrenka2 over a stored "/nonexistent" connects. Dismissing with "/nonexistent" stored leaves
// the driver disconnected even after an earlier connection.
void TstSettings::openCom_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("choose"); // choose Tobrenka2 in the dialog instead of dismissing it
    QTest::addColumn<bool>("connectedBefore");
    QTest::addColumn<bool>("connected");

    QTest::newRow("dismissed, stored emulation")
        << QByteArray("Tobrenka2") << false << false << true;
    QTest::newRow("chosen in the list") << QByteArray("/nonexistent") << true << true << true;
    QTest::newRow("stored port missing") << QByteArray("/nonexistent") << false << true << false;
}

void TstSettings::openCom()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, choose);
    QFETCH(bool, connectedBefore);
    QFETCH(bool, connected);
    // The list includes Tobrenka2 so the Choose answer can find it.
    TPortDialog::SetPortLister([] { return QStringList{"COM1", "Tobrenka2"}; });
    StoreName(stored);
    QStringList driverMessages;
    TDriver drv;
    // Driver messages are collected; none are expected exactly when the driver ends connected.
    QObject::connect(&drv, &TDriver::Message, [&](const QString &text) { driverMessages << text; });
    drv.SetErrLogPath(QDir::temp().filePath("tst_settings.err"));
    if (connectedBefore) {
        drv.Open("Tobrenka1");
        QVERIFY(drv.Model().Connected);
    }
    QTimer timer;
    timer.setInterval(1000);
    timer.start();
    bool timerActiveDuringExec = false;
    FSeam->Answer = [&, choose](QDialog *d, int call) {
        timerActiveDuringExec = timer.isActive();
        if (choose)
            Choose("Tobrenka2")(d, call);
    };

    TPortDialog form;
    form.ChoosePort(&drv, &timer);

    QCOMPARE(FSeam->Execs, 1);
    QVERIFY(!timerActiveDuringExec);
    QCOMPARE(drv.Model().Connected, connected);
    QCOMPARE(timer.isActive(), connected);
    QCOMPARE(driverMessages.isEmpty(), connected);
    // A successful connection reports two channels.
    if (connected)
        QCOMPARE(drv.Model().ChannelCount, 2);

    // Without a timer it only reopens.
    form.ChoosePort(&drv, nullptr);
    QCOMPARE(drv.Model().Connected, connected);
}

QTEST_MAIN(TstSettings)
#include "tst_settings.moc"
