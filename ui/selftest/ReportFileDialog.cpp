/*
 * Builds a report text file from the operator's comments and the program's log. The Create button
 * suggests "<serial>_<date>.<DefaultExt>" in ReportSaveDialog.InitialDir and asks for a path
 * through the Dialogs seam. It then reads the whole log, joins the comments, the separator line
 * and the log with CRLF line ends, and writes the result with ReplaceFile. InitialDir starts at
 * the log folder and afterwards follows the last saved report, for as long as the dialog object
 * lives.
 */
#include "ui/selftest/ReportFileDialog.h"
#include "ui_ReportFileDialog.h"

#include "core/FileLocations.h"
#include "device/Driver.h"
#include "device/RecordFile.h"
#include "ui/common/Dialogs.h"
#include "ui/common/WindowPlacement.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace
{

// Written on its own line between the comments and the log, even when either of them is empty.
const QByteArray Separator = "-------------------Tervalonique.log---------------------";
constexpr char LogFileName[] = "Tervalonique.log";

// Lines of a text as a list box holds them: a final line end adds no empty line.
QList<QByteArray> TextLines(const QByteArray &text)
{
    // Example: "a\r\nb\r\n" splits into "a\r", "b\r" and "". The trailing empty piece is dropped
    // and each "\r" chopped, leaving "a" and "b"; an empty text yields no lines at all.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    for (QByteArray &l : lines)
        if (l.endsWith('\r'))
            l.chop(1);
    return lines;
}

} // namespace

QString ReportFileName(const QString &serial, const QDate &date, const QString &suffix)
{
    // Path separators, wildcard and quote characters, whitespace and control characters each
    // become "_". The empty check runs after the replacement, so a serial made only of unsafe
    // characters, such as "//", gives "__" and not "selftest".
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|\\s\\x00-\\x1f]"));
    QString name = serial.trimmed();
    name.replace(unsafe, QStringLiteral("_"));
    if (name.isEmpty())
        name = QStringLiteral("selftest");
    return name + u'_' + date.toString(QStringLiteral("yyyy-MM-dd")) + u'.' + suffix;
}

TReportFileDialog::TReportFileDialog(const TDriver *drv, QWidget *parent)
    : QDialog(parent), FDrv(drv), ui(std::make_unique<Ui::TReportFileDialog>())
{
    ui->setupUi(this);
    connect(ui->CreateFileButton, &QPushButton::clicked, this,
            &TReportFileDialog::CreateFileButtonClick);
    connect(ui->CancelButton, &QPushButton::clicked, this, &TReportFileDialog::CancelButtonClick);
    FormCreate();
}

TReportFileDialog::~TReportFileDialog() {}

void TReportFileDialog::FormCreate()
{
    // Only fills an empty folder, so a later call keeps the folder of the last saved report.
    if (ReportSaveDialog.InitialDir.isEmpty())
        ReportSaveDialog.InitialDir = FileLocations().LogDir();
}

QString TReportFileDialog::LogFilePath()
{
    return FileLocations().LogDir() + QLatin1String(LogFileName);
}

QByteArray TReportFileDialog::ReportFileText(const QString &comments, const QByteArray &log)
{
    QByteArray out;
    for (const QByteArray &line : TextLines(comments.toLocal8Bit()))
        out += line + "\r\n";
    out += Separator + "\r\n";
    for (const QByteArray &line : TextLines(log))
        out += line + "\r\n";
    return out;
}

void TReportFileDialog::CreateFileButtonClick()
{
    // Without a driver the serial is empty, and the name starts with "selftest".
    const QString suggested =
        QDir(ReportSaveDialog.InitialDir)
            .filePath(ReportFileName(FDrv ? FDrv->Model().Serial : QString(), QDate::currentDate(),
                                     ReportSaveDialog.DefaultExt));
    const QString path =
        Dialogs().SaveFileName(this, QStringLiteral("Save report file"), suggested,
                               ReportSaveDialog.Filter, ReportSaveDialog.DefaultExt);
    // An empty path is the operator cancelling: nothing is read or written.
    if (path.isEmpty())
        return;

    // Everything is read before the chosen file is touched, so a missing log leaves no
    // half-written report behind.
    QFile log(LogFilePath());
    if (!log.open(QIODevice::ReadOnly)) {
        Dialogs().Message(this, QStringLiteral("Cannot read ") + log.fileName() +
                                    QStringLiteral(": ") + log.errorString());
        return;
    }
    const QByteArray logText = log.readAll();
    // Opening can succeed while the read still fails; such a partial log is never written out.
    if (log.error() != QFileDevice::NoError) {
        Dialogs().Message(this, QStringLiteral("Cannot read ") + log.fileName() +
                                    QStringLiteral(": ") + log.errorString());
        return;
    }

    const QByteArray text = ReportFileText(ui->CommentsEdit->toPlainText(), logText);
    // An empty reason means the file was written.
    if (const QString reason = ReplaceFile(path, text); !reason.isEmpty()) {
        Dialogs().Message(this,
                          QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + reason);
        return;
    }
    // The next report file is suggested where this one went.
    ReportSaveDialog.InitialDir = QFileInfo(path).absolutePath() + u'/';
    close();
}

void TReportFileDialog::CancelButtonClick()
{
    close();
}
