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
    if (const int tag = FCycle->PendingSld(); tag >= 1 && tag <= 4) {
        DrawButton(SLDbtns[tag], co);
        return;
    }
    for (int n = 1; n <= FDrv.Model().ChannelCount && n <= 4; ++n)
        DrawButton(SLDbtns[n], co);
}

void TMainForm::CancelPowerOn()
{
    FCycle->CancelSldToggle();
    UpdateStatus();
}

void TMainForm::SLDsBitBtnClick(int Tag)
{
    if (Tag == FCycle->PendingSld()) { // the same button while pending: cancelled
        CancelPowerOn();
        return;
    }
    if (FDrv.Model().AnySldOn()) { // no delay while an SLD emits already
        FCycle->ScheduleSldToggle(Tag, FCycle->SldDue());
        return;
    }
    FCycle->ScheduleSldToggle(Tag, QDateTime::currentDateTime().addMSecs(PowerOnDelay));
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
    if (QDateTime::currentDateTime() >= FCycle->SldDue())
        return;
    PaintPendingSlds(fl_blinking ? Lime : palette().color(QPalette::Button));
}

void TMainForm::RemoteBitBtnClick()
{
    // Handing control to the front panel ends a pending switch-on: taking control back later
    // must not switch an SLD on that nobody asked for since.
    if (FDrv.Model().Remote && FCycle->PendingSld() > 0)
        CancelPowerOn();
    FCycle->ToggleControl();
    if (!FDrv.Model().Remote) // fill the switch list once remote
        FCycle->RequestSwitch(QChar(Commands::SwitchStateSuffix));
}

void TMainForm::SwitchesCheckListBoxClickCheck(int item)
{
    const std::vector<int> numbers = SwitchNumbers(FDrv.Model().ChannelCount);
    if (item >= 0 && item < int(numbers.size()))
        FCycle->RequestSwitch(QString::number(numbers[size_t(item)]));
}

void TMainForm::SwitchesButtonClick()
{
    FCycle->RequestSwitch(QChar(Commands::StoreSwitchesSuffix));
}

void TMainForm::BitBtn1Click()
{
    FCycle->RequestWindowWork(TWindowCycle::TWindowWork::SerialNumber);
}

void TMainForm::ServiceModeButtonClick()
{
    // In the service view the button switches service mode; otherwise it opens the power
    // adjustment dialog.
    if (ServiceView)
        FCycle->ToggleServiceMode(AccessCode);
    else
        FCycle->RequestWindowWork(TWindowCycle::TWindowWork::PowerAdjustment);
}

void TMainForm::ReportButtonClick()
{
    FCycle->RequestWindowWork(TWindowCycle::TWindowWork::SelfTest);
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
    Timer1->stop();
    FWindows.Settings->OpenCom(&FDrv, nullptr);
    AfterConnect();
}

void TMainForm::SldDrvModeChanged()
{
    if (!(ServiceView && FDrv.Model().ServiceMode)) {
        ShowState();
        return;
    }
    // The service window takes the line over: every timer of this window rests meanwhile. It
    // opens once the instrument has settled into service mode, and not from inside the
    // decoding of this reply.
    FServiceResume = {Timer1->isActive(), Timer2->isActive(), Timer3->isActive()};
    Timer1->stop();
    Timer3->stop();
    Timer2->stop();
    QTimer::singleShot(ServiceSettleMs, this, &TMainForm::OpenServiceWindow);
}

void TMainForm::OpenServiceWindow()
{
    if (FClosed)
        return;
    FDrv.GetLine(); // what the instrument sent while it entered service mode
    Dialogs().ExecModal(FWindows.Service);
    SldDrvInitialize();
    const auto [run1, run2, run3] = FServiceResume;
    if (run1)
        Timer1->start();
    if (run2)
        Timer2->start();
    if (run3)
        Timer3->start();
    RemoteBitBtnClick();
}
