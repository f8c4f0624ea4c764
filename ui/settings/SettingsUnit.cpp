#include "SettingsUnit.h"

#include "AppGlobals.h"
#include "Dialogs.h"
#include "Usful.h"
#include "uSLDriverUnit.h"
#include "ui_SettingsUnit.h"

#include <QKeyEvent>
#include <QSerialPortInfo>
#include <QTimer>
#include <algorithm>

namespace
{
const QString Section = QStringLiteral("COMPORT");
const QString Key = QStringLiteral("NAME");
std::function<QStringList()> PortLister;
} // namespace

TSettingsForm::TSettingsForm(QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::TSettingsForm>())
{
    ui->setupUi(this);
    move(660, 459);
    connect(ui->OKButton, &QPushButton::clicked, this, &TSettingsForm::OKButtonClick);
    ui->ComboBox1->installEventFilter(this);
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
        if (isVisible() || AppClosing || Unattended())
            return QString();
        Dialogs().ExecModal(this);
    }
}

void TSettingsForm::OpenCom(TSLDriver *SLDDrv, QTimer *Timer)
{
    if (Timer)
        Timer->stop();
    if (SLDDrv->Connected)
        SLDDrv->Close();
    Dialogs().ExecModal(this);
    SLDDrv->Open(ComName());
    if (Timer && SLDDrv->Connected)
        Timer->start();
}

void TSettingsForm::OKButtonClick()
{
    const QString name = ui->ComboBox1->currentText();
    TIniFile ini(SettingsFilePath());
    if (ini.WriteString(Section, Key, name)) {
        FUnsavedName.reset();
    } else {
        // Keep the choice for this run: otherwise the dialog would come back for ever.
        FUnsavedName = name;
        Dialogs().Message(this, ini.LastError());
    }
    accept();
}

void TSettingsForm::showEvent(QShowEvent *e)
{
    FormShow();
    QDialog::showEvent(e);
}

bool TSettingsForm::eventFilter(QObject *o, QEvent *e)
{
    if (o == ui->ComboBox1 && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OKButtonClick();
            return true;
        }
    }
    return QDialog::eventFilter(o, e);
}

void TSettingsForm::FormShow()
{
    QStringList items;
    ComList(items);
    SortPortNames(items);
    ui->ComboBox1->clear();
    ui->ComboBox1->addItems(items);
    const QString name = ComName();
    ui->ComboBox1->setCurrentIndex(
        name.isEmpty() ? -1 : ui->ComboBox1->findText(name, Qt::MatchFixedString));
}
