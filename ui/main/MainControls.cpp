// The main window's operator controls: each records a request that the polling cycle serves.

#include "ui/main/MainWindow.h"
#include "ui_MainWindow.h"

#include "core/ProgramSession.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "ui/common/Dialogs.h"
#include "ui/service/ServiceWindow.h"
#include "ui/settings/PortDialog.h"

#include <QListWidget>
#include <QTimer>

namespace
{
const QColor Lime(0, 255, 0);
} // namespace

void TMainWindow::ConnectControls()
{
    for (QPushButton *b :
         {ui->AllSldsButton, ui->Sld1Button, ui->Sld2Button, ui->Sld3Button, ui->Sld4Button})
        connect(b, &QPushButton::clicked, this,
                [this, b] { SldButtonClick(b->property("Tag").toInt()); });
    connect(ui->RemoteButton, &QPushButton::clicked, this, &TMainWindow::RemoteButtonClick);
    connect(ui->SwitchesCheckListBox, &QListWidget::itemChanged, this, [this](QListWidgetItem *it) {
        SwitchesCheckListBoxClickCheck(ui->SwitchesCheckListBox->row(it));
    });
    connect(ui->SwitchesButton, &QPushButton::clicked, this, &TMainWindow::SwitchesButtonClick);
    connect(ui->SerialButton, &QPushButton::clicked, this, &TMainWindow::SerialButtonClick);
    connect(ui->ServiceModeButton, &QPushButton::clicked, this,
            &TMainWindow::ServiceModeButtonClick);
    connect(ui->SelfTestButton, &QPushButton::clicked, this, &TMainWindow::SelfTestButtonClick);
    connect(ui->ConnectionButton, &QPushButton::clicked, this, &TMainWindow::ConnectionButtonClick);
    connect(ui->Edit1, &QLineEdit::textChanged, this, &TMainWindow::LogIntervalChange);
    connect(ui->DataLogCheckBox, &QCheckBox::clicked, this, &TMainWindow::DataLogCheckBoxClick);
}

void TMainWindow::PaintPendingSlds(const QColor &co)
{
    if (const int tag = FView.PendingSld; tag >= 1 && tag <= 4) {
        DrawButton(SldButtons[tag], co);
        return;
    }
    for (int n = 1; n <= Model().ChannelCount && n <= 4; ++n)
        DrawButton(SldButtons[n], co);
}

void TMainWindow::CancelPowerOn()
{
    FSession.CancelSldToggle();
    FView.PendingSld = 0;
    FView.SldDue = QDateTime::currentDateTime();
    UpdateStatus();
}

void TMainWindow::SldButtonClick(int Tag)
{
    if (Tag == FView.PendingSld) { // the same button while pending: cancelled
        CancelPowerOn();
        return;
    }
    const QDateTime due = FSession.ToggleSld(Tag, Model().AnySldOn());
    // Shown at once, before the cycle tells it back.
    FView.PendingSld = Tag;
    FView.SldDue = due;
    if (Model().AnySldOn())
        return;
    BlinkTimer->setInterval(500);
    PaintPendingSlds(Lime);
    Blinking = true;
    BlinkTimer->start();
    UpdateStatus();
}

void TMainWindow::BlinkTick()
{
    Blinking = !Blinking;
    // The countdown of a pending delay, and its end.
    UpdateStatus();
    if (QDateTime::currentDateTime() >= FView.SldDue)
        return;
    PaintPendingSlds(Blinking ? Lime : palette().color(QPalette::Button));
}

void TMainWindow::RemoteButtonClick()
{
    // Handing control to the front panel ends a pending switch-on: taking control back later
    // must not switch an SLD on that nobody asked for since.
    if (Model().Remote && FView.PendingSld > 0)
        CancelPowerOn();
    FSession.ToggleControl(!Model().Remote); // the switch list is filled once remote
}

void TMainWindow::SwitchesCheckListBoxClickCheck(int item)
{
    const std::vector<int> numbers = SwitchNumbers(Model().ChannelCount);
    if (item >= 0 && item < int(numbers.size()))
        FSession.ToggleSwitch(numbers[size_t(item)]);
}

void TMainWindow::SwitchesButtonClick()
{
    FSession.StoreSwitches();
}

void TMainWindow::SerialButtonClick()
{
    FSession.RequestWindowWork(TWindowWork::SerialNumber);
}

void TMainWindow::ServiceModeButtonClick()
{
    // In the service view the button switches service mode; otherwise it opens the power
    // adjustment dialog.
    if (ServiceView)
        FSession.ToggleServiceMode(AccessCode);
    else
        FSession.RequestWindowWork(TWindowWork::PowerAdjustment);
}

void TMainWindow::SelfTestButtonClick()
{
    FSession.RequestWindowWork(TWindowWork::SelfTest);
}

void TMainWindow::ConnectionButtonClick()
{
    // Pressed while an exchange is on the line (the cycle's, or the self test's on their
    // threads): reopening the port then would leave that query waiting on the new port.
    // Reconnect once it has ended, without holding the window up meanwhile.
    TLineLease lease = FDrv.TryLease();
    if (!lease) {
        if (!FReconnectPending) {
            FReconnectPending = true;
            QTimer::singleShot(20, this, [this] {
                FReconnectPending = false;
                ConnectionButtonClick();
            });
        }
        return;
    }
    lease.Release();
    FSession.StopPolling();
    // The cycle rests while the port is reopened.
    FSession.RestNow();
    FWindows.Settings->ChangePort([this] { FSession.Close(this); },
                                  [this](const QString &name) { Connect(name); });
}

void TMainWindow::DriverModeChanged()
{
    ShowState();
}

void TMainWindow::OpenServiceWindow()
{
    if (FClosed)
        return;
    // What the instrument sent while it entered service mode is dropped first.
    FSession.DropInput();
    Dialogs().ExecModal(FWindows.Service);
    ResumeTimers();
    FSession.ForgetRequests();
    RemoteButtonClick();
    EndWindowWork(TWindowWork::ServiceWindow, FPollAfterService);
}
