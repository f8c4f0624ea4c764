#include "ui/selftest/SelfTestWindow.h"
#include "ui_SelfTestWindow.h"

#include "core/FileLocations.h"
#include "core/RtfWriter.h"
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
#include <exception>

TSelfTestWindow::TSelfTestWindow(TDriver *drv, QWidget *parent)
    : QDialog(parent), FDrv(drv), ui(std::make_unique<Ui::TSelfTestWindow>())
{
    ui->setupUi(this);
    ClearReport();
    FitToReport();
}

TSelfTestWindow::~TSelfTestWindow()
{
    // A run still going ends as a stopped one does, the instrument handed back.
    FStopRequested = true;
    if (FRun.joinable())
        FRun.join();
}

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

void TSelfTestWindow::LineAppended(const QString &line)
{
    // Told on the run's thread: shown on the window's.
    QMetaObject::invokeMethod(
        this, [this, line] { ShowAppended(line); }, Qt::QueuedConnection);
}

void TSelfTestWindow::LineChanged(int index, const QString &line)
{
    QMetaObject::invokeMethod(
        this, [this, index, line] { ShowChanged(index, line); }, Qt::QueuedConnection);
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
    if (FRunning)
        return;
    // The run holds the line from its first exchange until its report is saved: no tick of
    // another window starts an exchange in between, not even during the waits.
    FLease = FDrv ? FDrv->TryLease() : TLineLease();
    if (FDrv && !FLease)
        return;
    FRunning = true;
    FStopRequested = false;
    StopIt = false;
    ClearReport();
    FProcedureLines.clear();
    FOutcome = {};
    FError.clear();
    ShowOutcome();
    if (!FDrv) {
        RunEnded();
        return;
    }
    // The procedure talks to the instrument on a thread of its own, so the window stays
    // responsive through the waits; its lines come here as they are written.
    FRun = std::thread([this] {
        try {
            TSelfTestProcedure procedure(*FDrv, *this, Timing);
            procedure.StopRequested = [this] { return FStopRequested.load(); };
            procedure.Run();
            FProcedureLines = procedure.Lines();
            FOutcome = procedure.Outcome();
        } catch (const std::exception &e) {
            FError = QString::fromLocal8Bit(e.what());
        }
        QMetaObject::invokeMethod(this, &TSelfTestWindow::RunEnded, Qt::QueuedConnection);
    });
}

void TSelfTestWindow::RunEnded()
{
    // What the run wrote is this thread's once it has been joined.
    if (FRun.joinable())
        FRun.join();
    if (!FError.isEmpty()) {
        // Neither window may be left unusable: report and hand control back to the opener.
        Dialogs().Message(this, QStringLiteral("Self test stopped: ") + FError);
    } else {
        ShowOutcome();
        // A run the operator or the system stopped offers no saving; one cut short by the
        // instrument does, its report is the record of what happened.
        if (!FStopRequested)
            SaveReport();
    }
    FLease.Release();
    StopIt = true;
    FRunning = false;
    emit Finished();
}

QString TSelfTestWindow::OutcomeText() const
{
    if (!FOutcome.Stopped)
        return {};
    QString text = FOutcome.LostAt.isEmpty()
                       ? QStringLiteral("Self test interrupted. ")
                       : QStringLiteral("The instrument stopped answering at \"") +
                             FOutcome.LostAt + QStringLiteral("\". ");
    text += FOutcome.Summary;
    for (const QString &line : FOutcome.NotRestored)
        text += u' ' + line;
    return text;
}

void TSelfTestWindow::ShowOutcome()
{
    QLabel *label = ui->OutcomeLabel;
    label->setText(OutcomeText());
    // What could not be put back needs the operator: it stands out.
    label->setStyleSheet(FOutcome.NotRestored.isEmpty() ? QString()
                                                        : QStringLiteral("color: #b00000;"));
    label->setVisible(FOutcome.Stopped);
}

void TSelfTestWindow::RequestStop()
{
    if (FRunning)
        FStopRequested = true;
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
    if (!Rtf::SaveReport(path, FProcedureLines, &error))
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
    return QDir(folder).filePath(ReportFileName(FDrv ? FDrv->Model().Serial : QString(),
                                                QDate::currentDate(), ReportSaveDialog.DefaultExt));
}
