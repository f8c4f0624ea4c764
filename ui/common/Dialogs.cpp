#include "Dialogs.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <cstdio>

void TDialogSeam::Message(QWidget *parent, const QString &text)
{
    QMessageBox::information(parent, QCoreApplication::applicationName(), text);
}

void TDialogSeam::Warning(QWidget *parent, const QString &text)
{
    QMessageBox::warning(parent, QCoreApplication::applicationName(), text);
}

bool TDialogSeam::Confirm(QWidget *parent, const QString &text)
{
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

class TUnattendedSeam : public TDialogSeam
{
public:
    void Message(QWidget *, const QString &text) override
    {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
    void Warning(QWidget *parent, const QString &text) override { Message(parent, text); }
    bool Confirm(QWidget *, const QString &) override { return false; }
    std::optional<QString> InputBox(QWidget *, const QString &, const QString &,
                                    const QString &) override
    {
        return std::nullopt;
    }
    QString SaveFileName(QWidget *, const QString &, const QString &, const QString &,
                         const QString &) override
    {
        return {};
    }
    int ExecModal(QDialog *) override { return QDialog::Rejected; }
};

TDialogSeam DefaultSeam;
TUnattendedSeam UnattendedSeam;
TDialogSeam *Current = nullptr;
bool IsUnattended = false;

} // namespace

TDialogSeam &Dialogs()
{
    if (IsUnattended)
        return UnattendedSeam;
    return Current ? *Current : DefaultSeam;
}

void SetUnattended(bool on)
{
    IsUnattended = on;
}

bool Unattended()
{
    return IsUnattended;
}

void SetDialogSeam(TDialogSeam *seam)
{
    Current = seam;
}

TDialogSeam *InstalledDialogSeam()
{
    return Current;
}
