/*
 * Stands in for the dialog seam in tests: each question a window asks is answered at once from
 * fields the test set, and the call is counted or recorded. Construction installs the double and
 * Reset installs it again after clearing everything. The destructor uninstalls it only while it is
 * still the installed seam. Message can also run a nested event loop for a set time, counting the
 * lines a watched wire sent meanwhile.
 */
#include "tests/support/SeamDouble.h"

#include "tests/support/Wire.h"

#include <QDialog>
#include <QEventLoop>
#include <QTimer>

TSeamDouble::TSeamDouble()
{
    SetDialogSeam(this);
}

TSeamDouble::~TSeamDouble()
{
    // A test may have installed another seam meanwhile: that one stays.
    if (InstalledDialogSeam() == this)
        SetDialogSeam(nullptr);
}

void TSeamDouble::Reset()
{
    Messages.clear();
    Warnings.clear();
    NestedLoopMs = 0;
    DuringLoop = nullptr;
    Wire = nullptr;
    SentDuringLoop = 0;
    Confirms = 0;
    ConfirmAnswer = false;
    Inputs = 0;
    InputAnswer.reset();
    SaveDialogs = 0;
    SaveAnswer.clear();
    SaveWith = nullptr;
    Dir.clear();
    Filter.clear();
    Suffix.clear();
    Execs = 0;
    Modals.clear();
    ShowModals = false;
    RealModals = false;
    Answer = nullptr;
    // Installed again, as the constructor does, in case another seam took its place meanwhile.
    SetDialogSeam(this);
}

void TSeamDouble::Message(QWidget *, const QString &text)
{
    Messages << text;
    if (NestedLoopMs <= 0)
        return;
    const qsizetype before = Wire ? Wire->Sent().size() : 0;
    QEventLoop loop;
    QTimer::singleShot(NestedLoopMs, &loop, &QEventLoop::quit);
    if (DuringLoop)
        QTimer::singleShot(NestedLoopMs / 3, DuringLoop);
    loop.exec();
    // Only lines sent while this loop ran are added, and the count builds up over several
    // messages.
    SentDuringLoop += int((Wire ? Wire->Sent().size() : 0) - before);
}

void TSeamDouble::Warning(QWidget *parent, const QString &text)
{
    Warnings << text;
    Message(parent, text);
}

bool TSeamDouble::Confirm(QWidget *, const QString &)
{
    ++Confirms;
    return ConfirmAnswer;
}

std::optional<QString> TSeamDouble::InputBox(QWidget *, const QString &, const QString &,
                                             const QString &)
{
    ++Inputs;
    return InputAnswer;
}

QString TSeamDouble::SaveFileName(QWidget *, const QString &, const QString &dir,
                                  const QString &filter, const QString &defaultSuffix)
{
    ++SaveDialogs;
    Dir = dir;
    Filter = filter;
    Suffix = defaultSuffix;
    return SaveWith ? SaveWith() : SaveAnswer;
}

int TSeamDouble::ExecModal(QDialog *dialog)
{
    ++Execs;
    Modals << dialog;
    if (RealModals)
        return dialog->exec();
    // A dialog nobody answers returns Rejected.
    dialog->setResult(QDialog::Rejected);
    if (ShowModals)
        dialog->show();
    if (Answer)
        Answer(dialog, Execs);
    if (ShowModals && dialog->isVisible())
        dialog->reject();
    return dialog->result();
}
