#include "ui/selftest/SelfTestWindow.h"
#include "ui_SelfTestWindow.h"

#include "core/FileLocations.h"
#include "core/RtfWriter.h"
#include "core/instrument/SelfTestRun.h"
#include "device/Driver.h"
#include "ui/common/Dialogs.h"
#include "ui/selftest/ReportFileDialog.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <cmath>

TSelfTestWindow::TSelfTestWindow(TSelfTestRun &run, QWidget *parent)
    : QDialog(parent), FRun(run), ui(std::make_unique<Ui::TSelfTestWindow>())
{
    ui->setupUi(this);
    ClearReport();
    FitToReport();
    connect(&FRun, &TSelfTestRun::LineAppended, this, &TSelfTestWindow::ShowAppended);
    connect(&FRun, &TSelfTestRun::LineChanged, this, &TSelfTestWindow::ShowChanged);
    connect(&FRun, &TSelfTestRun::Ended, this, &TSelfTestWindow::RunEnded);
}

// A run still going is the run object's: it ends as a stopped one does when that goes.
TSelfTestWindow::~TSelfTestWindow() = default;

void TSelfTestWindow::ClearReport()
{
    QTextEdit *view = ui->ReportView;
    view->clear();
    QFont font(QString::fromLatin1(Rtf::ReportFontName));
    font.setPointSize(Rtf::ReportFontPoints);
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    // The widget's font feeds the document's default font, so both carry the report font.
    view->setFont(font);
    QTextDocument *doc = view->document();
    doc->setDefaultFont(font);
    QTextOption option = doc->defaultTextOption();
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(double(Rtf::ReportTabTwips) / Rtf::TwipsPerInch *
                              view->logicalDpiX());
    doc->setDefaultTextOption(option);
    // The cleared document's one empty block is the report's empty first line.
}

QStringList TSelfTestWindow::ReportLines() const
{
    QStringList lines;
    for (QTextBlock b = ui->ReportView->document()->begin(); b.isValid(); b = b.next())
        lines << b.text();
    return lines;
}

void TSelfTestWindow::ShowAppended(const QString &line)
{
    // Follow the growing report downwards, unless the operator has scrolled up to read.
    QScrollBar *bar = ui->ReportView->verticalScrollBar();
    const bool follow = bar->value() >= bar->maximum();
    QTextCursor c(ui->ReportView->document());
    c.movePosition(QTextCursor::End);
    c.insertBlock();
    c.insertText(line);
    if (follow)
        bar->setValue(bar->maximum());
}

void TSelfTestWindow::ShowChanged(int index, const QString &line)
{
    // Line 0 of the procedure is the view's second block, after the empty first line.
    const QTextBlock b = ui->ReportView->document()->findBlockByNumber(index + 1);
    if (!b.isValid())
        return;
    QTextCursor c(b);
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    c.insertText(line);
}

void TSelfTestWindow::StartTest(QObject *)
{
    if (FRunning || !FRun.Start())
        return;
    FRunning = true;
    StopIt = false;
    ClearReport();
    ShowOutcome();
}

void TSelfTestWindow::RunEnded()
{
    if (!FRunning) // a run started without this window
        return;
    if (!FRun.Error().isEmpty()) {
        // Neither window may be left unusable: report and hand control back to the opener.
        Dialogs().Message(this, QStringLiteral("Self test stopped: ") + FRun.Error());
    } else {
        ShowOutcome();
        // A run the operator or the system stopped offers no saving; one cut short by the
        // instrument does, its report is the record of what happened.
        if (!FRun.StopRequested())
            SaveReport();
    }
    StopIt = true;
    FRunning = false;
    emit Finished();
}

const TSelfTestOutcome &TSelfTestWindow::Outcome() const
{
    return FRun.Outcome();
}

bool TSelfTestWindow::StopRequested() const
{
    return FRun.StopRequested();
}

QString TSelfTestWindow::OutcomeText() const
{
    const TSelfTestOutcome &outcome = Outcome();
    if (!outcome.Stopped)
        return {};
    QString text = outcome.LostAt.isEmpty()
                       ? QStringLiteral("Self test interrupted. ")
                       : QStringLiteral("The instrument stopped answering at \"") + outcome.LostAt +
                             QStringLiteral("\". ");
    text += outcome.Summary;
    for (const QString &line : outcome.NotRestored)
        text += u' ' + line;
    return text;
}

void TSelfTestWindow::ShowOutcome()
{
    QLabel *label = ui->OutcomeLabel;
    label->setText(OutcomeText());
    // What could not be put back needs the operator: it stands out.
    const TSelfTestOutcome &outcome = Outcome();
    label->setStyleSheet(outcome.NotRestored.isEmpty() ? QString()
                                                       : QStringLiteral("color: #b00000;"));
    label->setVisible(outcome.Stopped);
}

void TSelfTestWindow::RequestStop()
{
    FRun.RequestStop();
}

void TSelfTestWindow::SaveReport()
{
    const QString path =
        Dialogs().SaveFileName(this, QStringLiteral("Save report"), SuggestedReportPath(),
                               ReportSaveDialog.Filter, ReportSaveDialog.DefaultExt);
    if (path.isEmpty())
        return;
    QString error;
    // The same document the command line saves; the view shows exactly these lines.
    if (!Rtf::SaveReport(path, FRun.Lines(), &error))
        Dialogs().Message(this, error);
    else
        FLastReportFolder = QFileInfo(path).absolutePath();
}

void TSelfTestWindow::FormCloseQuery(QObject *, bool &CanClose)
{
    if (!StopIt) {
        CanClose = false;
        Dialogs().Message(this, QStringLiteral("Selftest is in progress"));
    }
}

void TSelfTestWindow::reject()
{
    bool CanClose = true;
    FormCloseQuery(this, CanClose);
    if (CanClose)
        QDialog::reject();
}

void TSelfTestWindow::FitToReport()
{
    // Four module columns, each a tab stop wide (every cell ends with its tab), a character
    // for the caret, the document's margins, the view's frame and its vertical scroll bar.
    QTextEdit *view = ui->ReportView;
    const QTextDocument *doc = view->document();
    const QFontMetricsF metrics(doc->defaultFont(), view);
    const double columns = 4 * doc->defaultTextOption().tabStopDistance();
    const int needed =
        int(std::ceil(columns + 2 * doc->documentMargin() + metrics.horizontalAdvance(u'x'))) +
        2 * view->frameWidth() + view->verticalScrollBar()->sizeHint().width();
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const int available = screen ? screen->availableGeometry().width() : needed;
    resize(std::min(std::max(width(), needed), available), height());
}

QString TSelfTestWindow::SuggestedReportPath() const
{
    const QString folder =
        FLastReportFolder.isEmpty() ? FileLocations().LogDir() : FLastReportFolder;
    return QDir(folder).filePath(
        ReportFileName(FRun.Driver() ? FRun.Driver()->Model().Serial : QString(),
                       QDate::currentDate(), ReportSaveDialog.DefaultExt));
}
