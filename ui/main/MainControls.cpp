// The main window's operator controls: each records a request that the polling cycle serves.

#include "ui/main/MainUnit.h"
#include "ui_MainUnit.h"

#include "core/instrument/WindowCycle.h"
#include "device/Commands.h"
#include "device/uSLDriverUnit.h"
#include "ui/common/Dialogs.h"
#include "ui/service/MainFormOpticalUnit.h"
#include "ui/settings/SettingsUnit.h"

#include <QListWidget>
#include <QTimer>

namespace
{
const QColor Lime(0, 255, 0);
} // namespace

void TMainForm::ConnectControls()
{
    for (QPushButton *b :
         {ui->SLDsBitBtn, ui->SLD1BitBtn, ui->SLD2BitBtn, ui->SLD3BitBtn, ui->SLD4BitBtn})
        connect(b, &QPushButton::clicked, this,
                [this, b] { SLDsBitBtnClick(b->property("Tag").toInt()); });
    connect(ui->RemoteBitBtn, &QPushButton::clicked, this, &TMainForm::RemoteBitBtnClick);
    connect(ui->SwitchesCheckListBox, &QListWidget::itemChanged, this, [this](QListWidgetItem *it) {
        SwitchesCheckListBoxClickCheck(ui->SwitchesCheckListBox->row(it));
    });
    connect(ui->SwitchesButton, &QPushButton::clicked, this, &TMainForm::SwitchesButtonClick);
    connect(ui->BitBtn1, &QPushButton::clicked, this, &TMainForm::BitBtn1Click);
    connect(ui->ServiceModeButton, &QPushButton::clicked, this, &TMainForm::ServiceModeButtonClick);
    connect(ui->ReportButton, &QPushButton::clicked, this, &TMainForm::ReportButtonClick);
    connect(ui->SettingsButton, &QPushButton::clicked, this, &TMainForm::SettingsButtonClick);
    connect(ui->Edit1, &QLineEdit::textChanged, this, &TMainForm::Edit1Change);
    connect(ui->CheckBox1, &QCheckBox::clicked, this, &TMainForm::CheckBox1Click);
}

void TMainForm::PaintPendingSlds(const QColor &co)
{
    if (const int tag = FView.PendingSld; tag >= 1 && tag <= 4) {
        DrawButton(SLDbtns[tag], co);
        return;
    }
    for (int n = 1; n <= Model().ChannelCount && n <= 4; ++n)
        DrawButton(SLDbtns[n], co);
}

void TMainForm::CancelPowerOn()
{
    Request([](TWindowCycle &c) { c.CancelSldToggle(); });
    FView.PendingSld = 0;
    FView.SldDue = QDateTime::currentDateTime();
    UpdateStatus();
}

void TMainForm::SLDsBitBtnClick(int Tag)
{
    if (Tag == FView.PendingSld) { // the same button while pending: cancelled
        CancelPowerOn();
        return;
    }
    // No delay while an SLD emits already.
    const QDateTime due =
        Model().AnySldOn() ? FView.SldDue : QDateTime::currentDateTime().addMSecs(PowerOnDelay);
    Request([Tag, due](TWindowCycle &c) { c.ScheduleSldToggle(Tag, due); });
    // Shown at once, before the cycle tells it back.
    FView.PendingSld = Tag;
    FView.SldDue = due;
    if (Model().AnySldOn())
        return;
    Timer2->setInterval(500);
    PaintPendingSlds(Lime);
    fl_blinking = true;
    Timer2->start();
    UpdateStatus();
}

void TMainForm::Timer2Timer()
{
    fl_blinking = !fl_blinking;
    // The countdown of a pending delay, and its end.
    UpdateStatus();
    if (QDateTime::currentDateTime() >= FView.SldDue)
        return;
    PaintPendingSlds(fl_blinking ? Lime : palette().color(QPalette::Button));
}

void TMainForm::RemoteBitBtnClick()
{
    // Handing control to the front panel ends a pending switch-on: taking control back later
    // must not switch an SLD on that nobody asked for since.
    if (Model().Remote && FView.PendingSld > 0)
        CancelPowerOn();
    const bool remote = Model().Remote;
    Request([remote](TWindowCycle &c) {
        c.ToggleControl();
        if (!remote) // fill the switch list once remote
            c.RequestSwitch(QChar(Commands::SwitchStateSuffix));
    });
}

void TMainForm::SwitchesCheckListBoxClickCheck(int item)
{
    const std::vector<int> numbers = SwitchNumbers(Model().ChannelCount);
    if (item >= 0 && item < int(numbers.size()))
        Request(
            [n = numbers[size_t(item)]](TWindowCycle &c) { c.RequestSwitch(QString::number(n)); });
}

void TMainForm::SwitchesButtonClick()
{
    Request([](TWindowCycle &c) { c.RequestSwitch(QChar(Commands::StoreSwitchesSuffix)); });
}

void TMainForm::BitBtn1Click()
{
    Request([](TWindowCycle &c) { c.RequestWindowWork(TWindowCycle::TWindowWork::SerialNumber); });
}

void TMainForm::ServiceModeButtonClick()
{
    // In the service view the button switches service mode; otherwise it opens the power
    // adjustment dialog.
    if (ServiceView)
        Request([code = AccessCode](TWindowCycle &c) { c.ToggleServiceMode(code); });
    else
        Request([](TWindowCycle &c) {
            c.RequestWindowWork(TWindowCycle::TWindowWork::PowerAdjustment);
        });
}

void TMainForm::ReportButtonClick()
{
    Request([](TWindowCycle &c) { c.RequestWindowWork(TWindowCycle::TWindowWork::SelfTest); });
}

void TMainForm::SettingsButtonClick()
{
    // Pressed inside an exchange (a logging record's query lets events through): reopening the
    // port there would leave that query waiting on the new port. Reconnect once it has ended.
    TLineLease lease = FDrv.TryLease();
    if (!lease) {
        if (!FReconnectPending) {
            FReconnectPending = true;
            QTimer::singleShot(20, this, [this] {
                FReconnectPending = false;
                SettingsButtonClick();
            });
        }
        return;
    }
    lease.Release();
    Timer1->stop();
    // The cycle rests while the port is reopened.
    FCycle->Call([this] { FCycle->RestNow(); });
    FWindows.Settings->ChangePort(
        [this] {
            FCycle->RunWork(
                [](TSLDriver &drv) {
                    if (drv.Model().Connected)
                        drv.Close();
                },
                this);
        },
        [this](const QString &name) { Connect([name](TSLDriver &drv) { drv.Open(name); }); });
}

void TMainForm::SldDrvModeChanged()
{
    ShowState();
}

void TMainForm::OpenServiceWindow()
{
    if (FClosed)
        return;
    // What the instrument sent while it entered service mode is dropped first.
    FCycle->RunWork([](TSLDriver &drv) { drv.GetLine(); }, this);
    Dialogs().ExecModal(FWindows.Service);
    ResumeTimers();
    Request([](TWindowCycle &c) { c.Reset(); });
    RemoteBitBtnClick();
    EndWindowWork(TWindowCycle::TWindowWork::ServiceWindow, FPollAfterService);
}
