/*
 * Implements the dialog seam with real Qt dialogs, and adds a file-local unattended seam that
 * answers without showing anything. Dialogs() picks the seam in force: the unattended one whenever
 * the flag is set, otherwise the installed seam, otherwise the default. Message and Confirm build
 * their message boxes by hand so that FitTitle can widen them to their title before exec.
 */
#include "ui/common/Dialogs.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QSpacerItem>
#include <QStyle>
#include <cstdio>

namespace
{

// A message box is as wide as its text and buttons: for a short text ("Saved") narrower than its
// title, which the title bar then cuts. A spacer as wide as the title, in the title bar's bold
// font, with room for its icon and buttons, keeps the title whole.
void FitTitle(QMessageBox &box)
{
    // Without a grid layout there is no row to add the spacer to, so the box keeps its natural
    // width.
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    if (!grid)
        return;
    QFont bold = box.font();
    bold.setBold(true);
    // Example: a title 200 px wide in bold with a title bar height of 30 px gives a spacer of 200
    // + 4 × 30 = 320 px.
    const int width =
        QFontMetrics(bold).horizontalAdvance(box.windowTitle()) + TitleBarExtraWidth(box.style());
    // The spacer goes in a new row spanning every column, below the text and buttons. It has zero
    // height, so it widens the box without adding visible space.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace

int TitleBarExtraWidth(const QStyle *style)
{
    // The window icon and three buttons, each about as wide as the bar is high.
    return 4 * style->pixelMetric(QStyle::PM_TitleBarHeight);
}

void TDialogSeam::Message(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Information, QCoreApplication::applicationName(), text,
                    QMessageBox::Ok, parent);
    FitTitle(box);
    box.exec();
}

void TDialogSeam::Warning(QWidget *parent, const QString &text)
{
    QMessageBox::warning(parent, QCoreApplication::applicationName(), text);
}

bool TDialogSeam::Confirm(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(), text,
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Ok);
    FitTitle(box);
    // Only the OK button returns true; Cancel, or closing the box, counts as no.
    return box.exec() == QMessageBox::Ok;
}

std::optional<QString> TDialogSeam::InputBox(QWidget *parent, const QString &title,
                                             const QString &prompt, const QString &preset)
{
    bool ok = false;
    const QString text =
        QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, preset, &ok);
    // Cancel gives nullopt, while OK on an empty field gives an empty string, so callers can tell
    // the two apart.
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
    // Cancel, and an accepted dialog with no file, both yield an empty string.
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

// Stands in while nobody can answer: messages go to stderr, every question takes its negative
// answer, and no window opens.
class TUnattendedSeam : public TDialogSeam
{
public:
    void Message(QWidget *, const QString &text) override
    {
        // The text is converted to the local 8-bit encoding for the console.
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
    // Rejected, as if the operator had closed the window, though it is never shown.
    int ExecModal(QDialog *) override { return QDialog::Rejected; }
};

TDialogSeam DefaultSeam;
TUnattendedSeam UnattendedSeam;
TDialogSeam *Current = nullptr;
bool IsUnattended = false;

} // namespace

// The unattended flag wins over any installed seam; a null Current means the default.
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

// The seam is not owned: the caller keeps it alive while it is installed and passes nullptr before
// destroying it.
void SetDialogSeam(TDialogSeam *seam)
{
    Current = seam;
}

TDialogSeam *InstalledDialogSeam()
{
    return Current;
}
