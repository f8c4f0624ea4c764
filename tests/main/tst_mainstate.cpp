// The main window's state display over driver states set by hand: mode panels, SLD indicator
// colours, limit shapes, power and temperature texts, the switch list, the channel layout built
// at identification, the indicator pictures and the arrows.

#include "tests/main/MainTestKit.h"
#include "tests/support/ModelEdit.h"
#include "ui/main/Arrow.h"
#include "ui/main/Shape.h"

#include "ui/main/TabSet.h"
#include <QDateTime>
#include <QListWidget>
#include <QRadioButton>
#include <QSlider>
#include <cerrno>

// Tests the main window's display code by editing the driver's model by hand and passing it on
// through the polling cycle's Publish. Polling is stopped right after the window is first shown,
// so nothing else changes the display. init builds a fresh driver and form on a four-channel port
// setting for every test, records the palette's button colour as the face that unlit indicators
// show, and sets the C locale. cleanup destroys the form before its driver and restores the system
// locale. TChannelState is registered as a metatype so it can be a data column.
Q_DECLARE_METATYPE(TChannelState)

namespace
{

// These are the lit indicator colours; an unlit indicator shows the button face instead.
const QColor Lime(0, 255, 0), Yellow(255, 255, 0), Red(255, 0, 0);

// Renders the icon at 32 by 16 and scale 1 and reads one pixel; (16, 7) lies inside the coloured
// area of an indicator picture.
QColor PixelAt(const QPushButton *b, int x, int y)
{
    return b->icon().pixmap(QSize(32, 16), 1.0).toImage().pixelColor(x, y);
}

// Gives one character per list item, '1' for checked and '0' otherwise, so a list of four channels
// and four switches reads like "10101000".
QString CheckMarks(const QListWidget *list)
{
    QString s;
    for (int i = 0; i < list->count(); ++i)
        s += list->item(i)->checkState() == Qt::Checked ? '1' : '0';
    return s;
}

} // namespace

class TstMainState : public QObject
{
    Q_OBJECT
    TSeamDouble Seam;
    std::unique_ptr<TDriver> Drv; // fresh for each window, outliving it
    TMainForm Form;
    // The palette's button colour, against which unlit indicators and shapes are compared.
    QColor Face;

    template <typename T = QWidget> T *C(const char *name) { return Child<T>(Form.get(), name); }

    // Sets up what the driver has read and lets the cycle tell the window, as after a reply.
    template <typename F> void Edit(F edit)
    {
        EditModel(*Drv, edit);
        Form.Cycle().Publish();
    }

    // Marks the model connected with the given channel count, publishes it, and calls the
    // identification handler, which rebuilds the channel controls and the switch list.
    void Identify(int channels)
    {
        Edit([&](TDeviceModel &m) {
            m.ChannelCount = channels;
            m.Connected = true;
        });
        Form->DriverInitialized();
    }

private slots:
    void init()
    {
        Seam.Reset();
        SetDialogSeam(&Seam);
        WriteSettings("[COMPORT]\nNAME=Tobrenka4\n");
        Drv = std::make_unique<TDriver>();
        Form = MakeMainForm(*Drv, Seam);
        Form->show();
        Form.Session->StopPolling(); // the display is driven by hand here
        Face = Form->palette().color(QPalette::Button);
        // The C locale keeps number formatting predictable; the power test sets other locales
        // itself, and cleanup restores the system one.
        QLocale::setDefault(QLocale::c());
    }
    void cleanup()
    {
        Form.reset();
        Drv.reset();
        SetDialogSeam(nullptr);
        RemoveSettings();
        QLocale::setDefault(QLocale::system());
    }

    void modePanels_data()
    {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<bool>("interlock");
        QTest::newRow("local") << false << false;
        QTest::newRow("local, interlock") << false << true;
        QTest::newRow("remote") << true << false;
        QTest::newRow("remote, interlock") << true << true;
    }
    void modePanels()
    {
        QFETCH(bool, remote);
        QFETCH(bool, interlock);
        Edit([&](TDeviceModel &m) {
            m.Remote = remote;
            m.DisabledByInterlock = interlock;
        });
        Form->ShowState();
        QCOMPARE(C<QLabel>("StateLabel")->text(), QString(remote ? "Remote" : "Local"));
        QCOMPARE(C<TShape>("RemoteShape")->Color(), remote ? Lime : Face);
        QCOMPARE(C<TShape>("InterlockShape")->Color(), interlock ? Red : Face);
        QVERIFY(!C("UsbModePanel")->isHidden());
        for (const char *n : {"RemotePanel", "InterlockPanel", "PowerLabel", "TemperatureLabel",
                              "SwitchesPanel", "AttenuationPanel"})
            QVERIFY2(C(n)->isHidden() == !remote, n);
        // These two buttons stay visible in both modes but can only be used in remote mode.
        for (const char *n : {"SelfTestButton", "ServiceModeButton"}) {
            QVERIFY2(!C(n)->isHidden(), n);
            QVERIFY2(C(n)->isEnabled() == remote, n);
        }
    }

    void disconnectedHidesOnlyItsControls()
    {
        // A connected remote state with attenuation 4 is shown first, so there is something for
        // the disconnected display to keep.
        Edit([&](TDeviceModel &m) {
            m.Remote = true;
            m.Attenuation = 4;
        });
        Form->ShowState();
        const QString caption = Form->windowTitle();
        // Attenuation 7 and local mode arrive while disconnected and must not reach the display,
        // which keeps 4 and "Remote".
        Edit([&](TDeviceModel &m) {
            m.Connected = false;
            m.Remote = false;
            m.Attenuation = 7;
        });
        Form->ShowState();
        for (const char *n :
             {"PowerLabel", "TemperatureLabel", "UsbModePanel", "InterlockPanel", "RemotePanel",
              "SelfTestButton", "ServiceModeButton", "SwitchesPanel"})
            QVERIFY2(C(n)->isHidden(), n);
        // The caption says the device is not connected, the large display drops its value;
        // everything else keeps what it last showed.
        QCOMPARE(Form->windowTitle(), caption + QString::fromUtf8(" \u2014 not connected"));
        QCOMPARE(C<QLabel>("ParameterValueLabel")->text(), QString());
        QVERIFY(!C("AttenuationPanel")->isHidden());
        QCOMPARE(C<QSlider>("AttenuationSlider")->value(), 4);
        QCOMPARE(C<QLabel>("StateLabel")->text(), QString("Remote"));
        // Connected again: the caption is the device's.
        Edit([&](TDeviceModel &m) { m.Connected = true; });
        Form->ShowState();
        QCOMPARE(Form->windowTitle(), caption);
    }

    // The status line under the panels: the connection and why it failed, the control mode.
    void statusLine_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QChar>("mode"); // L local, U remote, S service, E error
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("err"); // the port could not be opened with it; 0: lost
        QTest::addColumn<QString>("status");
        const auto dash = QString::fromUtf8(" \u2014 ");
        // In every connected row a dash joins the port and the control mode.
        QTest::newRow("remote") << true << QChar('U') << "" << 0
                                << "Connected to ttyUSB0" + dash + "remote control";
        QTest::newRow("local") << true << QChar('L') << "" << 0
                               << "Connected to ttyUSB0" + dash + "local control (front panel)";
        QTest::newRow("service mode")
            << true << QChar('S') << "" << 0 << "Connected to ttyUSB0" + dash + "service mode";
        QTest::newRow("error mode")
            << true << QChar('E') << "" << 0
            << "Connected to ttyUSB0" + dash + "the instrument reports an error";
        // A failure with an errno adds a hint in brackets; a lost link with err 0 gives only its
        // reason, and no reason at all gives plain "Not connected".
        QTest::newRow("permission denied")
            << false << QChar('L') << "Permission denied" << int(EACCES)
            << "Not connected to ttyUSB0: Permission denied (your user may not use the port: add "
               "it to the dialout group and log in again)";
        QTest::newRow("busy") << false << QChar('L') << "Device or resource busy" << int(EBUSY)
                              << "Not connected to ttyUSB0: Device or resource busy (another "
                                 "program holds the port: the Tervalonique program or another "
                                 "sldctl)";
        QTest::newRow("lost") << false << QChar('U') << "the instrument does not answer" << 0
                              << "Not connected to ttyUSB0: the instrument does not answer";
        QTest::newRow("closed") << false << QChar('L') << "" << 0 << "Not connected";
    }
    void statusLine()
    {
        QFETCH(bool, connected);
        QFETCH(QChar, mode);
        QFETCH(QString, reason);
        QFETCH(int, err);
        Edit([&](TDeviceModel &m) {
            m.CommPort = "ttyUSB0";
            m.Connected = connected;
            m.Remote = mode != u'L';
            m.ServiceMode = mode == u'S';
            m.ErrorMode = mode == u'E';
            // The third field is true only when an errno is given, which marks a port that could
            // not be opened rather than a lost link.
            m.LinkFailure = {reason, err, err != 0};
        });
        Form->ShowState();
        auto *line = C<QLabel>("StatusLine");
        QTEST(line->text(), "status");
        QVERIFY(line->isVisible());
        // Below the panels, across the window.
        QCOMPARE(line->geometry().bottom(), Form->height() - 1);
        QCOMPARE(line->width(), Form->width());
        QCOMPARE(C("UserPanel")->geometry().bottom(), line->y() - 1);
        QCOMPARE(Form->windowTitle().endsWith(QString::fromUtf8("\u2014 not connected")),
                 !connected);
    }

    // A pending power-on delay counts down in the status line and goes when it is over or
    // cancelled.
    void statusLineCountsDown_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("pending");
        QTest::newRow("SLD 1") << "Sld1Button"
                               << "SLD 1 switches on in %1 s";
        QTest::newRow("SLD 3") << "Sld3Button"
                               << "SLD 3 switches on in %1 s";
        QTest::newRow("all SLDs") << "AllSldsButton"
                                  << "SLDs switch on in %1 s";
    }
    void statusLineCountsDown()
    {
        QFETCH(QString, button);
        QFETCH(QString, pending);
        Edit([&](TDeviceModel &m) {
            m.CommPort = "ttyUSB0";
            m.Remote = true;
        });
        // Identifying four channels makes all four SLD buttons and the all-SLDs button available.
        Identify(4);
        TProgramSession::TSettings settings = Form.Session->Settings();
        settings.PowerOnDelayMs = 3000;
        // A 3000 ms power-on delay makes a click start a countdown instead of switching at once.
        Form.Session->Configure(settings);
        auto *line = C<QLabel>("StatusLine");
        const QString connected = QString::fromUtf8("Connected to ttyUSB0 \u2014 remote control");
        QCOMPARE(line->text(), connected);
        C<QPushButton>(qPrintable(button))->click();
        // The count starts from the full delay in seconds: 3000 ms shows 3.
        QCOMPARE(line->text(), connected + QString::fromUtf8(" \u2014 ") + pending.arg(3));
        // 1.2 s later.
        Form.Cycle().ScheduleSldToggle(Form.Cycle().PendingSld(),
                                       QDateTime::currentDateTime().addMSecs(1800));
        // The due time is moved to 1800 ms from now, 1.2 s short of the 3000 ms start, and the
        // next blink tick shows 2.
        Form.Cycle().Publish();
        Form->BlinkTick();
        QCOMPARE(line->text(), connected + QString::fromUtf8(" \u2014 ") + pending.arg(2));
        Form.Cycle().ScheduleSldToggle(Form.Cycle().PendingSld(),
                                       QDateTime::currentDateTime().addMSecs(-1));
        // A due time already past ends the countdown, and the status line drops that part.
        Form.Cycle().Publish();
        Form->BlinkTick();
        QCOMPARE(line->text(), connected);
        // Sent by the polling cycle; started again and cancelled with the same button.
        Form.Cycle().ScheduleSldToggle(0, Form.Cycle().SldDue());
        Form.Cycle().Publish();
        // With nothing pending, a click starts a new full countdown; a second click on the same
        // button cancels it.
        C<QPushButton>(qPrintable(button))->click();
        QVERIFY(line->text().endsWith(pending.arg(3)));
        C<QPushButton>(qPrintable(button))->click();
        QCOMPARE(line->text(), connected);
    }

    void sldIndicatorColours_data()
    {
        QTest::addColumn<TChannelState>("state");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QColor>("limit"); // invalid: face
        // Builds a channel state with the listed flags set to true.
        auto st = [](std::initializer_list<bool TChannelState::*> flags) {
            TChannelState s;
            for (auto f : flags)
                s.*f = true;
            return s;
        };
        using S = TChannelState;
        QTest::newRow("off") << st({}) << QColor() << QColor();
        QTest::newRow("on") << st({&S::SLD_ON, &S::TEC_ON, &S::TEMP_GOOD}) << Lime << QColor();
        // Without TEMP_GOOD the cooler is still settling, which shows yellow whether or not the
        // SLD is on.
        QTest::newRow("on, temperature settling")
            << st({&S::SLD_ON, &S::TEC_ON}) << Yellow << QColor();
        QTest::newRow("off, temperature settling") << st({&S::TEC_ON}) << Yellow << QColor();
        // A cooler error outranks settling and shows red.
        QTest::newRow("settling, cooler error")
            << st({&S::SLD_ON, &S::TEC_ON, &S::TEC_ERROR}) << Red << QColor();
        QTest::newRow("SLD error") << st({&S::SLD_ERROR}) << Red << QColor();
        QTest::newRow("on, current limit")
            << st({&S::SLD_ON, &S::TEC_ON, &S::TEMP_GOOD, &S::LIMIT}) << Lime << Yellow;
        // With the cooler off, green needs no temperature flag.
        QTest::newRow("cooler off, not settled") << st({&S::SLD_ON}) << Lime << QColor();
    }
    void sldIndicatorColours()
    {
        QFETCH(TChannelState, state);
        QFETCH(QColor, colour);
        QFETCH(QColor, limit);
        Edit([&](TDeviceModel &m) {
            m.Remote = true;
            m.Channels[2].State = state;
        });
        Form->ShowState();
        // Only channel 2 is set; channel 1 beside it must stay at the face colour, so each
        // indicator follows its own channel.
        QCOMPARE(PixelAt(Form->SldButtons[2], 16, 7), colour.isValid() ? colour : Face);
        QCOMPARE(Form->SldLimitShapes[2]->Color(), limit.isValid() ? limit : Face);
        QCOMPARE(PixelAt(Form->SldButtons[1], 16, 7), Face);
        QCOMPARE(Form->SldLimitShapes[1]->Color(), Face);
        // An SLD that is on locks the switches and the power adjustment.
        const bool on = state.SLD_ON;
        QCOMPARE(C("SwitchesCheckListBox")->isEnabled(), !on);
        QCOMPARE(C("SwitchesButton")->isEnabled(), !on);
        QCOMPARE(C("ServiceModeButton")->isEnabled(), !on);
    }

    void pendingSwitchingLeavesIndicatorsAlone()
    {
        Edit([&](TDeviceModel &m) { m.Remote = true; });
        Form->ShowState();
        // The button is painted lime by hand so the test can tell whether the display repaints it.
        Form->DrawButton(Form->SldButtons[1], Lime);
        // While a non-zero SLD toggle is pending, the display leaves the SLD pictures alone but
        // still updates the limit shapes.
        Form.Cycle().ScheduleSldToggle(9, Form.Cycle().SldDue());
        Form.Cycle().Publish();
        Edit([&](TDeviceModel &m) { m.Channels[1].State.LIMIT = true; });
        Form->ShowState();
        QCOMPARE(PixelAt(Form->SldButtons[1], 16, 7), Lime);
        QCOMPARE(Form->SldLimitShapes[1]->Color(), Yellow);
        // With no toggle pending, the next display repaints the button from the model, where the
        // SLD is off.
        Form.Cycle().ScheduleSldToggle(0, Form.Cycle().SldDue());
        Form.Cycle().Publish();
        Form->ShowState();
        QCOMPARE(PixelAt(Form->SldButtons[1], 16, 7), Face);
    }

    void powerAndTemperatureTexts_data()
    {
        QTest::addColumn<bool>("pm");
        QTest::addColumn<bool>("serviceView");
        QTest::addColumn<bool>("sldOn");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("temperature");
        QTest::addColumn<QString>("power");
        QTest::addColumn<QString>("temperatureText");
        QTest::newRow("operator, off") << false << false << false << "C" << 25 << "Output power OFF"
                                       << "Temperature 25 C";
        QTest::newRow("operator, on") << false << false << true << "C" << 0 << "Output power ON"
                                      << "Temperature 0 C";
        // With the power monitor on, the measured power is shown with one decimal, and a
        // temperature of -128 reads as no sensor.
        QTest::newRow("monitor") << true << false << true << "C" << -128 << "Output power 1234.6 mW"
                                 << "No temperature sensor";
        // The service view shows the measured power even without the monitor.
        QTest::newRow("service view, no monitor")
            << false << true << false << "C" << -5 << "Output power 1234.6 mW"
            << "Temperature -5 C";
        // The decimal separator follows the default locale, so de_DE gives a comma.
        QTest::newRow("locale separator")
            << true << false << false << "de_DE" << 40 << "Output power 1234,6 mW"
            << "Temperature 40 C";
    }
    void powerAndTemperatureTexts()
    {
        QFETCH(bool, pm);
        QFETCH(bool, serviceView);
        QFETCH(bool, sldOn);
        QFETCH(QString, locale);
        QFETCH(int, temperature);
        // The locale is set before the display runs; cleanup restores the system one.
        QLocale::setDefault(QLocale(locale));
        Form->ServiceView = serviceView;
        Edit([&](TDeviceModel &m) {
            m.Remote = true;
            m.SwitchesState.PM_ENABLED = pm;
            m.OutputPower = 1234.56f;
            m.RadiatorTemperature = temperature;
            m.Channels[3].State.SLD_ON = sldOn;
        });
        Form->ShowState();
        QTEST(C<QLabel>("PowerLabel")->text(), "power");
        QTEST(C<QLabel>("TemperatureLabel")->text(), "temperatureText");
        // Auto-sized: the whole text fits.
        const QLabel *l = C<QLabel>("PowerLabel");
        QVERIFY(l->width() >= l->fontMetrics().horizontalAdvance(l->text()));
    }

    void serviceButton_data()
    {
        QTest::addColumn<bool>("serviceView");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<bool>("sldOn");
        QTest::addColumn<bool>("serviceMode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("service view") << true << true << true << false << "Service" << true;
        // In the service view the button depends on remote mode alone, even with an SLD on; in the
        // operator view an SLD that is on disables it.
        QTest::newRow("service view, local")
            << true << false << false << true << "Service" << false;
        QTest::newRow("operator") << false << true << false << false << "Spectral control" << true;
        QTest::newRow("operator, SLD on")
            << false << true << true << false << "Spectral control" << false;
        QTest::newRow("operator, local")
            << false << false << false << false << "Spectral control" << false;
    }
    void serviceButton()
    {
        QFETCH(bool, serviceView);
        QFETCH(bool, remote);
        QFETCH(bool, sldOn);
        QFETCH(bool, serviceMode);
        Form->ServiceView = serviceView;
        Edit([&](TDeviceModel &m) {
            m.Remote = remote;
            m.ServiceMode = serviceMode;
            m.Channels[4].State.SLD_ON = sldOn;
        });
        Form->ShowState();
        QTEST(C<QPushButton>("ServiceModeButton")->text(), "text");
        QTEST(C("ServiceModeButton")->isEnabled(), "enabled");
        // The serial button appears only in service mode.
        QCOMPARE(C("SerialButton")->isHidden(), !serviceMode);
    }

    void largeDisplayShowsChosenChannel()
    {
        Form->ServiceView = true;
        Edit([&](TDeviceModel &m) {
            m.Remote = true;
            m.Channels[3].Params[6].Value = 12345;
            m.Attenuation = 6;
        });
        // The SLD 3 radio button gives group index 2, and tab 5 is parameter 6 because tabs count
        // from 0, so the display shows channel 3's parameter 6.
        C<QRadioButton>("Sld3RadioButton")->click();
        QCOMPARE(Form->ChannelGroupIndex(), 2);
        C<TTabSet>("ParametersTabSet")->setCurrentIndex(5);
        Form->ShowState();
        // The value must match the model's own formatting for that channel and parameter.
        QCOMPARE(C<QLabel>("ParameterValueLabel")->text(), Drv->Model().FormatParamStr(3, 6));
        QVERIFY(C<QLabel>("ParameterValueLabel")->text().contains("123"));
        QCOMPARE(C<QLabel>("ParameterUnitLabel")->text(), QString("mA"));
        QCOMPARE(C<QSlider>("AttenuationSlider")->value(), 6);
    }

    void switchDraw_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("switches");
        QTest::addColumn<QString>("marks");
        // Each mark string has one digit per list item, channels plus four, so two channels give
        // six digits and none gives four.
        QTest::newRow("4: SLD1, SLD3, interlock") << 4 << 0x15 << "10101000";
        QTest::newRow("4: all") << 4 << 0xFF << "11111111";
        QTest::newRow("2: both, remote, monitor") << 2 << 0xA3 << "110101";
        QTest::newRow("2: flag of a missing channel") << 2 << 0x04 << "000000";
        QTest::newRow("1: interlock, modulation") << 1 << 0x50 << "01010";
        QTest::newRow("3: monitor") << 3 << 0x80 << "0000001";
        QTest::newRow("0: channel flag overwritten") << 0 << 0x01 << "0000";
        QTest::newRow("0: interlock") << 0 << 0x10 << "1000";
    }
    void switchDraw()
    {
        QFETCH(int, channels);
        QFETCH(int, switches);
        Identify(channels);
        Edit([&](TDeviceModel &m) { m.SwitchesState = SwitchesStateFromByte(quint8(switches)); });
        emit Drv->SwitchesRead(); // the driver's switch signal redraws the marks
        QTEST(CheckMarks(C<QListWidget>("SwitchesCheckListBox")), "marks");
    }

    void identificationBuildsChannelControls_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("designLimitHeight"); // with a 13-pixel label
        // The design heights follow (13 + 2) * 2 * (channels + 1) + 5, e.g. 95 for two channels:
        // 15 * 2 * 3 + 5.
        QTest::newRow("1") << 1 << 65;
        QTest::newRow("2") << 2 << 95;
        QTest::newRow("3") << 3 << 125;
        QTest::newRow("4") << 4 << 155;
    }
    void identificationBuildsChannelControls()
    {
        QFETCH(int, channels);
        Edit([&](TDeviceModel &m) {
            m.DeviceType = "KTX-Q";
            m.Serial = "123456";
            m.Version = "1.4";
        });
        Identify(channels);
        QCOMPARE(Form->windowTitle(), QString("KTX-Q   S/N 123456  v.1.4"));

        auto *list = C<QListWidget>("SwitchesCheckListBox");
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->item(i)->text();
        QStringList expected;
        for (int n = 1; n <= channels; ++n)
            expected << QString("SLD%1 ENABLE").arg(n);
        expected << "INTERLOCK"
                 << "REMOTE CONTROL"
                 << "EXTERNAL MODULATION"
                 << "POWER MONITOR";
        QCOMPARE(items, expected);
        // The last item, the power monitor, is neither checkable nor enabled; the item before it
        // stays checkable.
        QVERIFY(!(list->item(channels + 3)->flags() & Qt::ItemIsUserCheckable));
        QVERIFY(!(list->item(channels + 3)->flags() & Qt::ItemIsEnabled));
        QVERIFY(list->item(channels + 2)->flags() & Qt::ItemIsUserCheckable);

        // With a single channel the all-SLDs button, its arrow and the side arrows are hidden, and
        // SLD 1's label becomes the generic one.
        const bool one = channels == 1;
        QCOMPARE(C("AllSldsButton")->isHidden(), one);
        QCOMPARE(Form->AllSldsArrow->isHidden(), one);
        QCOMPARE(C<QLabel>("AllSldsLabel")->text(), QString(one ? "" : "SLDs"));
        QCOMPARE(Form->SldLabels[1]->text(), QString(one ? "SLD On/Off" : "SLD 1"));
        // Controls are indexed 1 to 4, and those above the channel count are hidden.
        for (int n = 1; n <= 4; ++n) {
            const bool shown = n <= channels;
            QCOMPARE(Form->SldButtons[n]->isHidden(), !shown);
            QCOMPARE(Form->SldLimitShapes[n]->isHidden(), !shown);
            QCOMPARE(Form->SldLabels[n]->isHidden(), !shown);
            QCOMPARE(Form->LeftArrows[n]->isHidden(), one || !shown);
            QCOMPARE(Form->RightArrows[n]->isHidden(), one || !shown);
        }
        const int label = C("LimitLabel")->height();
        QCOMPARE(C("LimitPanel")->height(), (label + 2) * 2 * (channels + 1) + 5);
        // The design height is only checked when the label has the design's 13 pixels, because the
        // font decides its real height.
        if (label == 13)
            QTEST(C("LimitPanel")->height(), "designLimitHeight");
        // The limit panel stays inside the SLD panel.
        QVERIFY(C("LimitPanel")->geometry().bottom() < C("RemotePanel")->height());
    }

    void identificationRejected()
    {
        // Every pending piece of cycle state is set and published in turn: a control toggle,
        // awaiting a reply, a pending SLD and received text. This lets the rejection be shown to
        // clear all of them.
        Form.Cycle().ToggleControl();
        Form.Cycle().Publish();
        Form.Cycle().SetAwaiting(true);
        Form.Cycle().Publish();
        Form.Cycle().ScheduleSldToggle(3, Form.Cycle().SldDue());
        Form.Cycle().Publish();
        Form.Cycle().Received() = "UC";
        Form.Cycle().Publish();
        Edit([&](TDeviceModel &m) { m.Connected = false; });
        // The Initialized signal with the model disconnected is the path of a failed
        // identification.
        emit Drv->Initialized();
        QCOMPARE(Form->windowTitle(), QString("No valid device"));
        QVERIFY(C("UsbModePanel")->isHidden());
        QVERIFY(C("InterlockPanel")->isHidden());
        QVERIFY(!Form.Cycle().ControlTogglePending());
        QVERIFY(!Form.Cycle().Awaiting());
        QCOMPARE(Form.Cycle().PendingSld(), 0);
        QVERIFY(Form.Cycle().Received().isEmpty());
    }

    void drawButtonPaintsOnlyChangedColours()
    {
        QPushButton *b = Form->SldButtons[3];
        // The picture is a black outline around the colour with transparent pixels outside it,
        // e.g. (24, 7) just past the right edge.
        Form->DrawButton(b, Red);
        QCOMPARE(Form->SldButtonColors[3], Red);
        QCOMPARE(PixelAt(b, 16, 7), Red);
        QCOMPARE(PixelAt(b, 8, 3), QColor(Qt::black));
        QCOMPARE(PixelAt(b, 23, 11), QColor(Qt::black));
        QCOMPARE(PixelAt(b, 24, 7).alpha(), 0);
        QCOMPARE(PixelAt(b, 16, 12).alpha(), 0);
        QCOMPARE(PixelAt(b, 7, 7).alpha(), 0);
        // The icon's cache key shows whether a new picture was made; painting the same colour
        // again keeps the old one.
        const qint64 key = b->icon().cacheKey();
        Form->DrawButton(b, Red);
        QCOMPARE(b->icon().cacheKey(), key);
        // The remembered colour decides, not the picture.
        Form->SldButtonColors[3] = Lime;
        Form->DrawButton(b, Lime);
        QCOMPARE(PixelAt(b, 16, 7), Red);
    }

    void firstPaintingAlwaysDraws()
    {
        Form.reset();
        Drv = std::make_unique<TDriver>();
        Form = MakeMainForm(*Drv, Seam); // not shown: nothing painted yet
        // Before any painting the remembered colour is black and the icon empty, so the first
        // paint must draw even though no comparison has been made yet.
        QCOMPARE(Form->SldButtonColors[2], QColor(Qt::black));
        QCOMPARE(PixelAt(Form->SldButtons[2], 16, 7).alpha(), 0);
        Form->DrawButton(Form->SldButtons[2], Face);
        QCOMPARE(PixelAt(Form->SldButtons[2], 16, 7), Face);
    }

    void arrowPoints_data()
    {
        QTest::addColumn<int>("dir");
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<int>("pen");
        QTest::addColumn<QList<QPoint>>("points");
        // The corners sit on the last pixel row and column, w - 1 and h - 1, and the tip on the
        // middle, 9 / 2 = 4 for a height of 9.
        QTest::newRow("right 25x9")
            << int(atRight) << 25 << 9 << 1 << QList<QPoint>{{0, 0}, {0, 8}, {24, 4}};
        QTest::newRow("left 25x9")
            << int(atLeft) << 25 << 9 << 1 << QList<QPoint>{{0, 4}, {24, 8}, {24, 0}};
        QTest::newRow("top 25x9") << int(atTop) << 25 << 9 << 1
                                  << QList<QPoint>{{12, 0}, {0, 8}, {24, 8}};
        QTest::newRow("bottom 25x9")
            << int(atBottom) << 25 << 9 << 1 << QList<QPoint>{{0, 0}, {12, 8}, {24, 0}};
        // A wider pen moves the corners inward: pen 3 by 1 on every side, pen 2 by 1 on the top
        // and left only, as the rows show.
        QTest::newRow("right, pen 3")
            << int(atRight) << 25 << 9 << 3 << QList<QPoint>{{1, 1}, {1, 7}, {23, 4}};
        QTest::newRow("top 10x10, pen 2")
            << int(atTop) << 10 << 10 << 2 << QList<QPoint>{{5, 1}, {1, 9}, {9, 9}};
    }
    void arrowPoints()
    {
        QFETCH(int, dir);
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(int, pen);
        const auto pts = ArrowPoints(TArrowDir(dir), w, h, pen);
        QTEST((QList<QPoint>{pts[0], pts[1], pts[2]}), "points");
    }

    void arrowPaintsItsOutline()
    {
        TArrow a;
        QCOMPARE(a.size(), QSize(25, 9));
        QCOMPARE(a.Pen().color(), a.palette().color(QPalette::ButtonText));
        a.SetPen(QPen(Qt::blue, 1));
        a.SetArrowDir(atRight);
        QImage img(a.size(), QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        // Rendering into a transparent image shows which pixels the arrow draws: the corners and
        // the middle of the left edge are blue.
        a.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
        for (QPoint p : {QPoint(0, 0), QPoint(0, 8), QPoint(24, 4), QPoint(0, 4)})
            QCOMPARE(img.pixelColor(p), QColor(Qt::blue));
        QCOMPARE(img.pixelColor(6, 4).alpha(), 0); // an outline, not filled
        // (24, 0) lies outside the right-pointing triangle.
        QCOMPARE(img.pixelColor(24, 0).alpha(), 0);
    }

    void drawArrowBesideLabel_data()
    {
        QTest::addColumn<bool>("left");
        QTest::addColumn<int>("labelHeight");
        QTest::addColumn<QPoint>("pos");
        // Label at (90, 107), 30 wide; arrow 25 by 9.
        QTest::newRow("left") << true << 13 << QPoint(90 - 25 - 3, 107 + 2);
        // The arrow is centred on the label by (labelHeight - 9) / 2 and kept 3 pixels clear of
        // it: (14 - 9) / 2 = 2 puts it at y 109.
        QTest::newRow("right") << false << 14 << QPoint(90 + 30 + 3, 107 + 2);
        // With a label 4 high the offset is (4 - 9) / 2 = -2, because integer division truncates
        // toward zero rather than rounding down to -3.
        QTest::newRow("short label truncates toward zero") << false << 4 << QPoint(123, 107 - 2);
    }
    void drawArrowBesideLabel()
    {
        QFETCH(bool, left);
        QFETCH(int, labelHeight);
        QLabel *l = Form->SldLabels[2];
        l->setGeometry(90, 107, 30, labelHeight);
        TArrow *a = left ? Form->LeftArrows[2] : Form->RightArrows[2];
        Form->DrawArrow(l, a, left);
        QTEST(a->pos(), "pos");
        QCOMPARE(a->ArrowDir(), left ? atLeft : atRight);
    }

    void arrowsPlacedAtFirstShow()
    {
        for (int n = 1; n <= 4; ++n) {
            const QLabel *l = Form->SldLabels[n];
            // geometry().right() is the last pixel column, so a difference of 4 between right()
            // and x() leaves the same 3 free pixels as DrawArrow.
            QCOMPARE(Form->LeftArrows[n]->geometry().right(), l->x() - 4);
            QCOMPARE(Form->RightArrows[n]->x(), l->geometry().right() + 4);
        }
        QCOMPARE(Form->AllSldsArrow->ArrowDir(), atRight);
        QCOMPARE(Form->AllSldsArrow->x(), C("AllSldsLabel")->geometry().right() + 4);
        // Arrows between the labels and the buttons, not over them.
        QVERIFY(Form->RightArrows[1]->geometry().right() < Form->SldButtons[1]->x());
        QVERIFY(Form->LeftArrows[1]->x() > C("LimitPanel")->geometry().right());
    }
};

QTEST_MAIN(TstMainState)
#include "tst_mainstate.moc"
