// The main window's polling cycle and data logging: all traffic of the main window, one command
// on the line at a time.

#include "ui/main/MainUnit.h"
#include "ui_MainUnit.h"

#include "core/DataLogRecord.h"
#include "device/Commands.h"
#include "device/Protocol.h"
#include "device/uSLDriverUnit.h"
#include "ui/common/Dialogs.h"
#include "ui/common/Usful.h"
#include "ui/selftest/SelfTestUnit.h"
#include "ui/service/PowerAdjustmentUnit1.h"

#include <QDir>
#include <QTimer>
#include <limits>
#include <utility>

namespace
{

// Idle ticks between two cyclic queries.
constexpr int IdleTicksPerQuery = 10;

} // namespace

QString TMainForm::LocalRemoteCommand() const
{
    return FDrv.Model().Remote ? Commands::ToLocal() : Commands::ToRemote(FDrv.Model().DeviceType);
}

void TMainForm::Timer1Timer()
{
    // One exchange at a time: a query of a logging tick or a dialog may hold the line, or this
    // very tick (a modal message raised while a reply is decoded runs the event loop).
    const TLineLease lease = FDrv.TryLease();
    if (!lease)
        return;

    if (!FDrv.Model().Connected) {
        Timer1->stop();
        ShowState();
        return;
    }

    if (fl_sent) {
        FReplies.Collect(FDrv.GetLine());
        // Every complete line is parsed; the wait ends with the command's own reply, decoded.
        // Lines that are no reply (device messages, garbage) or answer another command leave
        // the wait running: a device that answers nothing decodable times out like a silent one.
        bool answered = false, parsed = false;
        while (fl_sent && FReplies.HasLine()) {
            const QString reply = FReplies.TakeLine();
            const bool own = FReplies.Fit(reply) == Protocol::TReplyFit::Own;
            const bool decoded = FDrv.ParseString(reply);
            answered = answered || (own && decoded);
            parsed = true;
        }
        if (parsed)
            ShowState();
        // fl_sent is false here when decoding a reply reset the polling state (identification,
        // the service window's return): nothing is awaited any more.
        if (fl_sent && !answered) {
            if (FReplies.TimedOut()) {
                FReplies.GiveUp(FDrv);
                fl_sent = false;
                ShowState();
            }
            return;
        }
        FReplies.Restart();
        if (fl_sent) {
            fl_sent = false;
            // An unfinished rest is the start of a further reply, whatever it answers.
            if (!sssss.isEmpty()) {
                fl_sent = true;
                FReplies.Sent(QString());
                return;
            }
        }
    }
    // A logging record is waiting for the line: send nothing before it has had its turn.
    if (fl_LogPending)
        return;

    if (fl_local) {
        SendCommand(LocalRemoteCommand().toLatin1());
        fl_local = false;
        return;
    }
    if (!FDrv.Model().Remote)
        return;

    if (fl_SelfTest)
        RunSelfTest();
    if (FCloseAfterSelfTest)
        return;
    if (fl_serial)
        EnterSerialNumber();

    if (fl_service_mode) {
        fl_service_mode = false;
        if (!ServiceView) {
            Timer1->stop();
            {
                const TLineLoan loan = FDrv.LendLine();
                Dialogs().ExecModal(FWindows.PowerAdjustment);
            }
            Timer1->start();
            return;
        }
        SendCommand(
            (FDrv.Model().ServiceMode ? Commands::ToLocal() : Commands::ToService(AccessCode))
                .toLatin1());
        return;
    }
    if (!FDrv.Model().Remote)
        return;

    if (!fl_switch.isEmpty()) {
        SendCommand(Commands::SwitchRequest(fl_switch).toLatin1());
        fl_switch.clear();
        return;
    }
    if (fl_on_off > 0 && QDateTime::currentDateTime() > fl_PowerOnDelayEnd) {
        SendCommand(Commands::ToggleSld(fl_on_off).toLatin1());
        fl_on_off = 0;
        return;
    }

    if (fl_GetPwerTime > IdleTicksPerQuery) {
        SendCyclicQuery();
        fl_GetPwerTime = 0;
    }
    ++fl_GetPwerTime;
    sssss.clear();
}

void TMainForm::SendCyclicQuery()
{
    const QString measured = Commands::Measured(RadioGroup1ItemIndex() + 1, ActiveParametr);
    QString cmd;
    switch (fl_CycleIndex) {
    case 1:
        cmd = Commands::ChannelState();
        break;
    case 2:
        cmd = FDrv.Model().DeviceType.startsWith(QStringLiteral("KTX-")) ? Commands::Temperature()
                                                                         : measured;
        break;
    default:
        cmd = measured;
        break;
    }
    SendCommand(cmd.toLatin1());
    fl_CycleIndex = fl_CycleIndex >= fl_NumerOfQueries ? 1 : fl_CycleIndex + 1;
}

void TMainForm::SendCommand(const QByteArray &cmd)
{
    FDrv.SendLine(cmd);
    FReplies.Sent(QString::fromLatin1(cmd));
    fl_sent = true;
}

void TMainForm::AfterConnect()
{
    if (FDrv.Model().Connected && FDrv.Model().Remote)
        FDrv.ProceedComand(Commands::SwitchState());
    UpdateStatus();
    Timer1->start();
}

void TMainForm::RunSelfTest()
{
    Timer1->stop();
    if (Dialogs().Confirm(this, QStringLiteral("To continue self test disconnect optical cable "
                                               "from the device and put the lid on the FC/APC "
                                               "adapter."))) {
        // The self test changes the mode itself: the window does not react until it has ended.
        disconnect(FModeChangedConnection);
        TSelfTestForm *st = FWindows.SelfTest;
        setEnabled(false);
        // A child window goes grey with its disabled parent: the report stays readable.
        st->setEnabled(true);
        st->show();
        {
            const TLineLoan loan = FDrv.LendLine();
            st->Button1Click();
        }
        fl_SelfTest = false;
        FModeChangedConnection =
            connect(&FDrv, &TSLDriver::ModeChanged, this, &TMainForm::SldDrvModeChanged);
        setEnabled(true);
        if (FCloseAfterSelfTest) {
            QTimer::singleShot(0, this, &TMainForm::CloseWhenIdle);
            return;
        }
    } else {
        fl_SelfTest = false;
    }
    Timer1->start();
}

void TMainForm::EnterSerialNumber()
{
    Timer1->stop();
    const std::optional<QString> text = Dialogs().InputBox(
        this, windowTitle(), QStringLiteral("Enter Serial number"), FDrv.Model().Serial);
    // Cancel sends nothing; a line break or other control character would smuggle a second
    // command to the instrument.
    if (text) {
        if (!Commands::Sendable(*text))
            Dialogs().Message(this,
                              Commands::NotSendableMessage(QStringLiteral("The serial number")));
        else
            FDrv.ParseString(FDrv.Query(Commands::SetSerial(*text)));
    }
    fl_serial = false;
    Timer1->start();
}

void TMainForm::ParametersTabSetChange()
{
    const int t = ui->ParametersTabSet->currentIndex();
    if (t >= 0 && t < 8) {
        ui->Label2->setText(FDrv.Model().Channels[1].Params[t + 1].Razm);
        ui->Label1->show();
        ui->Label2->show();
    } else {
        ui->Label1->hide();
        ui->Label2->hide();
    }
    ActiveParametr = t + 1;
}

void TMainForm::Edit1Change()
{
    bool ok = false;
    const qint64 v = ui->Edit1->text().toLongLong(&ok);
    // Negative, not a number, or longer than a timer can count: put the interval in force back.
    if (!ok || v < 0 || v > std::numeric_limits<int>::max() / 1000) {
        ui->Edit1->setText(QString::number(LogInterval / 1000));
        return;
    }
    LogInterval = int(v) * 1000;
    if (LogInterval > 0)
        Timer3->setInterval(LogInterval);
    else
        Timer3->stop();
}

void TMainForm::CheckBox1Click()
{
    Edit1Change();
    if (ui->CheckBox1->isChecked() && LogInterval > 0) {
        Timer3->start();
    } else {
        Timer3->stop();
        // Off means off: neither a record waiting for the line nor one being read is written.
        FLogRetry->stop();
        fl_LogPending = false;
        FLogCancelled = true;
    }
    ui->Edit1->setEnabled(!ui->CheckBox1->isChecked());
}

void TMainForm::Timer3Timer()
{
    if (!FDrv.Model().Remote) {
        fl_LogPending = false;
        return;
    }
    // The record waits its turn: no exchange may cut into another one (the self test's
    // included) or into the reply the polling cycle still awaits.
    const TLineLease lease = fl_sent ? TLineLease() : FDrv.TryLease();
    if (!lease) {
        fl_LogPending = true;
        FLogRetry->start();
        return;
    }
    fl_LogPending = false;
    const bool polling = Timer1->isActive();
    Timer1->stop();
    if (FDrv.Model().Connected)
        WriteLogRecord();
    // A failed write loses that record only; polling goes on. Polling stopped by someone else
    // (the self test) stays stopped.
    if (polling)
        Timer1->start();
}

void TMainForm::WriteLogRecord()
{
    FLogCancelled = false;
    // A value that was not read in this record is left out: its field stays empty.
    const DataLog::TRecord record = DataLog::ReadRecord(
        FDrv.Model(), [this](const QString &command) { return FDrv.ProceedComand(command); });
    // Logging switched off during the record's exchanges: it is not written. A failed write
    // loses that record only.
    if (FLogCancelled)
        return;
    QString error;
    if (!DataLog::Append(DataLog::FilePath(), record, &error)) {
        // Once per failure episode: the records after it mostly fail for the same reason. The
        // count goes up first, as the message's event loop may run the next record.
        if (FLogRecordsLost++ == 0)
            Dialogs().Message(this, error);
    } else if (FLogRecordsLost > 0) {
        const qint64 lost = std::exchange(FLogRecordsLost, 0);
        Dialogs().Message(this,
                          QStringLiteral("Writing again to %1\n%2")
                              .arg(QDir::toNativeSeparators(DataLog::FilePath()),
                                   lost == 1 ? QStringLiteral("1 record was lost")
                                             : QStringLiteral("%1 records were lost").arg(lost)));
    }
}

bool TMainForm::LineFree() const
{
    // As the logging tick asks; the self test holds the line through its own waits.
    return !FDrv.Busy() && !fl_sent && !fl_LogPending;
}
