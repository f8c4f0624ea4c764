// The main window's side of the polling cycle: the cycle talks to the instrument, the window
// shows what it read and does the work that needs a window (questions, the self test, the power
// adjustment dialog, messages) when the cycle hands it the line.

#include "ui/main/MainWindow.h"
#include "ui_MainWindow.h"

#include "core/ProgramSession.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "ui/common/Dialogs.h"
#include "ui/selftest/SelfTestWindow.h"
#include "ui/service/PowerAdjustmentDialog.h"

#include <QTimer>
#include <limits>

void TMainWindow::ConnectCycle()
{
    TProgramSession *session = &FSession;
    connect(session, &TProgramSession::Changed, this, [this](const TCycleView &view) {
        FView = view;
        if (view.Model->Connected)
            FLastConnected = view.Model;
        ShowState();
    });
    connect(session, &TProgramSession::Reconnected, this, [this](const TCycleView &view) {
        FView = view;
        ShowState();
        if (!FClosed)
            FSession.StartPolling();
    });
    // Queued: the question is never asked from inside a tick.
    connect(session, &TProgramSession::OtherInstrumentFound, this, &TMainWindow::AskOtherInstrument,
            Qt::QueuedConnection);
    connect(session, &TProgramSession::NotConnected, this, [this] {
        FSession.StopPolling();
        ShowState();
    });
    // Queued: a window is never opened from inside a tick.
    connect(session, &TProgramSession::WindowWorkDue, this, &TMainWindow::DoWindowWork,
            Qt::QueuedConnection);
    connect(
        session, &TProgramSession::LogMessage, this,
        [this](const QString &text) { Dialogs().Message(this, text); }, Qt::QueuedConnection);
}

void TMainWindow::DoWindowWork(TWindowWork work)
{
    using W = TWindowWork;
    // The cycle rests while the work has the line; it goes on once the work is done, unless
    // the window closed meanwhile.
    const bool polling = FSession.Polling();
    FSession.StopPolling();
    switch (work) {
    case W::SelfTest:
        if (StartSelfTest())
            return; // goes on when the run has ended
        break;
    case W::SerialNumber:
        EnterSerialNumber();
        break;
    case W::PowerAdjustment:
        Dialogs().ExecModal(FWindows.PowerAdjustment);
        break;
    case W::ServiceWindow:
        // The service window takes the line over: every timer of this window rests meanwhile.
        // It opens once the instrument has settled into service mode.
        FPollAfterService = polling;
        RestTimers();
        QTimer::singleShot(ServiceSettleMs, this, &TMainWindow::OpenServiceWindow);
        return;
    case W::Window:
    case W::None:
        break;
    }
    EndWindowWork(work);
}

void TMainWindow::EndWindowWork(TWindowWork work, bool poll)
{
    using W = TWindowWork;
    FSession.Resume();
    if (FCloseAfterSelfTest) {
        QTimer::singleShot(0, this, &TMainWindow::CloseWhenIdle);
        return;
    }
    if (FClosed)
        return;
    // The rest of the tick that handed the line over: a serial number typed goes out now.
    if (work != W::PowerAdjustment)
        FSession.Tick();
    if (poll)
        FSession.StartPolling();
}

void TMainWindow::AskOtherInstrument(const TCycleView &view)
{
    if (FClosed)
        return;
    FView = view;
    ShowState();
    if (!Dialogs().Confirm(this, view.OtherInstrument +
                                     QStringLiteral("\nWork with this instrument from now on?")))
        return;
    Connect(view.Model->CommPort);
}

void TMainWindow::Connect(const QString &port)
{
    FSession.Open(port, this, [this](const TCycleView &view) {
        FView = view;
        UpdateStatus();
        if (!FClosed)
            FSession.StartPolling();
    });
}

bool TMainWindow::StartSelfTest()
{
    if (!Dialogs().Confirm(this, QStringLiteral("To continue self test disconnect optical cable "
                                                "from the device and put the lid on the FC/APC "
                                                "adapter.")))
        return false;
    // The run has the driver to itself, on a thread of its own: until it ends this window
    // neither follows the driver's news nor looks at it, and its timers rest.
    FollowDriver(false);
    RestTimers();
    TSelfTestWindow *st = FWindows.SelfTest;
    setEnabled(false);
    // A child window goes grey with its disabled parent: the report stays readable.
    st->setEnabled(true);
    st->show();
    st->StartTest();
    if (!st->Running()) { // the line was not free: nothing ran
        setEnabled(true);
        FollowDriver(true);
        ResumeTimers();
        return false;
    }
    connect(st, &TSelfTestWindow::Finished, this, &TMainWindow::SelfTestEnded,
            Qt::SingleShotConnection);
    return true;
}

void TMainWindow::SelfTestEnded()
{
    setEnabled(true);
    FollowDriver(true);
    // What the run changed (identification, switches, mode) is shown now.
    DriverInitialized();
    DriverSwitchesRead();
    ResumeTimers();
    EndWindowWork(TWindowWork::SelfTest);
}

void TMainWindow::RestTimers()
{
    FTimersAtRest = {BlinkTimer->isActive(), FSession.DataLogging()};
    BlinkTimer->stop();
    FSession.PauseDataLog();
}

void TMainWindow::ResumeTimers()
{
    const auto [run2, run3] = FTimersAtRest;
    if (run2)
        BlinkTimer->start();
    if (run3)
        FSession.StartDataLog(LogInterval);
}

void TMainWindow::EnterSerialNumber()
{
    const std::optional<QString> text = Dialogs().InputBox(
        this, windowTitle(), QStringLiteral("Enter Serial number"), Model().Serial);
    // Cancel sends nothing; a line break or other control character would smuggle a second
    // command to the instrument.
    if (!text)
        return;
    if (!Commands::Sendable(*text))
        Dialogs().Message(this, Commands::NotSendableMessage(QStringLiteral("The serial number")));
    else
        FSession.StoreSerial(*text);
}

void TMainWindow::ParametersTabSetChange()
{
    const int t = ui->ParametersTabSet->currentIndex();
    if (t >= 0 && t < 8) {
        ui->ParameterUnitLabel->setText(Model().Channels[1].Params[t + 1].Unit);
        ui->ParameterValueLabel->show();
        ui->ParameterUnitLabel->show();
    } else {
        ui->ParameterValueLabel->hide();
        ui->ParameterUnitLabel->hide();
    }
    ActiveParameter = t + 1;
    FSession.ShowParameter(ChannelGroupIndex() + 1, ActiveParameter);
}

void TMainWindow::LogIntervalChange()
{
    bool ok = false;
    const qint64 v = ui->Edit1->text().toLongLong(&ok);
    // Negative, not a number, or longer than a timer can count: put the interval in force back.
    if (!ok || v < 0 || v > std::numeric_limits<int>::max() / 1000) {
        ui->Edit1->setText(QString::number(LogInterval / 1000));
        return;
    }
    LogInterval = int(v) * 1000;
    if (LogInterval <= 0)
        FSession.PauseDataLog();
    else if (FSession.DataLogging())
        FSession.StartDataLog(LogInterval);
}

void TMainWindow::DataLogCheckBoxClick()
{
    LogIntervalChange();
    if (ui->DataLogCheckBox->isChecked() && LogInterval > 0)
        FSession.StartDataLog(LogInterval);
    else
        FSession.StopDataLog(); // off means off: no record waiting or being read is written
    ui->Edit1->setEnabled(!ui->DataLogCheckBox->isChecked());
}
