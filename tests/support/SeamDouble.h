#pragma once
// The one dialog-seam double: installed for its lifetime, it answers every question the windows
// ask without blocking, as the test set it up, and records what was asked.

#include "ui/common/Dialogs.h"

#include <QList>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QDialog;
class TWire;

class TSeamDouble : public TDialogSeam
{
public:
    TSeamDouble();
    ~TSeamDouble() override; // uninstalls itself unless another seam was installed since
    TSeamDouble(const TSeamDouble &) = delete;
    TSeamDouble &operator=(const TSeamDouble &) = delete;
    // Forgets what was asked and every answer set: as newly made (and installed again).
    void Reset();

    // Messages are recorded. With NestedLoopMs, each acts out a real message box's own event loop
    // for that long (timers keep ticking in it); DuringLoop runs a third of the way in, and the
    // lines Wire saw sent meanwhile are counted in SentDuringLoop.
    void Message(QWidget *parent, const QString &text) override;
    QStringList Messages;
    int NestedLoopMs = 0;
    std::function<void()> DuringLoop;
    const TWire *Wire = nullptr;
    int SentDuringLoop = 0;
    // Warnings are messages too (in Messages, in order), and are also listed here.
    void Warning(QWidget *parent, const QString &text) override;
    QStringList Warnings;

    bool Confirm(QWidget *parent, const QString &text) override;
    int Confirms = 0;
    bool ConfirmAnswer = false;

    std::optional<QString> InputBox(QWidget *parent, const QString &title, const QString &prompt,
                                    const QString &preset) override;
    int Inputs = 0;
    std::optional<QString> InputAnswer; // nullopt: cancelled

    QString SaveFileName(QWidget *parent, const QString &caption, const QString &dir,
                         const QString &filter, const QString &defaultSuffix) override;
    int SaveDialogs = 0;
    QString SaveAnswer;                // the file picked; empty cancels
    std::function<QString()> SaveWith; // set: answers instead of SaveAnswer
    QString Dir, Filter, Suffix;       // what the last save dialog was given

    // A modal window: its result starts as Rejected; with ShowModals it is shown while Answer
    // runs and rejected if still visible afterwards. Answer gets the window and the call's number.
    // With RealModals the window runs its own modal loop instead, as for the operator.
    int ExecModal(QDialog *dialog) override;
    int Execs = 0;
    QList<QDialog *> Modals;
    bool ShowModals = false;
    bool RealModals = false;
    std::function<void(QDialog *dialog, int call)> Answer;
};

// The control of that name and type in w; the test ends when there is none.
template <typename T> T *Child(QWidget *w, const QString &name)
{
    T *c = w->findChild<T *>(name);
    if (!c)
        qFatal("no control %s", qPrintable(name));
    return c;
}
