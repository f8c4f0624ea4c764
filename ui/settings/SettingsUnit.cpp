/*
 * A modal dialog that lists serial ports and saves the chosen one under COMPORT/NAME in the
 * settings file. ComName gives callers the port name. It prefers a name kept in memory when saving
 * failed, then the file. With neither, it keeps showing the dialog until one is stored or the
 * operator confirms quitting. OpenCom stops the timer, closes the driver, runs the dialog and
 * opens the driver on ComName's result. Each time the dialog is shown, FormShow rebuilds the list,
 * and OK or Enter stores the trimmed text.
 */
#include "ui/settings/SettingsUnit.h"

#include "device/uSLDriverUnit.h"
#include "ui/common/Dialogs.h"
#include "ui/common/Usful.h"
#include "ui_SettingsUnit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSerialPortInfo>
#include <QTimer>
#include <algorithm>

namespace
{
const QString Section = QStringLiteral("COMPORT");
const QString Key = QStringLiteral("NAME");
// Process-wide; a non-empty function replaces the system query in ComList.
std::function<QStringList()> PortLister;
} // namespace

TSettingsForm::TSettingsForm(QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::TSettingsForm>())
{
    ui->setupUi(this);
    move(660, 459);
    connect(ui->OKButton, &QPushButton::clicked, this, &TSettingsForm::OKButtonClick);
    connect(ui->CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // The OK button follows the text: enabled only when something other than spaces is entered.
    connect(ui->ComboBox1, &QComboBox::currentTextChanged, this, &TSettingsForm::UpdateOkButton);
    // Enter acts as OK wherever it is typed: in the list or in its text.
    ui->ComboBox1->installEventFilter(this);
    ui->ComboBox1->lineEdit()->installEventFilter(this);
}

TSettingsForm::~TSettingsForm() {}

void TSettingsForm::ComList(QStringList &items)
{
    items.clear();
    if (PortLister) {
        items = PortLister();
        return;
    }
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts())
        items.append(port.portName());
}

void TSettingsForm::SetPortLister(std::function<QStringList()> lister)
{
    PortLister = std::move(lister);
}

void TSettingsForm::SortPortNames(QStringList &items)
{
    // Stable sort: entries equal apart from case stay in their listed order.
    std::stable_sort(items.begin(), items.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
}

QString TSettingsForm::ComName()
{
    for (;;) {
        if (FUnsavedName)
            return *FUnsavedName;
        const TIniFile ini(SettingsFilePath());
        if (ini.ValueExists(Section, Key))
            return ini.ReadString(Section, Key, QString());
        // While the dialog is visible (FormShow calls this from showEvent), this only reads and
        // never reopens it; the other flags also end the loop with an empty name.
        if (isVisible() || FStopAsking || Unattended() || FQuit)
            return QString();
        // After OK the loop re-reads the stored or remembered name; after Cancel, declining to
        // quit shows the dialog once more.
        if (Dialogs().ExecModal(this) == QDialog::Accepted)
            continue;
        // Without a port the program can do nothing: closing the dialog offers to quit.
        if (Dialogs().Confirm(this,
                              QStringLiteral("No serial port is chosen, and the program "
                                             "cannot work without one.\nQuit Tervalonique?"))) {
            FQuit = true;
            return QString();
        }
    }
}

void TSettingsForm::OpenCom(TSLDriver *SLDDrv, QTimer *Timer)
{
    if (Timer)
        Timer->stop();
    ChangePort(
        [SLDDrv] {
            if (SLDDrv->Model().Connected)
                SLDDrv->Close();
        },
        [SLDDrv](const QString &name) { SLDDrv->Open(name); });
    // The timer restarts only if the driver actually connected.
    if (Timer && SLDDrv->Model().Connected)
        Timer->start();
}

void TSettingsForm::ChangePort(const std::function<void()> &closePort,
                               const std::function<void(const QString &name)> &openPort)
{
    closePort();
    Dialogs().ExecModal(this);
    // After Cancel this reopens the port stored before; if none is stored, ComName asks again.
    openPort(ComName());
}

void TSettingsForm::OKButtonClick()
{
    const QString name = ui->ComboBox1->currentText().trimmed();
    if (name.isEmpty())
        return; // an empty name would lose the port that works
    TIniFile ini(SettingsFilePath());
    // A successful write drops any name remembered from a failed one.
    if (ini.WriteString(Section, Key, name)) {
        FUnsavedName.reset();
    } else {
        // Keep the choice for this run: otherwise the dialog would come back for ever.
        FUnsavedName = name;
        Dialogs().Message(this, ini.LastError());
    }
    // The dialog closes as accepted either way, and ComName then finds the name in the file or in
    // FUnsavedName.
    accept();
}

void TSettingsForm::showEvent(QShowEvent *e)
{
    FormShow();
    QDialog::showEvent(e);
}

bool TSettingsForm::eventFilter(QObject *o, QEvent *e)
{
    if ((o == ui->ComboBox1 || o == ui->ComboBox1->lineEdit()) && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OKButtonClick();
            // Eaten here so the key goes no further than this filter.
            return true;
        }
    }
    return QDialog::eventFilter(o, e);
}

void TSettingsForm::FormShow()
{
    QStringList items;
    ComList(items);
    // The stored port is offered even when the system does not list it (a link such as the
    // simulator's or a udev name, an emulation name).
    const QString name = ComName();
    // Compared without case, so com3 stored and COM3 listed appear once.
    if (!name.isEmpty() && !items.contains(name, Qt::CaseInsensitive))
        items.append(name);
    SortPortNames(items);
    ui->ComboBox1->clear();
    ui->ComboBox1->addItems(items);
    // findText returns -1 when the name is missing; an empty name selects nothing.
    ui->ComboBox1->setCurrentIndex(
        name.isEmpty() ? -1 : ui->ComboBox1->findText(name, Qt::MatchFixedString));
    // No selection clears the edit text, so OK starts disabled.
    if (ui->ComboBox1->currentIndex() < 0)
        ui->ComboBox1->setEditText(QString());
    UpdateOkButton();
    ui->ComboBox1->setFocus();
}

void TSettingsForm::UpdateOkButton()
{
    ui->OKButton->setEnabled(!ui->ComboBox1->currentText().trimmed().isEmpty());
}
