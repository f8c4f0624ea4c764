// The main window's operator controls: each records a request that the polling cycle serves.

#include "ui/main/MainUnit.h"
#include "ui_MainUnit.h"

#include "device/Commands.h"
#include "device/uSLDriverUnit.h"
#include "ui/common/Dialogs.h"
#include "ui/service/MainFormOpticalUnit.h"
#include "ui/settings/SettingsUnit.h"

#include <QListWidget>
#include <QThread>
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
    if (fl_on_off >= 1 && fl_on_off <= 4) {
        DrawButton(SLDbtns[fl_on_off], co);
        return;
    }
    for (int n = 1; n <= FDrv.Model().ChannelCount && n <= 4; ++n)
        DrawButton(SLDbtns[n], co);
}

void TMainForm::CancelPowerOn()
{
    fl_on_off = 0;
    fl_PowerOnDelayEnd = QDateTime::currentDateTime();
    UpdateStatus();
}

void TMainForm::SLDsBitBtnClick(int Tag)
{
    if (Tag == fl_on_off) { // the same button while pending: cancelled
        CancelPowerOn();
        return;
    }
    fl_on_off = Tag;
    if (FDrv.Model().AnySldOn())
        return; // no delay while an SLD emits already
    fl_PowerOnDelayEnd = QDateTime::currentDateTime().addMSecs(PowerOnDelay);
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
    if (QDateTime::currentDateTime() >= fl_PowerOnDelayEnd)
        return;
    PaintPendingSlds(fl_blinking ? Lime : palette().color(QPalette::Button));
}

void TMainForm::RemoteBitBtnClick()
{
    // Handing control to the front panel ends a pending switch-on: taking control back later
    // must not switch an SLD on that nobody asked for since.
    if (FDrv.Model().Remote && fl_on_off > 0)
        CancelPowerOn();
    fl_local = true;
    if (!FDrv.Model().Remote)
        fl_switch = QChar(Commands::SwitchStateSuffix); // fill the switch list once remote
}

void TMainForm::SwitchesCheckListBoxClickCheck(int item)
{
    const std::vector<int> numbers = SwitchNumbers(FDrv.Model().ChannelCount);
    if (item >= 0 && item < int(numbers.size()))
        fl_switch = QString::number(numbers[size_t(item)]);
}

void TMainForm::SwitchesButtonClick()
{
    fl_switch = QChar(Commands::StoreSwitchesSuffix);
}

void TMainForm::BitBtn1Click()
{
    fl_serial = true;
}

void TMainForm::ServiceModeButtonClick()
{
    fl_service_mode = true;
}

void TMainForm::ReportButtonClick()
{
    fl_SelfTest = true;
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
    // The service window takes the line over (lent by whoever holds it while this reply is
    // decoded): every timer of this window rests meanwhile.
    const bool run1 = Timer1->isActive(), run2 = Timer2->isActive(), run3 = Timer3->isActive();
    Timer1->stop();
    Timer3->stop();
    Timer2->stop();
    QThread::msleep(200);
    FDrv.GetLine();
    {
        const TLineLoan loan = FDrv.LendLine();
        Dialogs().ExecModal(FWindows.Service);
    }
    SldDrvInitialize();
    if (run1)
        Timer1->start();
    if (run2)
        Timer2->start();
    if (run3)
        Timer3->start();
    RemoteBitBtnClick();
}
