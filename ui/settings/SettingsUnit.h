#pragma once
// The port dialog: lists the serial ports present, stores the chosen one as [COMPORT] NAME and
// reopens the driver on it.

#include <QDialog>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class TSLDriver;
namespace Ui
{
class TSettingsForm;
}

class TSettingsForm : public QDialog
{
    Q_OBJECT
public:
    explicit TSettingsForm(QWidget *parent = nullptr);
    ~TSettingsForm() override;

    // Clears items and fills them with the names of the serial ports present.
    static void ComList(QStringList &items);
    // Replaces the system's port list for ComList (tests); an empty function restores it.
    static void SetPortLister(std::function<QStringList()> lister);
    // The list's order: as text, without regard to letter case (COM1, COM10, COM2).
    static void SortPortNames(QStringList &items);
    // The stored port name; when none is stored and the dialog is hidden, shows it first (again
    // and again until a name has been stored).
    QString ComName();
    // Lets the operator choose a port and reopens the driver on it. Timer may be null; it is
    // stopped meanwhile and restarted only if the driver is connected afterwards.
    void OpenCom(TSLDriver *SLDDrv, QTimer *Timer);

    void OKButtonClick();

protected:
    void showEvent(QShowEvent *e) override;
    bool eventFilter(QObject *o, QEvent *e) override;

private:
    void FormShow();
    std::unique_ptr<Ui::TSettingsForm> ui;
    // The name chosen with OK when the settings file could not keep it; used for this run.
    std::optional<QString> FUnsavedName;
};
