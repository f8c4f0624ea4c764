#include "SendReportUnit.h"
#include "ui_SendReportUnit.h"

#include "Dialogs.h"
#include "FileLocations.h"
#include "RecordFile.h"
#include "Usful.h"

#include <QFile>

namespace
{

const QByteArray Separator = "-------------------Tervalonique.log---------------------";
constexpr char LogFileName[] = "Tervalonique.log";

// Lines of a text as a list box holds them: a final line end adds no empty line.
QList<QByteArray> TextLines(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    for (QByteArray &l : lines)
        if (l.endsWith('\r'))
            l.chop(1);
    return lines;
}

} // namespace

TSendReportForm::TSendReportForm(QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::TSendReportForm>())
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
    const QString path = Dialogs().SaveFileName(
        this, QStringLiteral("Save report file"), SaveTextFileDialog1.InitialDir,
        SaveTextFileDialog1.Filter, SaveTextFileDialog1.DefaultExt);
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
    if (log.error() != QFileDevice::NoError) {
        Dialogs().Message(this, QStringLiteral("Cannot read ") + log.fileName() +
                                    QStringLiteral(": ") + log.errorString());
        return;
    }

    const QByteArray text = ReportFileText(ui->Memo1->toPlainText(), logText);
    if (const QString reason = ReplaceFile(path, text); !reason.isEmpty()) {
        Dialogs().Message(this,
                          QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + reason);
        return;
    }
    close();
}

void TSendReportForm::CancelButtonClick()
{
    close();
}
