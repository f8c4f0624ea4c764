// TServiceWindow's pages: refreshing controls from the driver's model, matching replies to the
// active page, and the buttons that queue command lines.

#include "core/ProgramSession.h"
#include "core/ServiceEncoding.h"
#include "device/Commands.h"
#include "ui/common/Dialogs.h"
#include "ui/service/ServiceWindow.h"
#include "ui_ServiceWindow.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

using namespace ServiceEncoding;

namespace
{

QSpinBox *DacSpin(QWidget *form, int n)
{
    // Finds the attenuator DAC spin box by its numbered name, or null when none has it. Callers
    // pass 0..9 and use the result without a check, so each of those names must exist in the form.
    return form->findChild<QSpinBox *>(QStringLiteral("AttPositionSpinBox%1").arg(n));
}

QSpinBox *DataByteSpin(QWidget *form, int n)
{
    // The same lookup for data bytes; callers pass 0..7 and use the result without a check.
    return form->findChild<QSpinBox *>(QStringLiteral("DataByteSpinBox%1").arg(n));
}

// The combo's item at index, or no selection when there is none such.
void SelectItem(QComboBox *box, int index)
{
    // An index out of range, including the -1 passed for an unread mode, clears the selection
    // instead of leaving the previous one.
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
}

int DigitAt(const QString &s, int i)
{
    // Only ASCII 0..9 count; other Unicode digits and positions past the end give -1. For example,
    // DigitAt of "x12" at 1 is 1, and at 3 is -1.
    return i < s.size() && s[i].isDigit() && s[i].unicode() < 128 ? s[i].unicode() - '0' : -1;
}

} // namespace

bool TServiceWindow::Accept(bool ok, const QString &message)
{
    // Shows the message only on failure and passes ok through, so callers write Accept(...) and
    // queue only when it holds.
    if (!ok)
        Dialogs().Message(this, message);
    return ok;
}

void TServiceWindow::ShowState()
{
    // Link state comes first, so a lost link blanks values before any page is refreshed.
    ShowLink();
    const int p = Page();
    if (p == CommonPage) {
        ShowTemperature();
        ui->TervaloniqueSerialEdit->setText(Model().Serial);
    } else if (p >= FirstOmPage && p <= LastOmPage) {
        for (const TOmRow &r : OmRows)
            ShowOmRow(p, r.Row);
    } else if (p == AttenuatorPage) {
        ShowAttenuator();
    } else if (p == OpmCalPage) {
        ShowOpmCal();
    } else if (p == DataPage) {
        ShowDataBytes();
    }
}

void TServiceWindow::ShowOmRow(int channel, int row)
{
    // Rows with no OmRows entry are ignored.
    const TOmRow *r = OmRow(row);
    if (!r)
        return;
    // Channels is indexed by channel 1..4 and SetParams by row number.
    const TChannelParameter &param = Model().Channels[channel].SetParams[row];
    if (r->Unit) {
        // The unit label, when the row names one, is refreshed even before the value has been
        // read.
        if (auto *unit = ui->OMPanel->findChild<QLabel *>(QLatin1String(r->Unit)))
            unit->setText(OmUnit(*r, param));
    }
    // Until the instrument has told it, the model holds a stand-in, not the module's value.
    const bool read = OmRowRead(channel, row);
    if (r->Show == TShowKind::ModeItem) {
        // No item is selected until the row has been read, so an index from the model is not shown
        // as the module's mode.
        SelectItem(ui->OMModeComboBox, read ? param.Value : -1);
        return;
    }
    auto *edit = ui->OMPanel->findChild<QLineEdit *>(QLatin1String(r->Control));
    if (!edit)
        return;
    // An unread row is blank; operating time has its own format; every other row uses the model's
    // formatting for that channel and row.
    if (!read)
        edit->clear();
    else if (r->Show == TShowKind::OperatingTime)
        edit->setText(OmOperatingTime(param.Value));
    else
        edit->setText(Model().FormatParamStr(channel, row, true, false));
}

bool TServiceWindow::OmRowRead(int channel, int row) const
{
    // Bounds are checked, so a channel or row outside the bitsets reads as unread rather than
    // being indexed out of range.
    return channel >= 1 && channel <= 4 && row >= 0 && row <= 9 && FOmRead[channel].test(row);
}

void TServiceWindow::NoteReadValue(const QString &line)
{
    // When SetValueReply recognises the line, that channel's row is marked as read; any other line
    // changes nothing.
    if (const auto ref = SetValueReply(line))
        FOmRead[ref->Channel].set(ref->Param);
}

void TServiceWindow::ShowAttenuation()
{
    SelectItem(ui->AttenuationComboBox, Model().Attenuation);
}

void TServiceWindow::ShowAttenuator()
{
    ui->AttDacSpinBox->setValue(Model().AttenuatorDACvalue);
    for (int n = 0; n <= 9; ++n)
        DacSpin(this, n)->setValue(Model().AttenuatorDACvalues[n]);
    ShowAttenuation();
}

void TServiceWindow::ShowOpmCal()
{
    // The monitor fields can be edited only while the power monitor is switched on in the model.
    const bool on = Model().SwitchesState.PM_ENABLED;
    ui->PowerMonitorCheckBox->setChecked(on);
    ui->OPM_RAW_Data_SpinBox->setValue(Model().OutputPowerMonitorRAW);
    ui->OPM_Null_Data_SpinBox->setValue(Model().OutputPowerMonitorNullValue);
    ui->OPM_CAL_REF_SpinBox->setValue(Model().OutputPowerMonitorRefValue);
    ui->OPM_CAL_RAW_SpinBox->setValue(Model().OutputPowerMonitorRAW_CAL);
    ui->PowerLimitEdit->setText(QString::number(Model().OutputPowerMonitorLimit));
    for (QWidget *w : {static_cast<QWidget *>(ui->OPM_RAW_Data_SpinBox),
                       static_cast<QWidget *>(ui->OPM_Null_Data_SpinBox),
                       static_cast<QWidget *>(ui->OPM_CAL_REF_SpinBox),
                       static_cast<QWidget *>(ui->OPM_CAL_RAW_SpinBox),
                       static_cast<QWidget *>(ui->PowerLimitEdit)})
        w->setEnabled(on);
}

void TServiceWindow::ShowDataBytes()
{
    for (int n = 0; n <= 7; ++n)
        DataByteSpin(this, n)->setValue(Model().DataBytes[n]);
}

void TServiceWindow::PageTabsChange()
{
    const int p = Page();
    // Temperature is polled only while the common page is active.
    FSession.PollServiceTemperature(p == CommonPage);
    if (p >= FirstOmPage && p <= LastOmPage) {
        QWidget *page = ui->PageTabs->widget(p);
        // The single OMPanel moves into whichever OM page is now current, so all four channels
        // reuse one set of controls; nothing moves when it is already there.
        if (ui->OMPanel->parentWidget() != page) {
            page->layout()->addWidget(ui->OMPanel);
            // Moving a widget to another parent hides it.
            ui->OMPanel->show();
        }
    }
    ShowState();
}

void TServiceWindow::OnReplyDecoded(const QString &line)
{
    if (line.isEmpty())
        return;
    // The second character, or a null QChar on a one-character line, so the comparisons below
    // simply fail.
    const QChar c2 = line.size() > 1 ? line[1] : QChar();
    // Marked before any refresh, so ShowOmRow already sees the row as read.
    NoteReadValue(line);
    if (line[0] == u'!') {
        // The instrument refusing a value ("!Bad argument") is news for the operator, not only
        // for the log.
        SetStatus(QStringLiteral("Instrument: ") + line.mid(1).trimmed(), true);
        ShowState();
    } else if (line[0] == u'S') {
        const int p = Page();
        if (p == CommonPage)
            OnCommonReply(line);
        else if (p >= FirstOmPage && p <= LastOmPage)
            OnOmReply(line);
        else if (p == AttenuatorPage)
            OnAttenuatorReply(line);
        else if (p == OpmCalPage)
            OnOpmCalReply(line);
        else if (p == DataPage)
            OnDataReply(line);
    } else if (line[0] == u'U' && c2 == u'P') { // a set parameter
        // A set parameter's reply refreshes the whole active page.
        ShowState();
    } else if (line[0] == u'U' && c2 == u'A' && Page() == AttenuatorPage) { // attenuation
        // The attenuation reply matters only on the attenuator page.
        ShowAttenuation();
    }
}

void TServiceWindow::OnCommonReply(const QString &line)
{
    const QChar c2 = line.size() > 1 ? line[1] : QChar();
    // N brings the serial, T the temperature; other second characters change nothing here.
    if (c2 == u'N')
        ui->TervaloniqueSerialEdit->setText(Model().Serial);
    else if (c2 == u'T')
        ShowTemperature();
}

void TServiceWindow::OnOmReply(const QString &line)
{
    // Only the row the reply names, and only for this page's channel.
    if (DigitAt(line, 2) != Page())
        return;
    const int row = DigitAt(line, 3);
    if (row >= 0)
        ShowOmRow(Page(), row);
}

void TServiceWindow::OnAttenuatorReply(const QString &line)
{
    const QChar c2 = line.size() > 1 ? line[1] : QChar();
    // The checks are independent: 8 refreshes the single DAC value, A with a digit refreshes that
    // numbered DAC, and P refreshes the attenuation choice.
    if (c2 == u'8')
        ui->AttDacSpinBox->setValue(Model().AttenuatorDACvalue);
    const int n = DigitAt(line, 2);
    if (c2 == u'A' && n >= 0)
        DacSpin(this, n)->setValue(Model().AttenuatorDACvalues[n]);
    if (c2 == u'P')
        ShowAttenuation();
}

void TServiceWindow::OnOpmCalReply(const QString &line)
{
    // Dispatch on the second character; a one-character line gives 0 and falls through to default.
    switch (line.size() > 1 ? line[1].unicode() : 0) {
    case 'C':
        ui->OPM_CAL_REF_SpinBox->setValue(Model().OutputPowerMonitorRefValue);
        ui->OPM_CAL_RAW_SpinBox->setValue(Model().OutputPowerMonitorRAW_CAL);
        break;
    case 'L':
        ui->PowerLimitEdit->setText(QString::number(Model().OutputPowerMonitorLimit));
        break;
    case 'M':
        ui->OPM_RAW_Data_SpinBox->setValue(Model().OutputPowerMonitorRAW);
        break;
    case 'Z':
        ui->OPM_Null_Data_SpinBox->setValue(Model().OutputPowerMonitorNullValue);
        break;
    default:
        break;
    }
}

void TServiceWindow::OnDataReply(const QString &line)
{
    const int n = DigitAt(line, 2);
    // n is -1 for a non-digit, so only B followed by 0..7 touches a spin box.
    if (line.size() > 1 && line[1] == u'B' && n >= 0 && n <= 7)
        DataByteSpin(this, n)->setValue(Model().DataBytes[n]);
}

void TServiceWindow::ReadButtonClick(QObject *Sender)
{
    // The Tag is known to be valid here, since only tagged buttons are connected to this handler.
    const int tag = Sender->property("Tag").toInt();
    const int p = Page();
    // On OM pages the Tag is the row and the page is the channel; a row with no OmRows entry
    // queues nothing.
    if (p >= FirstOmPage && p <= LastOmPage) {
        if (OmRow(tag))
            Queue(Commands::SetParam(p, tag));
    } else if (p == AttenuatorPage) {
        // On the attenuator page tags 0..9 read DAC positions and PositionTag reads the
        // attenuation; on every other page Read does nothing.
        if (tag >= 0 && tag <= 9)
            Queue(Commands::DacValue(tag));
        else if (tag == PositionTag)
            Queue(Commands::Attenuation());
    }
}

void TServiceWindow::SetButtonClick(QObject *Sender)
{
    const int tag = Sender->property("Tag").toInt();
    const int p = Page();
    if (p >= FirstOmPage && p <= LastOmPage)
        SetOmRow(p, tag);
    else if (p == AttenuatorPage)
        SetAttenuatorRow(tag);
}

void TServiceWindow::SetOmRow(int channel, int row)
{
    const TOmRow *r = OmRow(row);
    if (!r)
        return;
    // Refuses only when both unread and empty: typed text may be set without a prior read, and a
    // read row may be sent back as it is shown.
    if (!OmRowRead(channel, row) && OmRowEmpty(*r)) {
        // Nothing read and nothing entered: there is no value to write.
        const auto *caption =
            ui->OMPanel->findChild<QLabel *>(QStringLiteral("OMLabel%1").arg(row));
        // The row's caption comes from OMLabel followed by the row number, and is left empty when
        // no such label exists.
        Dialogs().Message(this, QStringLiteral("%1 of OM %2 has not been read: press Read first, "
                                               "or enter the value to set.")
                                    .arg(caption ? caption->text().trimmed() : QString(),
                                         QString::number(channel)));
        return;
    }
    TEncoded value;
    // The row's Set kind picks the encoding: serial text checked as typed, mode as a decimal
    // index, integers as four hex digits, tenths as a hex count of tenths. None, row 9, returns
    // without writing.
    switch (r->Set) {
    case TSetKind::AsTyped:
        value = LineText(ui->OMSerialEdit->text());
        break;
    case TSetKind::ModeIndex:
        value = {true, Commands::Decimal(ui->OMModeComboBox->currentIndex())};
        break;
    case TSetKind::IntegerHex:
        value =
            IntegerHex(ui->OMPanel->findChild<QLineEdit *>(QLatin1String(r->Control))->text(), 4);
        break;
    case TSetKind::Tenths:
        value = TenthsHex(ui->OMPanel->findChild<QLineEdit *>(QLatin1String(r->Control))->text());
        break;
    case TSetKind::None:
        return;
    }
    // A failed encoding shows its message and queues nothing.
    if (Accept(value.Ok, value.Text))
        Queue(Commands::WriteParam(channel, row, value.Text));
}

bool TServiceWindow::OmRowEmpty(const TOmRow &row) const
{
    if (row.Show == TShowKind::ModeItem)
        return ui->OMModeComboBox->currentIndex() < 0;
    const auto *edit = ui->OMPanel->findChild<QLineEdit *>(QLatin1String(row.Control));
    return !edit || edit->text().trimmed().isEmpty();
}

void TServiceWindow::SetAttenuatorRow(int tag)
{
    if (tag >= 0 && tag <= 9)
        Queue(Commands::SetDacValue(tag, SpinValue(DacSpin(this, tag)->cleanText())));
    else if (tag == PositionTag)
        Queue(Commands::SetAttenuation(ui->AttenuationComboBox->currentText()));
}

void TServiceWindow::SetSerialButtonClick()
{
    // The same character check as the OM serial row; refused text queues nothing.
    const TEncoded value = LineText(ui->TervaloniqueSerialEdit->text());
    if (Accept(value.Ok, value.Text))
        Queue(Commands::SetSerial(value.Text));
}

void TServiceWindow::StoreConfigurationButtonClick()
{
    Queue(Commands::StoreConfiguration());
}

void TServiceWindow::OPM_RAW_Data_Read_ButtonClick()
{
    Queue(Commands::MonitorRaw());
}

void TServiceWindow::OPM_CAL_Read_ButtonClick()
{
    Queue(Commands::Calibration());
}

void TServiceWindow::OPM_CAL_Set_ButtonClick()
{
    // Both calibration values go in one command, each parsed from its spin box text.
    Queue(Commands::SetCalibration(SpinValue(ui->OPM_CAL_REF_SpinBox->cleanText()),
                                   SpinValue(ui->OPM_CAL_RAW_SpinBox->cleanText())));
}

void TServiceWindow::PowerLimitReadButtonClick()
{
    Queue(Commands::PowerLimit());
}

void TServiceWindow::PowerLimitSetButtonClick()
{
    // The limit is encoded as two hex digits, for example 200 as C8; a wider value keeps its extra
    // digits.
    const TEncoded value = IntegerHex(ui->PowerLimitEdit->text(), 2);
    if (Accept(value.Ok, value.Text))
        Queue(Commands::SetPowerLimit(value.Text));
}

void TServiceWindow::PowerMonitorCheckBoxClick()
{
    // A toggle rather than an explicit on or off; ShowOpmCal sets the box from the model's switch
    // state.
    Queue(Commands::ToggleSwitch(PowerMonitorSwitch));
}

void TServiceWindow::ResetCounter1ButtonClick()
{
    // Each reset button sends the counter number matching its own, 1 to 4.
    Queue(Commands::ResetCounter(1));
}

void TServiceWindow::ResetCounter2ButtonClick()
{
    Queue(Commands::ResetCounter(2));
}

void TServiceWindow::ResetCounter3ButtonClick()
{
    Queue(Commands::ResetCounter(3));
}

void TServiceWindow::ResetCounter4ButtonClick()
{
    Queue(Commands::ResetCounter(4));
}
