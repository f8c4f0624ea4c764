#pragma once
// The port dialog: lists the serial ports present and the stored one, takes any name or path
// typed, stores the choice as [COMPORT] NAME and reopens the driver on it.

#include <QDialog>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class TDriver;
namespace Ui
{
class TPortDialog;
}

class TPortDialog : public QDialog
{
    Q_OBJECT
public:
    explicit TPortDialog(QWidget *parent = nullptr);
    ~TPortDialog() override;

    // Clears items and fills them with the names of the serial ports present.
    static void ListPorts(QStringList &items);
    // Replaces the system's port list for ListPorts (tests); an empty function restores it.
    static void SetPortLister(std::function<QStringList()> lister);
    // The list's order: as text, without regard to letter case (COM1, COM10, COM2).
    static void SortPortNames(QStringList &items);
    // The stored port name; when none is stored and the dialog is hidden, shows it first, again
    // until a name has been stored, unless the operator chooses to quit instead (QuitChosen).
    QString StoredPortName();
    // True once the operator, asked for a first port, chose to quit: StoredPortName returned empty.
    bool QuitChosen() const { return FQuit; }
    // Lets the operator choose a port and reopens the driver on it. Timer may be null; it is
    // stopped meanwhile and restarted only if the driver is connected afterwards.
    void ChoosePort(TDriver *drv, QTimer *Timer);
    // The same, with the port closed and opened by whoever works with the driver.
    void ChangePort(const std::function<void()> &closePort,
                    const std::function<void(const QString &name)> &openPort);

    void OKButtonClick();
    // The program is closing: StoredPortName asks the operator no more, since every dialog returns
    // at once while the program quits.
    void StopAsking() { FStopAsking = true; }

protected:
    void showEvent(QShowEvent *e) override;
    bool eventFilter(QObject *o, QEvent *e) override;

private:
    void FormShow();
    // OK only with a name to store.
    void UpdateOkButton();
    std::unique_ptr<Ui::TPortDialog> ui;
    bool FQuit = false;
    bool FStopAsking = false;
    // The name chosen with OK when the settings file could not keep it; used for this run.
    std::optional<QString> FUnsavedName;
};
