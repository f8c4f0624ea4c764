// The main window's state display: everything here only reads the driver model and redraws.

#include "ui/main/MainWindow.h"
#include "ui_MainWindow.h"

#include "core/ProgramSession.h"
#include "device/Driver.h"
#include "ui/main/Arrow.h"
#include "ui/main/Shape.h"

#include <QDateTime>
#include <QListWidget>
#include <QPainter>

namespace
{

using TWidgets = std::initializer_list<QWidget *>;

const QColor Lime(0, 255, 0);
const QColor Yellow(255, 255, 0);
const QColor Red(255, 0, 0);

// This is the caption while no device is connected. UpdateStatus compares against it, so this
// caption never gets a connection suffix.
const QString NoValidDevice = QStringLiteral("No valid device");

// Indicator colour of one channel; a later rule overrides an earlier one.
QColor ChannelColour(const TChannelState &s, const QColor &face)
{
    // Starts from the button face, so a channel with no flag set looks like an ordinary button.
    // Example: SLD_ON with TEC_ON and TEMP_GOOD false gives yellow, and any error on top of that
    // gives red.
    QColor c = face;
    if (s.SLD_ON)
        c = Lime;
    if (s.TEC_ON && !s.TEMP_GOOD)
        c = Yellow;
    if (s.SLD_ERROR || s.TEC_ERROR)
        c = Red;
    return c;
}

} // namespace

void TMainWindow::ShowStale(bool stale)
{
    // The panels fed by the instrument are greyed while stale and enabled again otherwise.
    for (QWidget *w :
         TWidgets{ui->UsbModePanel, ui->InterlockPanel, ui->RemotePanel, ui->LimitPanel,
                  ui->SwitchesPanel, ui->AttenuationPanel, ui->MeasurementPanel,
                  ui->ParameterValueLabel, ui->ParameterUnitLabel})
        w->setEnabled(!stale);
    // The action buttons are only disabled here; when not stale they keep whatever state they
    // already have.
    if (stale)
        for (QWidget *w : TWidgets{ui->SelfTestButton, ui->ServiceModeButton, ui->SerialButton})
            w->setEnabled(false);
}

// Redraws every indicator from the model, or from the last connected model while reconnecting.
// Both paths end by refreshing the status line and caption.
void TMainWindow::ShowState()
{
    // While the cycle waits for a lost instrument the last values stay, greyed: the operator
    // sees what it was doing, and that none of it is a reading now.
    const bool stale = FView.Waiting && FLastConnected;
    // The Changed handler stores FLastConnected whenever a connected model arrives, so it holds
    // the last known readings.
    const TDeviceModel &d = stale ? *FLastConnected : Model();
    // When not connected and not stale, the device panels and buttons are hidden rather than shown
    // with old values.
    if (!d.Connected) {
        // Re-enables what an earlier stale display greyed, so a later connection starts from
        // enabled widgets.
        ShowStale(false);
        for (QWidget *w : TWidgets{ui->PowerLabel, ui->TemperatureLabel, ui->UsbModePanel,
                                   ui->InterlockPanel, ui->RemotePanel, ui->SelfTestButton,
                                   ui->ServiceModeButton, ui->SwitchesPanel})
            w->hide();
        // The last value read is no reading of a device that is gone.
        ui->ParameterValueLabel->clear();
        UpdateStatus();
        return;
    }
    ui->UsbModePanel->show();
    ui->InterlockPanel->show();
    ui->PowerLabel->show();
    ui->TemperatureLabel->show();

    // No parameter 0 exists: with no tab selected the large display stays hidden.
    const int c = ChannelGroupIndex() + 1;
    // With no tab selected ActiveParameter is 0, which fails this check and leaves the large
    // display untouched. A channel index outside 1..4 is skipped as well.
    if (ActiveParameter >= 1 && ActiveParameter <= 8 && c >= 1 && c <= 4) {
        ui->ParameterValueLabel->setText(d.FormatParamStr(c, ActiveParameter));
        ui->ParameterUnitLabel->setText(d.Channels[c].Params[ActiveParameter].Unit);
    }

    // A reading of -128 is shown as a missing sensor rather than as a temperature.
    SetCaption(ui->TemperatureLabel, d.RadiatorTemperature == -128
                                         ? QStringLiteral("No temperature sensor")
                                         : QString("Temperature %1 C").arg(d.RadiatorTemperature));

    const QColor face = palette().color(QPalette::Button);
    ui->SelfTestButton->show();
    ui->ServiceModeButton->show();
    ui->RemotePanel->setVisible(d.Remote);
    // Error mode takes precedence over remote and local, both in the label and in the shape
    // colour.
    ui->StateLabel->setText(d.ErrorMode ? "Error" : d.Remote ? "Remote" : "Local");
    // The instrument's error mode ("ME") is remote control that the operator must notice.
    ui->RemoteShape->SetColor(d.ErrorMode ? Red : d.Remote ? Lime : face);
    SetCaption(ui->ModeLabel, d.ErrorMode ? "Error" : "Local");
    ui->ModeLabel->setToolTip(d.ErrorMode ? "The instrument reports error mode" : QString());
    // These panels are shown only under remote control and are hidden in local mode.
    for (QWidget *w : TWidgets{ui->InterlockPanel, ui->PowerLabel, ui->TemperatureLabel,
                               ui->SwitchesPanel, ui->AttenuationPanel})
        w->setVisible(d.Remote);
    ui->SelfTestButton->setEnabled(d.Remote);
    ui->ServiceModeButton->setEnabled(d.Remote);

    ui->InterlockShape->SetColor(d.DisabledByInterlock ? Red : face);

    bool sldOn = false;
    // Channels above four are ignored, matching the four SLD buttons. sldOn becomes true if any of
    // the shown channels is on.
    for (int n = 1; n <= d.ChannelCount && n <= 4; ++n) {
        const TChannelState &s = d.Channels[n].State;
        sldOn = sldOn || s.SLD_ON;
        // While a switch-on is pending, the buttons are not repainted here, so the blinking
        // started by SldButtonClick is not overwritten.
        if (FView.PendingSld == 0)
            DrawButton(SldButtons[n], ChannelColour(s, face));
        SldLimitShapes[n]->SetColor(s.LIMIT ? Yellow : face);
    }

    // The switches cannot be changed or stored while any SLD is on.
    ui->SwitchesCheckListBox->setEnabled(!sldOn);
    ui->SwitchesButton->setEnabled(!sldOn);
    // Replaces the enable state set above, adding the connection check. Outside the service view,
    // an SLD that is on also disables the button.
    ui->ServiceModeButton->setEnabled(d.Remote && d.Connected);
    if (ServiceView) {
        ui->ServiceModeButton->setText("Service");
    } else {
        ui->ServiceModeButton->setText("Spectral control");
        ui->ServiceModeButton->setEnabled(!sldOn && d.Remote && d.Connected);
    }
    ui->SerialButton->setVisible(d.ServiceMode);

    // Power appears in milliwatts only when the power monitor is enabled or in the service view,
    // and as on/off otherwise. Example: 1234.56 shows as 1234.6, with no group separator.
    if (d.SwitchesState.PM_ENABLED || ServiceView) {
        QLocale loc;
        loc.setNumberOptions(QLocale::OmitGroupSeparator);
        SetCaption(ui->PowerLabel,
                   QString("Output power %1 mW").arg(loc.toString(double(d.OutputPower), 'f', 1)));
    } else
        SetCaption(ui->PowerLabel, sldOn ? "Output power ON" : "Output power OFF");

    ui->AttenuationSlider->setValue(d.Attenuation);
    SwitchDraw();
    // Called last, so the stale greying wins over the enable states set above.
    ShowStale(stale);
    UpdateStatus();
}

QString TMainWindow::StatusText() const
{
    const TDeviceModel &d = Model();
    // Reconnecting outranks every other status. It names the wait and its reason, when the values
    // were read, and any power-on delay that the loss cancelled.
    if (!d.Connected && FView.Waiting) {
        QString s =
            QStringLiteral("Reconnecting: %1 (%2)").arg(FView.WaitingText, FView.WaitReason);
        if (FView.LastRead.isValid())
            s += QStringLiteral(" \u2014 values as read at %1")
                     .arg(QLocale().toString(FView.LastRead.time(), QStringLiteral("HH:mm:ss")));
        // A CancelledSld of 1 to 4 names one SLD; any other nonzero value is reported as all SLDs.
        if (FView.CancelledSld != 0)
            s += FView.CancelledSld >= 1 && FView.CancelledSld <= 4
                     ? QStringLiteral(" \u2014 SLD %1's power-on delay was cancelled")
                           .arg(FView.CancelledSld)
                     : QStringLiteral(" \u2014 the SLDs' power-on delay was cancelled");
        return s;
    }
    if (!d.Connected && !FView.OtherInstrument.isEmpty())
        return QStringLiteral("Not connected: ") + FView.OtherInstrument +
               QStringLiteral(" Use Connection to work with it.");
    if (!d.Connected) {
        const TDriver::TLinkFailure &f = d.LinkFailure;
        if (f.Reason.isEmpty())
            return QStringLiteral("Not connected");
        QString s = d.CommPort.isEmpty()
                        ? QStringLiteral("Not connected: ") + f.Reason
                        : QStringLiteral("Not connected to %1: %2").arg(d.CommPort, f.Reason);
        // The hint is added only when opening the port failed, and it is derived from the stored
        // errno.
        if (const QString hint = f.OpenFailed ? PortOpenHint(f.Errno) : QString(); !hint.isEmpty())
            s += QStringLiteral(" (") + hint + u')';
        return s;
    }
    // Error mode outranks service mode, which outranks remote control.
    const QString mode = d.ErrorMode     ? QStringLiteral("the instrument reports an error")
                         : d.ServiceMode ? QStringLiteral("service mode")
                         : d.Remote      ? QStringLiteral("remote control")
                                         : QStringLiteral("local control (front panel)");
    QString s = QStringLiteral("Connected to %1 \u2014 %2").arg(d.CommPort, mode);
    const int pending = FView.PendingSld;
    // The value turns negative once the due time has passed, which drops the countdown.
    const qint64 left = QDateTime::currentDateTime().msecsTo(FView.SldDue);
    if (pending != 0 && left > 0) {
        // Rounded up, so the countdown never shows 0 while time remains: 1500 ms left shows 2 s,
        // and 1000 ms shows 1 s.
        const qint64 seconds = (left + 999) / 1000;
        s += pending >= 1 && pending <= 4
                 ? QStringLiteral(" \u2014 SLD %1 switches on in %2 s").arg(pending).arg(seconds)
                 : QStringLiteral(" \u2014 SLDs switch on in %1 s").arg(seconds);
    }
    return s;
}

void TMainWindow::UpdateStatus()
{
    QString text = StatusText();
    if (FClientsShown > 0)
        text += FClientsShown == 1
                    ? QStringLiteral(" \u2014 1 client shares the instrument")
                    : QStringLiteral(" \u2014 %1 clients share the instrument").arg(FClientsShown);
    ui->StatusLine->setText(text);
    ui->StatusLine->setToolTip(text);
    // A caption that names a device must not outlive its connection.
    const bool noted = !Model().Connected && FCaption != NoValidDevice;
    setWindowTitle(!noted          ? FCaption
                   : FView.Waiting ? FCaption + QStringLiteral(" \u2014 reconnecting")
                                   : FCaption + QStringLiteral(" \u2014 not connected"));
}

void TMainWindow::SwitchDraw()
{
    QListWidget *list = ui->SwitchesCheckListBox;
    const QSignalBlocker block(list); // a redraw is not the operator's click
    const TSwitchesState &s = Model().SwitchesState;
    const int n = Model().ChannelCount;
    // Rows missing from the list are skipped, so a shorter list is not overrun.
    auto mark = [list](int i, bool on) {
        if (QListWidgetItem *it = list->item(i))
            it->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    };
    int row = 0;
    // Rows follow the order SwitchNumbers gives, the same order DriverInitialized used to fill the
    // list.
    for (int number : SwitchNumbers(n))
        mark(row++, SwitchIsOn(s, number));
}

void TMainWindow::DrawButton(QPushButton *bu, const QColor &co)
{
    const int tag = bu->property("Tag").toInt();
    // SldButtonColors caches the colour last painted for each tag, so a redraw with the same
    // colour skips the repaint. Tags outside its range are painted every time.
    const bool tracked = tag >= 0 && tag < int(SldButtonColors.size());
    if (tracked && co == SldButtonColors[tag])
        return;
    // Starts from the current icon so that only the rectangle changes. A missing or differently
    // sized icon gets a fresh transparent 32×16 pixmap.
    QPixmap pic = bu->icon().pixmap(QSize(32, 16), 1.0);
    if (pic.size() != QSize(32, 16)) {
        pic = QPixmap(32, 16);
        pic.fill(Qt::transparent);
    }
    {
        QPainter p(&pic);
        p.setPen(Qt::black);
        p.setBrush(co);
        p.drawRect(8, 3, 15, 8); // (8, 3) to (24, 12), right and bottom exclusive
    }
    bu->setIcon(QIcon(pic));
    if (tracked)
        SldButtonColors[tag] = co;
}

// Places the arrow 3 px outside the label's left or right edge, centred vertically. Example: a
// label at y 100 with height 17 and an arrow of height 9 puts the arrow at y 104.
void TMainWindow::DrawArrow(QLabel *SLDLabel, TArrow *ar, bool l)
{
    int left;
    if (l) {
        ar->SetArrowDir(atLeft);
        left = SLDLabel->x() - ar->width() - 3;
    } else {
        ar->SetArrowDir(atRight);
        left = SLDLabel->x() + SLDLabel->width() + 3;
    }
    ar->move(left, SLDLabel->y() + (SLDLabel->height() - ar->height()) / 2);
}

void TMainWindow::DriverInitialized()
{
    const TDeviceModel &d = Model();
    if (d.Connected) {
        // The caption stays until the next initialisation; UpdateStatus adds a suffix when the
        // connection is lost.
        FCaption = d.DeviceType + "   S/N " + d.Serial + "  v." + d.Version;

        QListWidget *list = ui->SwitchesCheckListBox;
        {
            const QSignalBlocker block(list);
            list->clear();
            // Signals stay blocked while the list is rebuilt, so the new items' check states do
            // not reach ToggleSwitch.
            for (int number : SwitchNumbers(d.ChannelCount)) {
                auto *it = new QListWidgetItem(QString::fromLatin1(SwitchName(number)), list);
                it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
                it->setCheckState(Qt::Unchecked);
            }
            // POWER MONITOR shows its state but cannot be ticked.
            if (QListWidgetItem *pm = list->item(d.ChannelCount + 3))
                pm->setFlags(Qt::NoItemFlags);
        }

        // A single-channel instrument gets one button captioned SLD On/Off; the all-SLDs control
        // and every arrow are hidden.
        if (d.ChannelCount == 1) {
            ui->AllSldsButton->hide();
            AllSldsArrow->hide();
            SetCaption(ui->AllSldsLabel, QString());
            SetCaption(SldLabels[1], "SLD On/Off");
            for (int n = 1; n <= 4; ++n)
                for (QWidget *w : TWidgets{LeftArrows[n], RightArrows[n], SldButtons[n],
                                           SldLimitShapes[n], SldLabels[n]})
                    w->hide();
            // After all four are hidden, only channel 1's button, limit shape and label are shown
            // again.
            SldButtons[1]->show();
            SldLimitShapes[1]->show();
            SldLabels[1]->show();
        } else {
            ui->AllSldsButton->setProperty("Tag", 9);
            ui->AllSldsButton->show();
            SetCaption(ui->AllSldsLabel, "SLDs");
            SetCaption(SldLabels[1], "SLD 1");
            AllSldsArrow->show();
            // Controls for channels beyond ChannelCount are hidden.
            for (int n = 1; n <= 4; ++n)
                for (QWidget *w : TWidgets{LeftArrows[n], RightArrows[n], SldLimitShapes[n],
                                           SldLabels[n], SldButtons[n]})
                    w->setVisible(n <= d.ChannelCount);
        }
        // The height grows with the channel count. Example: labels 13 px high and 2 channels give
        // 15 × 2 × 3 + 5 = 95.
        ui->LimitPanel->resize(ui->LimitPanel->width(),
                               (ui->LimitLabel->height() + 2) * 2 * (d.ChannelCount + 1) + 5);
    } else {
        FCaption = NoValidDevice;
        ui->UsbModePanel->hide();
        ui->InterlockPanel->hide();
    }
    // Requests recorded before initialisation are dropped and the pending SLD is cleared, so
    // ShowState repaints every button from the model.
    FSession.ForgetRequests();
    FView.PendingSld = 0;
    ShowState();
}

void TMainWindow::DriverSwitchesRead()
{
    SwitchDraw();
}
