/*
 * Lets the operator pick the serial port and keeps the choice in the settings file as
 * COMPORT/NAME. StoredPortName is where every caller gets the name. It first uses a name held in
 * memory after a failed write, then the file. Only if neither has one does it show the dialog
 * modally, until a name is stored or the operator agrees to quit. ChangePort closes the port, runs
 * the dialog and then opens whatever StoredPortName returns, so Cancel reopens the port stored
 * before.
 */
#include "ui/settings/PortDialog.h"

#include "device/Driver.h"
#include "ui/common/Dialogs.h"
#include "ui/common/WindowPlacement.h"
#include "ui_PortDialog.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSerialPortInfo>
#include <QTimer>
#include <algorithm>

namespace
{
const QString Section = QStringLiteral("COMPORT");
const QString Key = QStringLiteral("NAME");
// Shared by all instances; while it is set, ListPorts returns its list and the system is not
// asked.
std::function<QStringList()> PortLister;
} // namespace

TPortDialog::TPortDialog(QWidget *parent) : QDialog(parent), ui(std::make_unique<Ui::TPortDialog>())
{
    ui->setupUi(this);
    move(660, 459);
    connect(ui->OKButton, &QPushButton::clicked, this, &TPortDialog::OKButtonClick);
    connect(ui->CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // Keeps OK disabled while the text is empty or only spaces, whether typed or picked from the
    // list.
    connect(ui->PortComboBox, &QComboBox::currentTextChanged, this, &TPortDialog::UpdateOkButton);
    // Enter acts as OK wherever it is typed: in the list or in its text.
    ui->PortComboBox->installEventFilter(this);
    ui->PortComboBox->lineEdit()->installEventFilter(this);
}

TPortDialog::~TPortDialog() {}

void TPortDialog::ListPorts(QStringList &items)
{
    items.clear();
    if (PortLister) {
        items = PortLister();
        return;
    }
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts())
        items.append(port.portName());
}

void TPortDialog::SetPortLister(std::function<QStringList()> lister)
{
    PortLister = std::move(lister);
}

void TPortDialog::SortPortNames(QStringList &items)
{
    // Stable, so names that differ only in case, such as com3 and COM3, keep the order they were
    // listed in.
    std::stable_sort(items.begin(), items.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
}

QString TPortDialog::StoredPortName()
{
    for (;;) {
        if (FUnsavedName)
            return *FUnsavedName;
        const TIniFile ini(SettingsFilePath());
        if (ini.ValueExists(Section, Key))
            return ini.ReadString(Section, Key, QString());
        // FormShow calls this while the dialog is shown, and the isVisible check stops it from
        // opening the dialog from inside itself; the other flags return empty without asking.
        if (isVisible() || FStopAsking || Unattended() || FQuit)
            return QString();
        // Accepted means OK stored the name or kept it in memory, so the loop reads it back; a
        // rejection not confirmed as quitting shows the dialog again.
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

void TPortDialog::ChoosePort(TDriver *drv, QTimer *Timer)
{
    if (Timer)
        Timer->stop();
    ChangePort(
        [drv] {
            if (drv->Model().Connected)
                drv->Close();
        },
        [drv](const QString &name) { drv->Open(name); });
    // If the open failed, the timer stays stopped.
    if (Timer && drv->Model().Connected)
        Timer->start();
}

void TPortDialog::ChangePort(const std::function<void()> &closePort,
                             const std::function<void(const QString &name)> &openPort)
{
    closePort();
    Dialogs().ExecModal(this);
    // The dialog is hidden by now, so when nothing is stored this asks again.
    openPort(StoredPortName());
}

void TPortDialog::OKButtonClick()
{
    const QString name = ui->PortComboBox->currentText().trimmed();
    if (name.isEmpty())
        return; // an empty name would lose the port that works
    TIniFile ini(SettingsFilePath());
    // After a successful write the file's value counts again, not a name held from an earlier
    // failure.
    if (ini.WriteString(Section, Key, name)) {
        FUnsavedName.reset();
    } else {
        // Keep the choice for this run: otherwise the dialog would come back for ever.
        FUnsavedName = name;
        Dialogs().Message(this, ini.LastError());
    }
    // Accepted even after a failed write, since the name is then held in FUnsavedName.
    accept();
}

void TPortDialog::showEvent(QShowEvent *e)
{
    FormShow();
    QDialog::showEvent(e);
}

bool TPortDialog::eventFilter(QObject *o, QEvent *e)
{
    if ((o == ui->PortComboBox || o == ui->PortComboBox->lineEdit()) &&
        e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OKButtonClick();
            // Returning true consumes the key, so it goes no further than this filter.
            return true;
        }
    }
    return QDialog::eventFilter(o, e);
}

void TPortDialog::FormShow()
{
    QStringList items;
    ListPorts(items);
    // The stored port is offered even when the system does not list it (a link such as the
    // simulator's or a udev name, an emulation name).
    const QString name = StoredPortName();
    // The check ignores case, so a stored com3 adds no second entry beside a listed COM3.
    if (!name.isEmpty() && !items.contains(name, Qt::CaseInsensitive))
        items.append(name);
    SortPortNames(items);
    ui->PortComboBox->clear();
    ui->PortComboBox->addItems(items);
    ui->PortComboBox->setCurrentIndex(
        name.isEmpty() ? -1 : ui->PortComboBox->findText(name, Qt::MatchFixedString));
    // Without a match the edit text is cleared, and OK stays disabled until a name is typed or
    // picked.
    if (ui->PortComboBox->currentIndex() < 0)
        ui->PortComboBox->setEditText(QString());
    UpdateOkButton();
    ui->PortComboBox->setFocus();
}

void TPortDialog::UpdateOkButton()
{
    ui->OKButton->setEnabled(!ui->PortComboBox->currentText().trimmed().isEmpty());
}
