// TForm1's pages: refreshing controls from the driver's model, matching replies to the active
// page, and the buttons that queue command lines.

#include "core/ServiceEncoding.h"
#include "device/Commands.h"
#include "ui/common/Dialogs.h"
#include "ui/service/MainFormOpticalUnit.h"
#include "ui_MainFormOpticalUnit.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

using namespace ServiceEncoding;

namespace
{

// Finds the attenuator DAC field for table entry n by its object name, searching all of the form's
// descendants on every call; for example, n = 3 finds "SpinEdit3".
QSpinBox *DacSpin(QWidget *form, int n)
{
    return form->findChild<QSpinBox *>(QStringLiteral("SpinEdit%1").arg(n));
}

// Finds the data byte field n by its object name; for example, n = 5 finds "DataByteSpinEdit5".
// ShowDataBytes and OnDataReply call it only for 0 to 7.
QSpinBox *DataByteSpin(QWidget *form, int n)
{
    return form->findChild<QSpinBox *>(QStringLiteral("DataByteSpinEdit%1").arg(n));
}

// The combo's item at index, or no selection when there is none such.
void SelectItem(QComboBox *box, int index)
{
    // A model value with no matching item, such as 7 in a five-item combo, clears the selection
    // instead of showing some other item.
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
}

// Gives 0 to 9 for an ASCII digit at position i, and -1 when i is past the end or the character is
// anything else. The unicode() < 128 test keeps out digits of other scripts, which isDigit()
// accepts.
int DigitAt(const QString &s, int i)
{
    return i < s.size() && s[i].isDigit() && s[i].unicode() < 128 ? s[i].unicode() - '0' : -1;
}

} // namespace

// Callers pass an encoder's result: on failure its text is the error shown here, on success the
// text to send, so if (Accept(...)) Queue(...) shows or sends in one step.
bool TForm1::Accept(bool ok, const QString &message)
{
    if (!ok)
        Dialogs().Message(this, message);
    return ok;
}

// Refreshes the link status and then the controls of the active page only; other pages are
// refreshed when PageControl1Change switches to them. On the OM pages the page index itself serves
// as the channel number.
void TForm1::ShowState()
{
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

// Mode rows select an item in the shared mode combo, and other rows fill the line edit named by
// the row's Control. The unit label is set even for a row that has not been read yet.
void TForm1::ShowOmRow(int channel, int row)
{
    const TOmRow *r = OmRow(row);
    if (!r)
        return;
    const TChannelParametr &param = Model().Channels[channel].SetParams[row];
    if (r->Unit) {
        if (auto *unit = ui->OMPanel->findChild<QLabel *>(QLatin1String(r->Unit)))
            unit->setText(OmUnit(*r, param));
    }
    // Until the instrument has told it, the model holds a stand-in, not the module's value.
    const bool read = OmRowRead(channel, row);
    if (r->Show == TShowKind::ModeItem) {
        SelectItem(ui->OMModeComboBox, read ? param.Value : -1);
        return;
    }
    auto *edit = ui->OMPanel->findChild<QLineEdit *>(QLatin1String(r->Control));
    if (!edit)
        return;
    // A cleared edit also makes OmRowEmpty true, so SetOmRow will not write the row until it is
    // read or a value is typed.
    if (!read)
        edit->clear();
    else if (r->Show == TShowKind::OperatingTime)
        edit->setText(OmOperatingTime(param.Value));
    else
        edit->setText(Model().FormatParamStr(channel, row, true, false));
}

// One bitset per channel, with one bit per row. Channels other than 1 to 4 and rows other than 0
// to 9 count as unread instead of indexing FOmRead out of range.
bool TForm1::OmRowRead(int channel, int row) const
{
    return channel >= 1 && channel <= 4 && row >= 0 && row <= 9 && FOmRead[channel].test(row);
}

// Runs for every decoded line before OnSldParseString dispatches it, so the ShowOmRow triggered by
// the same reply already treats the row as read.
void TForm1::NoteReadValue(const QString &line)
{
    if (const auto ref = SetValueReply(line))
        FOmRead[ref->Channel].set(ref->Param);
}

void TForm1::ShowAttenuation()
{
    SelectItem(ui->AttenuationComboBox, Model().Attenuation);
}

// SpinEdit00 holds the single current DAC value; SpinEdit0 to SpinEdit9 hold the ten table
// entries.
void TForm1::ShowAttenuator()
{
    ui->SpinEdit00->setValue(Model().AttenuatorDACvalue);
    for (int n = 0; n <= 9; ++n)
        DacSpin(this, n)->setValue(Model().AttenuatorDACvalues[n]);
    ShowAttenuation();
}

// The monitor fields are filled whether or not the power monitor is enabled; only their enabled
// state follows PM_ENABLED.
void TForm1::ShowOpmCal()
{
    const bool on = Model().SwitchesState.PM_ENABLED;
    ui->CheckBox9->setChecked(on);
    ui->OPM_RAW_Data_SpinEdit->setValue(Model().OutputPowerMonitorRAW);
    ui->OPM_Null_Data_SpinEdit->setValue(Model().OutputPowerMonitorNullValue);
    ui->OPM_CAL_REF_SpinEdit->setValue(Model().OutputPowerMonitorRefValue);
    ui->OPM_CAL_RAW_SpinEdit->setValue(Model().OutputPowerMonitorRAW_CAL);
    ui->PowerLimitEdit->setText(QString::number(Model().OutputPowerMonitorLimit));
    // The casts give the initializer list one common element type.
    for (QWidget *w : {static_cast<QWidget *>(ui->OPM_RAW_Data_SpinEdit),
                       static_cast<QWidget *>(ui->OPM_Null_Data_SpinEdit),
                       static_cast<QWidget *>(ui->OPM_CAL_REF_SpinEdit),
                       static_cast<QWidget *>(ui->OPM_CAL_RAW_SpinEdit),
                       static_cast<QWidget *>(ui->PowerLimitEdit)})
        w->setEnabled(on);
}

void TForm1::ShowDataBytes()
{
    for (int n = 0; n <= 7; ++n)
        DataByteSpin(this, n)->setValue(Model().DataBytes[n]);
}

// Temperature polling runs only while the common page is shown. The setting goes through OnCycle
// because the cycle may live on another thread.
void TForm1::PageControl1Change()
{
    const int p = Page();
    OnCycle([poll = p == CommonPage](TServiceCycle &c) { c.SetPollTemperature(poll); });
    if (p >= FirstOmPage && p <= LastOmPage) {
        // A single OMPanel serves all channel pages: it is moved into the layout of whichever OM
        // page becomes current, and ShowState then refills it for that channel.
        QWidget *page = ui->PageControl1->widget(p);
        if (ui->OMPanel->parentWidget() != page) {
            page->layout()->addWidget(ui->OMPanel);
            // Moving a widget to another parent hides it.
            ui->OMPanel->show();
        }
    }
    ShowState();
}

void TForm1::OnSldParseString(const QString &line)
{
    if (line.isEmpty())
        return;
    // A one-character line gives a null QChar, so the two-letter tests below simply fail instead
    // of reading past the end.
    const QChar c2 = line.size() > 1 ? line[1] : QChar();
    NoteReadValue(line);
    if (line[0] == u'!') {
        // The instrument refusing a value ("!Bad argument") is news for the operator, not only
        // for the log.
        SetStatus(QStringLiteral("Instrument: ") + line.mid(1).trimmed(), true);
        // Redraws the active page from the model, so an OM field that held the refused value shows
        // the model's value again.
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
        ShowState();
    } else if (line[0] == u'U' && c2 == u'A' && Page() == AttenuatorPage) { // attenuation
        ShowAttenuation();
    }
}

// N refreshes the serial number and T refreshes the temperature and power labels; other replies
// change nothing here.
void TForm1::OnCommonReply(const QString &line)
{
    const QChar c2 = line.size() > 1 ? line[1] : QChar();
    if (c2 == u'N')
        ui->TervaloniqueSerialEdit->setText(Model().Serial);
    else if (c2 == u'T')
        ShowTemperature();
}

void TForm1::OnOmReply(const QString &line)
{
    // Only the row the reply names, and only for this page's channel.
    if (DigitAt(line, 2) != Page())
        return;
    // The fourth character picks the row. For example, on page 2 a reply with '2' and '5' as its
    // third and fourth characters refreshes row 5; a non-digit there gives -1 and nothing is
    // shown.
    const int row = DigitAt(line, 3);
    if (row >= 0)
        ShowOmRow(Page(), row);
}

// The three tests are independent: '8' refreshes the single DAC value, 'A' followed by a digit
// refreshes that table entry, and 'P' refreshes the attenuation combo.
void TForm1::OnAttenuatorReply(const QString &line)
{
    const QChar c2 = line.size() > 1 ? line[1] : QChar();
    if (c2 == u'8')
        ui->SpinEdit00->setValue(Model().AttenuatorDACvalue);
    const int n = DigitAt(line, 2);
    if (c2 == u'A' && n >= 0)
        DacSpin(this, n)->setValue(Model().AttenuatorDACvalues[n]);
    if (c2 == u'P')
        ShowAttenuation();
}

void TForm1::OnOpmCalReply(const QString &line)
{
    // A one-character line gives 0 and ends in the default branch.
    switch (line.size() > 1 ? line[1].unicode() : 0) {
    case 'C':
        ui->OPM_CAL_REF_SpinEdit->setValue(Model().OutputPowerMonitorRefValue);
        ui->OPM_CAL_RAW_SpinEdit->setValue(Model().OutputPowerMonitorRAW_CAL);
        break;
    case 'L':
        ui->PowerLimitEdit->setText(QString::number(Model().OutputPowerMonitorLimit));
        break;
    case 'M':
        ui->OPM_RAW_Data_SpinEdit->setValue(Model().OutputPowerMonitorRAW);
        break;
    case 'Z':
        ui->OPM_Null_Data_SpinEdit->setValue(Model().OutputPowerMonitorNullValue);
        break;
    default:
        break;
    }
}

// DigitAt already limits n to 9; the extra bound also drops 8 and 9, which have no data byte
// field.
void TForm1::OnDataReply(const QString &line)
{
    const int n = DigitAt(line, 2);
    if (line.size() > 1 && line[1] == u'B' && n >= 0 && n <= 7)
        DataByteSpin(this, n)->setValue(Model().DataBytes[n]);
}

// The button's Tag selects the row. On OM pages a read is queued only for a row OmRow knows; on
// the attenuator page tags 0 to 9 read DAC table entries and PositionTag reads the attenuation. On
// other pages the click does nothing.
void TForm1::ReadButtonClick(QObject *Sender)
{
    const int tag = Sender->property("Tag").toInt();
    const int p = Page();
    if (p >= FirstOmPage && p <= LastOmPage) {
        if (OmRow(tag))
            Queue(Commands::SetParam(p, tag));
    } else if (p == AttenuatorPage) {
        if (tag >= 0 && tag <= 9)
            Queue(Commands::DacValue(tag));
        else if (tag == PositionTag)
            Queue(Commands::Attenuation());
    }
}

void TForm1::SetButtonClick(QObject *Sender)
{
    const int tag = Sender->property("Tag").toInt();
    const int p = Page();
    if (p >= FirstOmPage && p <= LastOmPage)
        SetOmRow(p, tag);
    else if (p == AttenuatorPage)
        SetAttenuatorRow(tag);
}

// Encodes the row's field according to its TSetKind, then either shows the encoder's error or
// queues the write.
void TForm1::SetOmRow(int channel, int row)
{
    const TOmRow *r = OmRow(row);
    if (!r)
        return;
    // The write is refused only when the row is both unread and empty, so a typed value can be
    // written without reading first.
    if (!OmRowRead(channel, row) && OmRowEmpty(*r)) {
        // Nothing read and nothing entered: there is no value to write.
        const auto *caption =
            ui->OMPanel->findChild<QLabel *>(QStringLiteral("OMLabel%1").arg(row));
        Dialogs().Message(this, QStringLiteral("%1 of OM %2 has not been read: press Read first, "
                                               "or enter the value to set.")
                                    .arg(caption ? caption->text().trimmed() : QString(),
                                         QString::number(channel)));
        return;
    }
    TEncoded value;
    switch (r->Set) {
    // The text always comes from OMSerialEdit, whatever the row's Control names.
    case TSetKind::AsTyped:
        value = LineText(ui->OMSerialEdit->text());
        break;
    case TSetKind::ModeIndex:
        // The combo index always encodes successfully.
        value = {true, Commands::Decimal(ui->OMModeComboBox->currentIndex())};
        break;
    case TSetKind::IntegerHex:
        value =
            IntegerHex(ui->OMPanel->findChild<QLineEdit *>(QLatin1String(r->Control))->text(), 4);
        break;
    case TSetKind::Tenths:
        value = TenthsHex(ui->OMPanel->findChild<QLineEdit *>(QLatin1String(r->Control))->text());
        break;
    // Rows with nothing to set queue nothing and show no message.
    case TSetKind::None:
        return;
    }
    if (Accept(value.Ok, value.Text))
        Queue(Commands::WriteParam(channel, row, value.Text));
}

// A mode row is empty when the combo has no selection; any other row is empty when its edit is
// missing or holds only whitespace.
bool TForm1::OmRowEmpty(const TOmRow &row) const
{
    if (row.Show == TShowKind::ModeItem)
        return ui->OMModeComboBox->currentIndex() < 0;
    const auto *edit = ui->OMPanel->findChild<QLineEdit *>(QLatin1String(row.Control));
    return !edit || edit->text().trimmed().isEmpty();
}

// Uses the field's text without prefix, suffix or surrounding spaces, not value(), so text the
// spin box has not committed yet is what gets sent.
void TForm1::SetAttenuatorRow(int tag)
{
    if (tag >= 0 && tag <= 9)
        Queue(Commands::SetDacValue(tag, SpinValue(DacSpin(this, tag)->cleanText())));
    else if (tag == PositionTag)
        Queue(Commands::SetAttenuation(ui->AttenuationComboBox->currentText()));
}

// Encodes the serial number from the common page's edit with LineText before sending it.
void TForm1::Button1Click()
{
    const TEncoded value = LineText(ui->TervaloniqueSerialEdit->text());
    if (Accept(value.Ok, value.Text))
        Queue(Commands::SetSerial(value.Text));
}

void TForm1::StoreConfigurationButtonClick()
{
    Queue(Commands::StoreConfiguration());
}

void TForm1::OPM_RAW_Data_Read_ButtonClick()
{
    Queue(Commands::MonitorRaw());
}

void TForm1::OPM_CAL_Read_ButtonClick()
{
    Queue(Commands::Calibration());
}

void TForm1::OPM_CAL_Set_ButtonClick()
{
    // Both the reference value and the raw value are taken from the fields' text.
    Queue(Commands::SetCalibration(SpinValue(ui->OPM_CAL_REF_SpinEdit->cleanText()),
                                   SpinValue(ui->OPM_CAL_RAW_SpinEdit->cleanText())));
}

void TForm1::PowerLimitReadButtonClick()
{
    Queue(Commands::PowerLimit());
}

void TForm1::PowerLimitSetButtonClick()
{
    // The power limit is encoded with width 2, while OM integer rows use width 4.
    const TEncoded value = IntegerHex(ui->PowerLimitEdit->text(), 2);
    if (Accept(value.Ok, value.Text))
        Queue(Commands::SetPowerLimit(value.Text));
}

// Queues a toggle, not the box's checked state; the next ShowOpmCal sets the box from the model's
// PM_ENABLED.
void TForm1::CheckBox9Click()
{
    Queue(Commands::ToggleSwitch(PowerMonitorSwitch));
}

// Button51 to Button54 each queue a reset of one counter, numbered 1 to 4.
void TForm1::Button51Click()
{
    Queue(Commands::ResetCounter(1));
}

void TForm1::Button52Click()
{
    Queue(Commands::ResetCounter(2));
}

void TForm1::Button53Click()
{
    Queue(Commands::ResetCounter(3));
}

void TForm1::Button54Click()
{
    Queue(Commands::ResetCounter(4));
}
