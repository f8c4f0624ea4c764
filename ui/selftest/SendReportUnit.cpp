/*
 * Writes a report text file: the lines typed into Memo1, a separator line, then the log file, each
 * line ended with CRLF. CreateFileButtonClick proposes "<serial>_<date>.<DefaultExt>" in
 * SaveTextFileDialog1.InitialDir and gets a path from the Dialogs seam. It reads the whole log
 * before anything is written, builds the text with ReportFileText and stores it with ReplaceFile.
 * InitialDir begins at the log folder and then moves to the folder of each saved report.
 */
#include "ui/selftest/SendReportUnit.h"
#include "ui_SendReportUnit.h"

#include "core/FileLocations.h"
#include "device/RecordFile.h"
#include "device/uSLDriverUnit.h"
#include "ui/common/Dialogs.h"
#include "ui/common/Usful.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace
{

// Always written exactly once, so the log part can be found even when no comments were typed.
const QByteArray Separator = "-------------------Tervalonique.log---------------------";
constexpr char LogFileName[] = "Tervalonique.log";

// Lines of a text as a list box holds them: a final line end adds no empty line.
QList<QByteArray> TextLines(const QByteArray &text)
{
    // Lines may end in "\n" or "\r\n": "x\r\ny" gives "x" and "y". A trailing line end would leave
    // an empty last piece, which is removed, so "" gives no lines and "x\n" gives only "x".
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
    // Each match is replaced by one "_": " S/N 7 " trims to "S/N 7" and becomes "S_N_7". A serial
    // that is empty after trimming falls back to "selftest"; one made only of unsafe characters
    // stays as underscores.
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|\\s\\x00-\\x1f]"));
    QString name = serial.trimmed();
    name.replace(unsafe, QStringLiteral("_"));
    if (name.isEmpty())
        name = QStringLiteral("selftest");
    return name + u'_' + date.toString(QStringLiteral("yyyy-MM-dd")) + u'.' + suffix;
}

TSendReportForm::TSendReportForm(const TSLDriver *drv, QWidget *parent)
    : QDialog(parent), FDrv(drv), ui(std::make_unique<Ui::TSendReportForm>())
{
    ui->setupUi(this);
    connect(ui->CreateFileButton, &QPushButton::clicked, this,
            &TSendReportForm::CreateFileButtonClick);
    connect(ui->CancelButton, &QPushButton::clicked, this, &TSendReportForm::CancelButtonClick);
    FormCreate();
}

TSendReportForm::~TSendReportForm() {}

void TSendReportForm::FormCreate()
{
    // Leaves a folder that is already set untouched.
    if (SaveTextFileDialog1.InitialDir.isEmpty())
        SaveTextFileDialog1.InitialDir = FileLocations().LogDir();
}

QString TSendReportForm::LogFilePath()
{
    return FileLocations().LogDir() + QLatin1String(LogFileName);
}

QByteArray TSendReportForm::ReportFileText(const QString &comments, const QByteArray &log)
{
    QByteArray out;
    for (const QByteArray &line : TextLines(comments.toLocal8Bit()))
        out += line + "\r\n";
    out += Separator + "\r\n";
    for (const QByteArray &line : TextLines(log))
        out += line + "\r\n";
    return out;
}

void TSendReportForm::CreateFileButtonClick()
{
    // With no driver the serial passed is empty, which ReportFileName turns into "selftest".
    const QString suggested =
        QDir(SaveTextFileDialog1.InitialDir)
            .filePath(ReportFileName(FDrv ? FDrv->Model().Serial : QString(), QDate::currentDate(),
                                     SaveTextFileDialog1.DefaultExt));
    const QString path =
        Dialogs().SaveFileName(this, QStringLiteral("Save report file"), suggested,
                               SaveTextFileDialog1.Filter, SaveTextFileDialog1.DefaultExt);
    // Cancelling the save dialog returns an empty path and ends here, with no file touched.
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
    // A failed read after a good open is caught here, so an incomplete log never reaches the
    // report.
    if (log.error() != QFileDevice::NoError) {
        Dialogs().Message(this, QStringLiteral("Cannot read ") + log.fileName() +
                                    QStringLiteral(": ") + log.errorString());
        return;
    }

    const QByteArray text = ReportFileText(ui->Memo1->toPlainText(), logText);
    // ReplaceFile reports success as an empty string and failure as a reason, which is shown to
    // the operator.
    if (const QString reason = ReplaceFile(path, text); !reason.isEmpty()) {
        Dialogs().Message(this,
                          QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + reason);
        return;
    }
    // The next report file is suggested where this one went.
    SaveTextFileDialog1.InitialDir = QFileInfo(path).absolutePath() + u'/';
    close();
}

void TSendReportForm::CancelButtonClick()
{
    close();
}
