#pragma once
// The one seam through which windows ask the operator: messages, confirmations, the input box,
// file dialogs and modal windows. Tests install their own seam and answer without blocking.

#include <QString>
#include <optional>

class QDialog;
class QStyle;
class QWidget;

class TDialogSeam
{
public:
    virtual ~TDialogSeam() = default;
    virtual void Message(QWidget *parent, const QString &text);
    // A message that tells of a failure: shown with the warning icon.
    virtual void Warning(QWidget *parent, const QString &text);
    // OK / Cancel question; true for OK.
    virtual bool Confirm(QWidget *parent, const QString &text);
    // Input box; nullopt when cancelled.
    virtual std::optional<QString> InputBox(QWidget *parent, const QString &title,
                                            const QString &prompt, const QString &preset);
    // Save-file dialog; empty when cancelled.
    virtual QString SaveFileName(QWidget *parent, const QString &caption, const QString &dir,
                                 const QString &filter, const QString &defaultSuffix);
    // Shows a window modally and returns its result (QDialog::Accepted or Rejected).
    virtual int ExecModal(QDialog *dialog);
};

// What a title bar needs beside its title: the window icon and its buttons. Message boxes are
// made at least as wide as their title and this.
int TitleBarExtraWidth(const QStyle *style);

// The seam in force; a default one that shows real dialogs unless a test set another.
TDialogSeam &Dialogs();
// Installs a seam (not owned); nullptr puts the default back.
void SetDialogSeam(TDialogSeam *seam);
// The seam installed, nullptr while the default is in force.
TDialogSeam *InstalledDialogSeam();
// While the program ends at the system's request nobody may be there to answer: Dialogs() then
// writes messages to the standard error output, takes the cancel answer of every question and
// shows no window, whatever seam is installed.
void SetUnattended(bool on);
bool Unattended();
