/*
 * Implements the dialog seam with Qt's standard dialogs, each titled with the application name,
 * and lets a test install its own seam in place of the file-local default.
 */
#include "Dialogs.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

void TDialogSeam::Message(QWidget *parent, const QString &text)
{
    QMessageBox::information(parent, QCoreApplication::applicationName(), text);
}

bool TDialogSeam::Confirm(QWidget *parent, const QString &text)
{
    // Ok is the default button; any other answer, including closing the box, counts as no.
    return QMessageBox::question(parent, QCoreApplication::applicationName(), text,
                                 QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Ok) == QMessageBox::Ok;
}

std::optional<QString> TDialogSeam::InputBox(QWidget *parent, const QString &title,
                                             const QString &prompt, const QString &preset)
{
    bool ok = false;
    const QString text =
        QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, preset, &ok);
    // Cancelling gives nullopt rather than an empty string, which stays a valid answer.
    if (!ok)
        return std::nullopt;
    return text;
}

QString TDialogSeam::SaveFileName(QWidget *parent, const QString &caption, const QString &dir,
                                  const QString &filter, const QString &defaultSuffix)
{
    QFileDialog dlg(parent, caption, dir, filter);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setDefaultSuffix(defaultSuffix);
    // An empty string marks both a cancel and an accepted dialog with no selection.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return QString();
    return dlg.selectedFiles().constFirst();
}

int TDialogSeam::ExecModal(QDialog *dialog)
{
    return dialog->exec();
}

namespace
{
TDialogSeam DefaultSeam;
TDialogSeam *Current = nullptr;
} // namespace

TDialogSeam &Dialogs()
{
    // A null Current means no test seam is installed.
    return Current ? *Current : DefaultSeam;
}

void SetDialogSeam(TDialogSeam *seam)
{
    Current = seam;
}
