#pragma once
// TSelfTestWindow: the self-test window. The main window calls StartTest, which starts the
// program's self-test run, shows the report as the run tells it and offers to save it as RTF.

#include "core/SelfTestProcedure.h"

#include <QDialog>
#include <QStringList>
#include <memory>

namespace Ui
{
class TSelfTestWindow;
}
class TSelfTestRun;

class TSelfTestWindow : public QDialog
{
    Q_OBJECT
public:
    // run: the self test this window shows, for as long as the window lives.
    explicit TSelfTestWindow(TSelfTestRun &run, QWidget *parent = nullptr);
    ~TSelfTestWindow() override;

    // Starts the run and returns; Finished tells its end (report saved or not). Does nothing
    // while the line is held by someone else (the opener's cycle rests first).
    void StartTest(QObject *Sender = nullptr);
    // Refuses to close while a run is in progress.
    void FormCloseQuery(QObject *Sender, bool &CanClose);

    // True from the start of a run to its end (also while its messages are up).
    bool Running() const { return FRunning; }
    // Asks a running self test to stop at its next step: it hands the instrument back as a run's
    // end does and ends without offering to save.
    void RequestStop();
    bool StopRequested() const;

    // The report as the view holds it, the empty first line included.
    QStringList ReportLines() const;
    // How the latest run ended; a stopped one is also told below the report.
    const TSelfTestOutcome &Outcome() const;
    QString OutcomeText() const;

    bool StopIt = false; // false while the procedure runs

    // The save dialog of the report.
    struct TSaveDialog {
        QString DefaultExt;
        QString Filter;
    } ReportSaveDialog{QStringLiteral("rtf"), QStringLiteral("rtf (*.rtf);;All files (*)")};

signals:
    // The run has ended and its report was offered for saving.
    void Finished();

public slots:
    // Closing goes through reject() for the title bar and Escape alike.
    void reject() override;

private:
    TSelfTestRun &FRun;
    void ClearReport(); // an empty view in the report formatting
    void SaveReport();
    void ShowOutcome();
    // Wide enough for the report's four module columns, as far as the screen allows.
    void FitToReport();
    // The name the save dialog suggests: serial number and date, in the program's log folder or
    // where the last report went.
    QString SuggestedReportPath() const;
    QString FLastReportFolder;
    void ShowAppended(const QString &line);
    void ShowChanged(int index, const QString &line);
    void RunEnded();

    std::unique_ptr<Ui::TSelfTestWindow> ui;
    bool FRunning = false;
};
