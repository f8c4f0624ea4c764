// The service window against the simulated instrument in service mode: pages and tabs, the
// request engine's one-slot queue, every Read and Set row, replies matched to the active page,
// bad input, and the modal "Saved" message that must not let the engine re-enter.

#include "core/ServiceEncoding.h"
#include "tests/service/ServiceTestKit.h"
#include "tests/support/ModelEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

// Most tests share one four-channel rig built in initTestCase; init returns it to the attenuator
// page, idle and marked, so each test's SentLines() holds only its own lines.
class TstServiceSim : public QObject
{
    Q_OBJECT
    TSeamDouble Seam;
    std::unique_ptr<TServiceRig> Rig; // a four-channel instrument shared by most tests
    QLocale FLocale;                  // the locale every test starts with

    // Valid only between initTestCase and cleanupTestCase, while Rig holds a rig.
    TServiceWindow *Form() const { return Rig->Form.get(); }
    QTabWidget *Pages() const { return Child<QTabWidget>(Form(), "PageTabs"); }
    // Goes through a real mouse click, so the button's own click handler runs as for the operator.
    void Click(const QString &button)
    {
        QTest::mouseClick(Child<QPushButton>(Form(), button), Qt::LeftButton);
    }
    // Puts text into a line edit, a spin edit or (as an index) a combo box.
    void Type(const QString &control, const QString &text)
    {
        // A spin box gets text.toInt(), so text that is not a number sets 0; a combo box takes the
        // text as an index, not as a caption.
        QWidget *w = Child<QWidget>(Form(), control);
        if (auto *edit = qobject_cast<QLineEdit *>(w))
            edit->setText(text);
        else if (auto *spin = qobject_cast<QSpinBox *>(w))
            spin->setValue(text.toInt());
        else if (auto *box = qobject_cast<QComboBox *>(w))
            box->setCurrentIndex(text.toInt());
        else
            qFatal("cannot type into %s", qPrintable(control));
    }
    // A spin box reports its cleanText, without prefix or suffix; anything that is neither a line
    // edit nor a spin box is read as a combo box's current caption.
    QString Shown(const QString &control)
    {
        QWidget *w = Child<QWidget>(Form(), control);
        if (auto *edit = qobject_cast<QLineEdit *>(w))
            return edit->text();
        if (auto *spin = qobject_cast<QSpinBox *>(w))
            return spin->cleanText();
        return Child<QComboBox>(Form(), control)->currentText();
    }

private slots:
    void initTestCase()
    {
        // Kept before any test changes the default locale, so cleanup can restore it.
        FLocale = QLocale();
        // The rig's constructor stops the run if the simulator does not reach service mode, so
        // every later test can assume it.
        Rig = std::make_unique<TServiceRig>(QStringList{"--type", "KTX-Q"}, Seam);
    }
    void cleanupTestCase()
    {
        // The rig, and with it the window, goes before the dialog seam is unset.
        Rig.reset();
        SetDialogSeam(nullptr);
    }
    void init()
    {
        // Clears what the previous test left in the shared seam: messages, the nested-loop length
        // and count, and the in-loop callback.
        Seam.Messages.clear();
        Seam.NestedLoopMs = 0;
        Seam.SentDuringLoop = 0;
        Seam.DuringLoop = nullptr;
        // Waiting for idle before marking keeps a line the previous test left pending out of this
        // test's SentLines().
        Pages()->setCurrentIndex(TServiceWindow::AttenuatorPage);
        QVERIFY(Rig->WaitIdle());
        Rig->Mark();
    }
    // A test that fails half-way leaves no other locale to the next one.
    void cleanup() { QLocale::setDefault(FLocale); }

    void omTabsFollowChannelCount_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("channels");
        QTest::newRow("two channels") << "KTX-D" << 2;
        QTest::newRow("four channels") << "KTX-Q" << 4;
    }
    void omTabsFollowChannelCount()
    {
        QFETCH(QString, type);
        QFETCH(int, channels);
        // The private rig gets its own seam double; SetDialogSeam(&Seam) after the block points
        // dialogs back at the shared one.
        TSeamDouble seam;
        {
            // A rig per row, so the instrument type can differ from the shared KTX-Q; it is
            // destroyed at the block's end.
            TServiceRig rig({"--type", type}, seam);
            TServiceWindow *form = rig.Form.get();
            QCOMPARE(form->windowTitle(), QString("Dravno 2.0"));
            auto *pages = Child<QTabWidget>(form, "PageTabs");
            const QStringList captions{
                "Common",  "OM 1",    "OM 2",  "OM 3",          "OM 4", "Attenuator control",
                "OPM CAL", "Service", "Data ", "Reset counters"};
            QCOMPARE(pages->count(), captions.size());
            for (int p = 0; p < captions.size(); ++p) {
                QCOMPARE(pages->tabText(p), captions[p]);
                const bool om = p >= 1 && p <= 4;
                // OM tabs show only for existing channels, so KTX-D hides OM 3 and OM 4; of the
                // other pages only 9, Reset counters, starts hidden.
                QCOMPARE(pages->isTabVisible(p), om ? p <= channels : p != 9);
            }
            // Hidden tabs keep their indices: the attenuator page is still page 5.
            pages->setCurrentIndex(TServiceWindow::AttenuatorPage);
            QCOMPARE(pages->currentWidget()->objectName(), QString("AttenuatorTabSheet"));
            // The one OM panel follows the active OM page.
            pages->setCurrentIndex(2);
            QCOMPARE(Child<QWidget>(form, "OMPanel")->parentWidget(), pages->widget(2));
            QVERIFY(Child<QWidget>(form, "OMPanel")->isVisible());
            pages->setCurrentIndex(1);
            QCOMPARE(Child<QWidget>(form, "OMPanel")->parentWidget(), pages->widget(1));
            // Building the window and switching pages raise no message.
            QVERIFY(seam.Messages.isEmpty());
        }
        SetDialogSeam(&Seam);
    }

    // Before Read an OM row shows nothing of the model's stand-ins (serial "000000", "APC mode"
    // for an ACC module), and Set with nothing read or entered is refused, nothing sent. Read
    // shows the value beside its unit; Set then writes back exactly what was read.
    void omRowBeforeAndAfterRead_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("shown");   // after Read, on channel 1 (an ACC module)
        QTest::addColumn<QString>("setLine"); // Set after Read; empty: no Set button

        // The Read line is UP, channel, row, so row 0 on OM 1 sends UP10; Set sends SP with the
        // same channel and row before the value.
        QTest::newRow("serial") << 0 << "OMSerialEdit"
                                << ""
                                << "SLD001"
                                << "SP10SLD001";
        QTest::newRow("mode") << 1 << "OMModeComboBox"
                              << ""
                              << "ACC mode"
                              << "SP111";
        // Temperature is a whole number: 12000 is 0x2EE0, written back as SP122EE0.
        QTest::newRow("temperature") << 2 << "OMTemperatureEdit"
                                     << "Ohm"
                                     << "12000"
                                     << "SP122EE0";
        // Current rows are tenths shown with one decimal: 07D0 is 2000 tenths, shown 200.0 and set
        // back as SP1307D0.
        QTest::newRow("maximum current") << 3 << "OMLimitEdit"
                                         << "mA"
                                         << "200.0"
                                         << "SP1307D0";
        QTest::newRow("current") << 4 << "OMCurrentEdit"
                                 << "mA"
                                 << "150.0"
                                 << "SP1405DC";
        QTest::newRow("photodiode HP") << 5 << "OmHPEdit"
                                       << "uA"
                                       << "150"
                                       << "SP150096";
        // The shown 050 keeps the reply's padding; set back it is 50, 0x0032.
        QTest::newRow("photodiode LP") << 6 << "OMLPEdit"
                                       << "uA"
                                       << "050"
                                       << "SP160032";
        QTest::newRow("photodiode limit") << 7 << "OmPdLimitEdit"
                                          << "uA"
                                          << "300"
                                          << "SP17012C";
        // Operating time has no Set button, so its row also skips the refusal before Read.
        QTest::newRow("operating time") << 9 << "OMOPTimeEdit"
                                        << "h:m:s"
                                        << "TIME = 1:2:5"
                                        << "";
    }
    void omRowBeforeAndAfterRead()
    {
        QFETCH(int, row);
        QFETCH(QString, control);
        QFETCH(QString, unit);
        QFETCH(QString, shown);
        QFETCH(QString, setLine);
        TSeamDouble seam;
        {
            TServiceRig rig({"--type", "KTX-Q"}, seam);
            TServiceWindow *form = rig.Form.get();
            const auto text = [&] {
                QWidget *w = Child<QWidget>(form, control);
                if (auto *edit = qobject_cast<QLineEdit *>(w))
                    return edit->text();
                return Child<QComboBox>(form, control)->currentText();
            };
            const auto unitShown = [&] {
                const ServiceEncoding::TOmRow *r = ServiceEncoding::OmRow(row);
                return r && r->Unit ? Child<QLabel>(form, r->Unit)->text() : QString();
            };
            Child<QTabWidget>(form, "PageTabs")->setCurrentIndex(1);
            QVERIFY(rig.WaitIdle());
            QCOMPARE(text(), QString());
            QCOMPARE(unitShown(), unit);
            if (!setLine.isEmpty()) {
                rig.Mark();
                QTest::mouseClick(Child<QPushButton>(form, QString("OMSetButton%1").arg(row)),
                                  Qt::LeftButton);
                // Set before any Read raises one message naming OM 1 and queues nothing.
                QCOMPARE(seam.Messages.size(), 1);
                QVERIFY2(seam.Messages[0].contains("of OM 1 has not been read"),
                         qPrintable(seam.Messages[0]));
                QCOMPARE(form->PendingLine(), QString());
                // The wait gives the engine's timer time to run, so an empty SentLines means
                // nothing went out, not merely not yet.
                QTest::qWait(300);
                QCOMPARE(rig.SentLines(), QStringList());
            }

            rig.Mark();
            QTest::mouseClick(Child<QPushButton>(form, QString("OMReadButton%1").arg(row)),
                              Qt::LeftButton);
            QVERIFY(rig.WaitIdle());
            // Read sends only UP with channel 1 and the row, nothing else.
            QCOMPARE(rig.SentLines(), QStringList{QString("UP1%1").arg(row)});
            QCOMPARE(text(), shown);
            QCOMPARE(unitShown(), unit);
            if (!setLine.isEmpty()) {
                rig.Mark();
                QTest::mouseClick(Child<QPushButton>(form, QString("OMSetButton%1").arg(row)),
                                  Qt::LeftButton);
                QVERIFY(rig.WaitIdle());
                // Set writes back exactly the value read, and the control keeps showing it.
                QCOMPARE(rig.SentLines(), QStringList{setLine});
                QCOMPARE(text(), shown);
            }
            // The one message expected is the refusal before Read.
            QCOMPARE(seam.Messages.size(), setLine.isEmpty() ? 0 : 1);
        }
        SetDialogSeam(&Seam);
    }

    void commonPagePollsTemperature()
    {
        Pages()->setCurrentIndex(TServiceWindow::CommonPage);
        // Two UT lines show the common page polls again and again, not once on arrival.
        QTRY_VERIFY(Rig->SentLines().count("UT") >= 2);
        QTRY_COMPARE(Shown("TervaloniqueSerialEdit"), QString("123456"));
        const QString temp = Child<QLabel>(Form(), "TemperatureLabel")->text();
        // The placeholder --- would mean no temperature has been shown yet.
        QVERIFY2(temp.endsWith(" °C") && temp != "---", qPrintable(temp));
        QVERIFY(Child<QLabel>(Form(), "PowerLabel")->text().endsWith(" mW"));
        // Other pages send only what the user asks for.
        Pages()->setCurrentIndex(TServiceWindow::DataPage);
        QVERIFY(Rig->WaitIdle());
        Rig->Mark();
        // With the page left and the engine idle, 350 ms without a line shows the polling has
        // stopped.
        QTest::qWait(350);
        QCOMPARE(Rig->SentLines(), QStringList());
    }

    void readRefreshesEveryRow()
    {
        Pages()->setCurrentIndex(4);
        // Row 8 is not read; each Read waits for idle so no click replaces the one before in the
        // queue.
        for (int row : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
            Click(QString("OMReadButton%1").arg(row));
            QVERIFY(Rig->WaitIdle());
        }
        QCOMPARE(Rig->SentLines(), QStringList({"UP40", "UP41", "UP42", "UP43", "UP44", "UP45",
                                                "UP46", "UP47", "UP49"}));
        const QStringList edits{"OMSerialEdit",  "OMTemperatureEdit", "OMLimitEdit",
                                "OMCurrentEdit", "OmHPEdit",          "OMLPEdit",
                                "OmPdLimitEdit", "OMOPTimeEdit"};
        QStringList model;
        for (const QString &e : edits)
            model << Shown(e);
        // The operating time is left out of the fixed list but kept in model for the comparison
        // after the re-read.
        QCOMPARE(model.mid(0, 7),
                 QStringList({"SLD004", "12000", "200.0", "150.0", "150", "050", "300"}));
        QCOMPARE(Shown("OMModeComboBox"), QString("APC mode"));
        // Typed but not set: one Read brings every row back to the model's values.
        for (const QString &e : edits)
            Type(e, "typed");
        Type("OMModeComboBox", "1");
        // Reading row 5 alone restores every row, the combo box included, to the model's values.
        Click("OMReadButton5");
        QVERIFY(Rig->WaitIdle());
        for (int i = 0; i < edits.size(); ++i)
            QCOMPARE(Shown(edits[i]), model[i]);
        QCOMPARE(Shown("OMModeComboBox"), QString("APC mode"));
    }

    // Each Read and Set row queues its line, the engine sends exactly that line, and the reply
    // refreshes the row's control.
    void rowQueuesLine_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QStringList>("inputs"); // control=value
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("line");  // empty: the button queues nothing
        QTest::addColumn<QString>("shown"); // control=value after the reply, or empty

        // Page 2 is OM 2, so every Set line here starts SP2 followed by the row.
        QTest::newRow("OM serial") << 2 << QStringList{"OMSerialEdit=AB1234"} << "OMSetButton0"
                                   << "SP20AB1234"
                                   << "OMSerialEdit=AB1234";
        QTest::newRow("OM mode ACC") << 2 << QStringList{"OMModeComboBox=1"} << "OMSetButton1"
                                     << "SP211"
                                     << "OMModeComboBox=ACC mode";
        // 11000 is 0x2AF8.
        QTest::newRow("OM temperature")
            << 2 << QStringList{"OMTemperatureEdit=11000"} << "OMSetButton2"
            << "SP222AF8"
            << "OMTemperatureEdit=11000";
        // 12.5 mA is 125 tenths, 007D.
        QTest::newRow("OM limit 12.5 mA") << 2 << QStringList{"OMLimitEdit=12.5"} << "OMSetButton3"
                                          << "SP23007D"
                                          << "OMLimitEdit=12.5";
        QTest::newRow("OM current 4.1 mA")
            << 2 << QStringList{"OMCurrentEdit=4.1"} << "OMSetButton4"
            << "SP240029"
            << "OMCurrentEdit=4.1";
        // 70000 tenths is 0x11170, five digits; no shown value is checked for this row.
        QTest::newRow("OM current, more digits")
            << 2 << QStringList{"OMCurrentEdit=7000"} << "OMSetButton4"
            << "SP2411170"
            << "";
        // -5 tenths in 64-bit two's complement.
        QTest::newRow("OM current negative")
            << 2 << QStringList{"OMCurrentEdit=-0.5"} << "OMSetButton4"
            << "SP24FFFFFFFFFFFFFFFB"
            << "";
        QTest::newRow("OM HP") << 3 << QStringList{"OmHPEdit=160"} << "OMSetButton5"
                               << "SP3500A0"
                               << "OmHPEdit=160";
        // -1 in 32-bit two's complement, the width of the whole-number rows.
        QTest::newRow("OM LP negative") << 3 << QStringList{"OMLPEdit=-1"} << "OMSetButton6"
                                        << "SP36FFFFFFFF"
                                        << "";
        QTest::newRow("OM PD limit") << 3 << QStringList{"OmPdLimitEdit=310"} << "OMSetButton7"
                                     << "SP370136"
                                     << "OmPdLimitEdit=310";
        QTest::newRow("OM read HP") << 3 << QStringList{} << "OMReadButton5"
                                    << "UP35"
                                    << "";
        // A DAC Set is SA, the DAC number and the value in hex: 1234 is 0x4D2, 5000 is 0x1388.
        QTest::newRow("DAC 3 set")
            << 5 << QStringList{"AttPositionSpinBox3=1234"} << "AttSetButton3"
            << "SA34D2"
            << "AttPositionSpinBox3=1234";
        QTest::newRow("DAC 0 set, more digits")
            << 5 << QStringList{"AttPositionSpinBox0=5000"} << "AttSetButton0"
            << "SA01388"
            << "";
        // A DAC Read is SA, the number and ?; the reply replaces the typed 7 with the simulator's
        // 1600.
        QTest::newRow("DAC 4 read") << 5 << QStringList{"AttPositionSpinBox4=7"} << "AttReadButton4"
                                    << "SA4?"
                                    << "AttPositionSpinBox4=1600";
        // These buttons queue nothing: no pending line and nothing sent.
        QTest::newRow("DAC value row read") << 5 << QStringList{} << "AttDacReadButton"
                                            << ""
                                            << "";
        QTest::newRow("DAC value row set") << 5 << QStringList{} << "AttDacSetButton"
                                           << ""
                                           << "";
        // The pending line holds both commands, UA7 and UAS, with a CR LF between them.
        QTest::newRow("position set")
            << 5 << QStringList{"AttenuationComboBox=7"} << "AttSetButtonPos"
            << "UA7\r\nUAS"
            << "AttenuationComboBox=7";
        QTest::newRow("position read")
            << 5 << QStringList{"AttenuationComboBox=2"} << "AttReadButtonPos"
            << "UA"
            << "AttenuationComboBox=7";
        QTest::newRow("OPM raw read") << 6 << QStringList{} << "OPM_RAW_Data_Read_Button"
                                      << "SM?"
                                      << "";
        // Both spin values go into one line: 1000 is 0x3E8 and 600 is 0x258, giving SC3E8258.
        QTest::newRow("OPM CAL set")
            << 6 << QStringList{"OPM_CAL_REF_SpinBox=1000", "OPM_CAL_RAW_SpinBox=600"}
            << "OPM_CAL_Set_Button"
            << "SC3E8258"
            << "OPM_CAL_RAW_SpinBox=600";
        QTest::newRow("OPM CAL read")
            << 6 << QStringList{"OPM_CAL_REF_SpinBox=1"} << "OPM_CAL_Read_Button"
            << "SC?"
            << "OPM_CAL_REF_SpinBox=1000";
        // 100 is 0x64 and 300 is 0x12C.
        QTest::newRow("power limit 100")
            << 6 << QStringList{"PowerLimitEdit=100"} << "PowerLimitSetButton"
            << "SL64"
            << "PowerLimitEdit=100";
        QTest::newRow("power limit 300")
            << 6 << QStringList{"PowerLimitEdit=300"} << "PowerLimitSetButton"
            << "SL12C"
            << "";
        QTest::newRow("power limit read")
            << 6 << QStringList{"PowerLimitEdit=5"} << "PowerLimitReadButton"
            << "SL?"
            << "PowerLimitEdit=100";
        QTest::newRow("reset optical unit") << 7 << QStringList{} << "ResetOpticalUnitButton"
                                            << ""
                                            << "";
        QTest::newRow("data byte read") << 8 << QStringList{} << "DataReadButton3"
                                        << ""
                                        << "";
        QTest::newRow("data byte set") << 8 << QStringList{} << "DataSetButton3"
                                       << ""
                                       << "";
        // The Reset counters tab is hidden by default; rowQueuesLine shows it for these rows.
        QTest::newRow("reset counter 1") << 9 << QStringList{} << "ResetCounter1Button"
                                         << "S1#"
                                         << "";
        QTest::newRow("reset counter 4") << 9 << QStringList{} << "ResetCounter4Button"
                                         << "S4#"
                                         << "";
    }
    void rowQueuesLine()
    {
        QFETCH(int, page);
        QFETCH(QStringList, inputs);
        QFETCH(QString, button);
        QFETCH(QString, line);
        QFETCH(QString, shown);
        if (page == TServiceWindow::ResetCountersPage)
            Pages()->setTabVisible(page, true);
        Pages()->setCurrentIndex(page);
        QVERIFY(Rig->WaitIdle());
        Rig->Mark();
        for (const QString &in : inputs)
            Type(in.section('=', 0, 0), in.section('=', 1));
        Click(button);
        // A click only queues; the line stays pending until the engine's next turn sends it.
        QCOMPARE(Form()->PendingLine(), line);
        QVERIFY(Rig->WaitIdle());
        QCOMPARE(Rig->SentLines(), line.isEmpty() ? QStringList() : QStringList{line});
        if (!shown.isEmpty())
            QCOMPARE(Shown(shown.section('=', 0, 0)), shown.section('=', 1));
        QVERIFY2(Seam.Messages.isEmpty(), qPrintable(Seam.Messages.join('\n')));
        // No row may cost the driver its connection.
        QVERIFY(Rig->Drv.Model().Connected);
        // Hidden again after every row, so the next row finds the default.
        Pages()->setTabVisible(TServiceWindow::ResetCountersPage, false);
    }

    void positionSetReachesTheInstrument()
    {
        Type("AttenuationComboBox", "4");
        Click("AttSetButtonPos");
        QVERIFY(Rig->WaitIdle());
        // The position reaches both the simulator's own state and the driver's model.
        QVERIFY(Rig->Sim.Command("state").contains("attenuation 4 "));
        QCOMPARE(Rig->Drv.Model().Attenuation, 4);
    }

    void tenthsFollowTheUsersLocale()
    {
        // Under the German locale the comma is the decimal separator: 12,5 is 125 tenths, 007D;
        // cleanup restores the locale afterwards.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        Pages()->setCurrentIndex(1);
        Type("OMLimitEdit", "12,5");
        Click("OMSetButton3");
        QCOMPARE(Form()->PendingLine(), QString("SP13007D"));
        QVERIFY(Rig->WaitIdle());
        // The reply is shown back in the same locale, with a comma.
        QCOMPARE(Shown("OMLimitEdit"), QString("12,5"));
    }

    void onlyTheLastQueuedLineIsSent()
    {
        Pages()->setCurrentIndex(1);
        // Both clicks come before the engine's next turn; the second replaces the first in the
        // one-slot queue, so only UP13 goes out.
        Click("OMReadButton2");
        Click("OMReadButton3");
        QVERIFY(Rig->WaitIdle());
        QCOMPARE(Rig->SentLines(), QStringList{"UP13"});
        // Also while a reply is awaited.
        QVERIFY(Rig->Sim.Command("fault late 400").startsWith("ok"));
        Rig->Mark();
        Click("OMReadButton4");
        QTRY_VERIFY(Form()->Awaiting() && Form()->LastSentLine() == "UP14");
        Click("OMReadButton5");
        Click("OMReadButton6");
        QVERIFY(Form()->Awaiting());
        QVERIFY(Rig->WaitIdle());
        QVERIFY(Rig->Sim.Command("fault late off").startsWith("ok"));
        QCOMPARE(Rig->SentLines(), QStringList({"UP14", "UP16"}));
    }

    void repliesInPiecesOrTogether_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("three pieces 150 ms apart") << "pieces 150";
        QTest::newRow("a device message before each reply") << "bang before";
    }
    // A first Read before the fault leaves OM 3's temperature read; with the fault on, a reply
    // split into pieces or preceded by a device message must still reach the typed row.
    void repliesInPiecesOrTogether()
    {
        QFETCH(QString, fault);
        Pages()->setCurrentIndex(3);
        Click("OMReadButton2");
        QVERIFY(Rig->WaitIdle());
        QVERIFY(Rig->Sim.Command("fault " + fault).startsWith("ok"));
        Rig->Mark();
        Type("OMTemperatureEdit", "typed");
        Click("OMReadButton2");
        QVERIFY(Rig->WaitIdle());
        QCOMPARE(Shown("OMTemperatureEdit"), QString("12000"));
        Click("OMReadButton7");
        QVERIFY(Rig->WaitIdle());
        QVERIFY(Rig->Sim.Command("faults off").startsWith("ok"));
        QCOMPARE(Rig->SentLines(), QStringList({"UP32", "UP37"}));
        QCOMPARE(Shown("OmPdLimitEdit"), QString("310")); // set by an earlier row
        // Neither fault may cost the connection.
        QVERIFY(Rig->Drv.Model().Connected);
    }

    // Replies fed straight to the driver: an OM reply changes a control only when its channel is
    // the active OM page's.
    void replyForAnotherChannelOrPage()
    {
        Pages()->setCurrentIndex(1);
        Type("OMLimitEdit", "typed");
        Type("OMCurrentEdit", "typed");
        // SP23007D is for channel 2 while OM 1 is shown, so the typed text stays.
        Rig->Drv.ParseString("SP23007D");
        QCOMPARE(Shown("OMLimitEdit"), QString("typed"));
        // SP130064 is channel 1, row 3: 100 tenths, shown 10.0.
        Rig->Drv.ParseString("SP130064");
        QCOMPARE(Shown("OMLimitEdit"), QString("10.0"));
        QCOMPARE(Shown("OMCurrentEdit"), QString("typed"));
        // A malformed reply changes nothing.
        Rig->Drv.ParseString("SPx3");
        QCOMPARE(Shown("OMCurrentEdit"), QString("typed"));

        Pages()->setCurrentIndex(TServiceWindow::AttenuatorPage);
        Type("AttPositionSpinBox2", "5");
        Type("AttPositionSpinBox3", "5");
        // SA3123 sets DAC 3 to 0x123, 291; DAC 2 keeps its typed 5.
        Rig->Drv.ParseString("SA3123");
        QCOMPARE(Shown("AttPositionSpinBox3"), QString("291"));
        QCOMPARE(Shown("AttPositionSpinBox2"), QString("5"));
        Pages()->setCurrentIndex(TServiceWindow::OpmCalPage);
        // A DAC reply that arrives while another page is shown still reaches its spin box, seen on
        // return: 0x456 is 1110.
        Rig->Drv.ParseString("SA2456");
        Pages()->setCurrentIndex(TServiceWindow::AttenuatorPage);
        QCOMPARE(Shown("AttPositionSpinBox2"), QString("1110"));
    }

    void powerMonitorSwitch()
    {
        // Refreshes the model's switches first, so the box can be compared with PM_ENABLED.
        Rig->Drv.Transact("US?");
        const bool wasOn = Rig->Drv.Model().SwitchesState.PM_ENABLED;
        Pages()->setCurrentIndex(TServiceWindow::OpmCalPage);
        auto *box = Child<QCheckBox>(Form(), "PowerMonitorCheckBox");
        QCOMPARE(box->isChecked(), wasOn);
        // Setting the box from the model queues nothing.
        QCOMPARE(Form()->PendingLine(), QString());
        const QStringList fields{"OPM_RAW_Data_SpinBox", "OPM_CAL_REF_SpinBox",
                                 "OPM_CAL_RAW_SpinBox", "PowerLimitEdit"};
        for (const QString &f : fields)
            QCOMPARE(Child<QWidget>(Form(), f)->isEnabled(), wasOn);
        // The Set button stays enabled whatever the switch.
        QVERIFY(Child<QWidget>(Form(), "OPM_CAL_Set_Button")->isEnabled());

        Rig->Mark();
        QTest::mouseClick(box, Qt::LeftButton);
        // The click queues US8; the engine sends it, then USS, and the simulator's stored switches
        // change.
        QCOMPARE(Form()->PendingLine(), QString("US8"));
        QVERIFY(Rig->WaitIdle());
        QCOMPARE(Rig->SentLines(), QStringList({"US8", "USS"}));
        QCOMPARE(Rig->Drv.Model().SwitchesState.PM_ENABLED, !wasOn);
        QVERIFY(Rig->Sim.Command("state").contains(wasOn ? "stored 0F" : "stored 8F"));
        // The fields follow at the next refresh of the page, not before.
        QCOMPARE(Child<QWidget>(Form(), "PowerLimitEdit")->isEnabled(), wasOn);
        // Leaving and re-entering the page is the refresh that brings the fields into line with
        // the new switch.
        Pages()->setCurrentIndex(TServiceWindow::ServicePage);
        Pages()->setCurrentIndex(TServiceWindow::OpmCalPage);
        for (const QString &f : fields)
            QCOMPARE(Child<QWidget>(Form(), f)->isEnabled(), !wasOn);
        QCOMPARE(box->isChecked(), !wasOn);

        // The model disagreeing with the box: the page change sets the box and sends nothing.
        Rig->Mark();
        // The model is changed behind the window; PollTick lets the window hear of it, and the
        // page refresh then sets the box without queuing a line.
        EditModel(Rig->Drv, [&](TDeviceModel &m) { m.SwitchesState.PM_ENABLED = wasOn; });
        Form()->PollTick(); // the window hears of the model with the cycle's next tick
        Pages()->setCurrentIndex(TServiceWindow::ServicePage);
        Pages()->setCurrentIndex(TServiceWindow::OpmCalPage);
        QCOMPARE(box->isChecked(), wasOn);
        QVERIFY(Rig->WaitIdle());
        QCOMPARE(Rig->SentLines(), QStringList());
        // Sends the switch line and USS once more, through the driver directly rather than the
        // window's engine.
        Rig->Drv.Transact("US8");
        Rig->Drv.Transact("USS");
    }

    void ctrlJTogglesResetCounters()
    {
        Pages()->setCurrentIndex(TServiceWindow::ServicePage);
        Form()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form()));
        // Keys go to the focused child when the window has one inside it, otherwise to the window
        // itself.
        QWidget *target = QApplication::focusWidget();
        if (!target || !Form()->isAncestorOf(target))
            target = Form();
        QVERIFY(!Pages()->isTabVisible(TServiceWindow::ResetCountersPage));
        // Ctrl+J shows the tab, Ctrl+Shift+J toggles it back, and J alone leaves it as it is.
        QTest::keyClick(target, Qt::Key_J, Qt::ControlModifier);
        QVERIFY(Pages()->isTabVisible(TServiceWindow::ResetCountersPage));
        QTest::keyClick(target, Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(!Pages()->isTabVisible(TServiceWindow::ResetCountersPage));
        QTest::keyClick(target, Qt::Key_J);
        QVERIFY(!Pages()->isTabVisible(TServiceWindow::ResetCountersPage));
        // Through a focused edit as well, once per press.
        Pages()->setCurrentIndex(1);
        auto *edit = Child<QLineEdit>(Form(), "OMSerialEdit");
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_J, Qt::ControlModifier);
        QVERIFY(Pages()->isTabVisible(TServiceWindow::ResetCountersPage));
        // A second press hides it again: one toggle per press, even while a line edit takes the
        // keys.
        QTest::keyClick(edit, Qt::Key_J, Qt::ControlModifier);
        QVERIFY(!Pages()->isTabVisible(TServiceWindow::ResetCountersPage));
        // Toggling the tab does not change the current page.
        QCOMPARE(Pages()->currentIndex(), 1);
    }

    void badInputKeepsThePendingLine_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("message");
        const QString integer = "'%1' is not a valid integer value";
        const QString floating = "'%1' is not a valid floating point value";
        // The module serial and the instrument serial share one refusal text.
        const QString control = "The serial number contains a character that cannot be sent";
        QTest::newRow("temperature 12a") << 1 << "OMTemperatureEdit"
                                         << "12a"
                                         << "OMSetButton2" << integer.arg("12a");
        QTest::newRow("temperature too large") << 1 << "OMTemperatureEdit"
                                               << "99999999999"
                                               << "OMSetButton2" << integer.arg("99999999999");
        QTest::newRow("HP fraction") << 1 << "OmHPEdit"
                                     << "1.5"
                                     << "OMSetButton5" << integer.arg("1.5");
        QTest::newRow("LP empty") << 1 << "OMLPEdit"
                                  << ""
                                  << "OMSetButton6" << integer.arg("");
        QTest::newRow("PD limit blank") << 1 << "OmPdLimitEdit"
                                        << " "
                                        << "OMSetButton7" << integer.arg(" ");
        QTest::newRow("limit two points") << 1 << "OMLimitEdit"
                                          << "1.2.3"
                                          << "OMSetButton3" << floating.arg("1.2.3");
        QTest::newRow("current text") << 1 << "OMCurrentEdit"
                                      << "abc"
                                      << "OMSetButton4" << floating.arg("abc");
        // 1e300 tenths does not fit 64 bits.
        QTest::newRow("current huge") << 1 << "OMCurrentEdit"
                                      << "1e300"
                                      << "OMSetButton4" << floating.arg("1e300");
        // A letter O, not a zero.
        QTest::newRow("power limit") << 6 << "PowerLimitEdit"
                                     << "1O0"
                                     << "PowerLimitSetButton" << integer.arg("1O0");
        QTest::newRow("module serial CR") << 1 << "OMSerialEdit"
                                          << "AB\rSE"
                                          << "OMSetButton0" << control;
        QTest::newRow("module serial LF") << 1 << "OMSerialEdit"
                                          << "AB\n"
                                          << "OMSetButton0" << control;
        QTest::newRow("module serial DEL") << 1 << "OMSerialEdit"
                                           << "AB\x7f"
                                           << "OMSetButton0" << control;
        QTest::newRow("serial CR LF") << 0 << "TervaloniqueSerialEdit"
                                      << "12\r\nSE"
                                      << "SetSerialButton" << control;
        QTest::newRow("serial control") << 0 << "TervaloniqueSerialEdit"
                                        << "12\x01"
                                        << "SetSerialButton" << control;
        QTest::newRow("serial outside 8 bits") << 0 << "TervaloniqueSerialEdit"
                                               << "12€"
                                               << "SetSerialButton" << control;
    }
    void badInputKeepsThePendingLine()
    {
        QFETCH(int, page);
        QFETCH(QString, control);
        QFETCH(QString, text);
        QFETCH(QString, button);
        QFETCH(QString, message);
        // An OM row holds a value read from the instrument before the operator types over it.
        if (button.startsWith("OMSetButton")) {
            Pages()->setCurrentIndex(page);
            // Reading the row first keeps Set from being refused as unread, which would raise a
            // different message.
            Click(QString(button).replace("Set", "Read"));
            QVERIFY(Rig->WaitIdle());
            Rig->Mark();
        }
        // A line queued while the driver is not connected stays pending.
        EditModel(Rig->Drv, [&](TDeviceModel &m) { m.Connected = false; });
        Pages()->setCurrentIndex(TServiceWindow::OpmCalPage);
        Click("OPM_CAL_Read_Button");
        const QString pending = "SC?";
        Pages()->setCurrentIndex(page);
        QCOMPARE(Form()->PendingLine(), pending);
        Type(control, text);
        Click(button);
        // The bad input raises one message and leaves SC? in the slot: a refused Set does not
        // replace what is pending.
        QCOMPARE(Seam.Messages.size(), 1);
        QVERIFY2(Seam.Messages[0].startsWith(message), qPrintable(Seam.Messages[0]));
        QCOMPARE(Form()->PendingLine(), pending);
        // The wait gives the engine's timer time to run, so the empty list shows nothing went out
        // while disconnected.
        QTest::qWait(250);
        QCOMPARE(Rig->SentLines(), QStringList());
        // Connected again, the engine sends what was pending.
        EditModel(Rig->Drv, [&](TDeviceModel &m) { m.Connected = true; });
        Pages()->setCurrentIndex(TServiceWindow::AttenuatorPage);
        // Connected again, SC? goes out by itself, and the page change adds nothing.
        QVERIFY(Rig->WaitIdle());
        QCOMPARE(Rig->SentLines(), QStringList{pending});
    }

    // "Saved" comes from inside the engine's parsing of the reply; its message box runs an event
    // loop in which the engine's own timer keeps ticking. No tick may send until the box has
    // closed.
    void savedMessageDoesNotReenter_data()
    {
        QTest::addColumn<bool>("storeFails");
        QTest::newRow("stored") << false;
        QTest::newRow("store fails") << true;
    }
    void savedMessageDoesNotReenter()
    {
        QFETCH(bool, storeFails);
        // The store fault turns the reply's message into "Saving error" instead of "Saved".
        QVERIFY(
            Rig->Sim.Command(storeFails ? "fault storefail on" : "faults off").startsWith("ok"));
        // The seam keeps the message box's loop running for 400 ms and counts lines the window
        // sends inside it.
        Seam.NestedLoopMs = 400;
        // A click inside the box, and a tick delivered there directly (Qt's own timer does not
        // recur while its handler runs, other event sources might).
        Seam.DuringLoop = [this] {
            Click("SetSerialButton");
            Form()->PollTick();
        };
        Pages()->setCurrentIndex(TServiceWindow::CommonPage);
        // Storing the configuration brings the message from inside the engine's parsing of the
        // reply.
        Click("StoreConfigurationButton");
        QTRY_COMPARE(Seam.Messages.size(), 1);
        QCOMPARE(Seam.Messages[0], QString(storeFails ? "Saving error" : "Saved"));
        // Neither the click nor the direct tick inside the box sent a line.
        QCOMPARE(Seam.SentDuringLoop, 0);
        // After the box, the engine goes on: the line queued meanwhile, then polling.
        QTRY_VERIFY(Rig->SentLines().count("UT") >= 2);
        const QStringList sent = Rig->SentLines();
        const qsizetype se = sent.indexOf("SE");
        QVERIFY(se >= 0);
        // The serial Set queued inside the box goes out afterwards as SE directly followed by
        // SN123456.
        QCOMPARE(sent.value(se + 1), QString("SN123456"));
        // Faults off again whichever row ran.
        QVERIFY(Rig->Sim.Command("faults off").startsWith("ok"));
        QCOMPARE(Seam.Messages.size(), 1);
    }

    // A blocking exchange of the driver processes events once; a tick inside it must wait.
    void noTickInsideADriverExchange()
    {
        // Queues SA3? first, so a tick inside the exchange would have a line to send.
        Click("AttReadButton3");
        int sentInside = -1;
        // The driver emits AwaitingReply while it waits for US?'s reply; the handler waits 350 ms
        // there and counts the window's sends.
        const QMetaObject::Connection inside =
            QObject::connect(&Rig->Drv, &TDriver::AwaitingReply, [&] {
                const int before = Form()->SentCount();
                QTest::qWait(350);
                sentInside = Form()->SentCount() - before;
            });
        Rig->Drv.Transact("US?");
        QObject::disconnect(inside);
        // Every later AwaitingReply gets a handler that processes events once.
        QObject::connect(&Rig->Drv, &TDriver::AwaitingReply,
                         [] { QCoreApplication::processEvents(); });
        QCOMPARE(sentInside, 0);
        QVERIFY(Rig->Drv.Model().Connected);
        QVERIFY(Rig->WaitIdle());
        // SA3? goes out only after the driver's exchange is over.
        QCOMPARE(Rig->SentLines(), QStringList({"US?", "SA3?"}));
    }

    // While shown the window reacts to each reply the driver decodes, beside whoever else
    // listens; once closed it no longer does.
    void closingEndsTheReplyHandling()
    {
        int observed = 0;
        Form()->hide();
        // Hidden, the engine is stopped; showing the window starts it again.
        QVERIFY(!Form()->EngineRunning());
        QObject observer;
        // A second listener on ReplyDecoded shows that the window's handling does not take the
        // signal from others.
        connect(&Rig->Drv, &TDriver::ReplyDecoded, &observer, [&] { ++observed; });
        auto *status = Form()->findChild<QLabel *>("StatusLine");
        Form()->show();
        QVERIFY(Form()->EngineRunning());
        // A reply starting with ! is the instrument's message, shown after "Instrument: ".
        Rig->Drv.ParseString("!Bad argument");
        QCOMPARE(status->text(), QString("Instrument: Bad argument"));
        QCOMPARE(observed, 1);
        Form()->close();
        QVERIFY(!Form()->EngineRunning());
        Rig->Drv.ParseString("!Out of range");
        // Closed, the window leaves its status line alone while the other listener still counts.
        QCOMPARE(status->text(), QString("Instrument: Bad argument"));
        QCOMPARE(observed, 2);
        // Shown again for the tests that follow.
        Form()->show();
    }

    // Not a check: with TV_SCREENSHOT_DIR set, saves each page as the user sees it.
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("TV_SCREENSHOT_DIR");
        // Without the variable this is skipped, not failed.
        if (dir.isEmpty())
            QSKIP("TV_SCREENSHOT_DIR not set");
        const struct {
            int Page;
            const char *Name;
        } shots[] = {{0, "common"},  {1, "om1"},  {5, "attenuator"}, {6, "opmcal"},
                     {7, "service"}, {8, "data"}, {9, "counters"}};
        // Reset counters is shown for its picture and hidden again after the loop.
        Pages()->setTabVisible(TServiceWindow::ResetCountersPage, true);
        for (const auto &s : shots) {
            Pages()->setCurrentIndex(s.Page);
            // Rows are read before each picture, so the pages show values, not empty fields.
            if (s.Page == 1) {
                for (int row : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
                    Click(QString("OMReadButton%1").arg(row));
                    QVERIFY(Rig->WaitIdle());
                }
            }
            if (s.Page == 5) {
                for (int n = 0; n <= 9; ++n) {
                    Click(QString("AttReadButton%1").arg(n));
                    QVERIFY(Rig->WaitIdle());
                }
            }
            if (s.Page == 6) {
                for (const char *b :
                     {"OPM_CAL_Read_Button", "PowerLimitReadButton", "OPM_RAW_Data_Read_Button"}) {
                    Click(b);
                    QVERIFY(Rig->WaitIdle());
                }
            }
            // Longer on the common page, whose values come from its polling.
            QTest::qWait(s.Page == 0 ? 500 : 50);
            // Saved as service-<name>.png in that directory; a failed save fails the test.
            QVERIFY(Form()->grab().save(QString("%1/service-%2.png").arg(dir, s.Name)));
        }
        Pages()->setTabVisible(TServiceWindow::ResetCountersPage, false);
    }
};

// QTEST_MAIN creates the application object the widgets need.
QTEST_MAIN(TstServiceSim)
#include "tst_service_sim.moc"
