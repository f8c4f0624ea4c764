#pragma once
// TSelfTestWindow: the self-test window. The main window calls StartTest, which
// runs the self test, shows the report as it grows and offers to save it as RTF.

#include "core/SelfTestProcedure.h"
#include "device/LineLease.h"

#include <QDialog>
#include <QStringList>
#include <atomic>
#include <memory>
#include <thread>

namespace Ui
{
class TSelfTestWindow;
}
class TDriver;

class TSelfTestWindow : public QDialog, private TSelfTestReport
{
    Q_OBJECT
public:
    // drv: the instrument the test runs on; without one a run writes no lines.
    explicit TSelfTestWindow(TDriver *drv, QWidget *parent = nullptr);
    ~TSelfTestWindow() override;

    // Starts the self test on the driver and returns; Finished tells its end (report saved or
    // not). Does nothing while the line is held by someone else (the opener's cycle rests
    // first). The driver is the run's until then: nobody else may touch it meanwhile.
    void StartTest(QObject *Sender = nullptr);
    // Refuses to close while a run is in progress.
    void FormCloseQuery(QObject *Sender, bool &CanClose);

    // True from the start of a run to its end (also while its messages are up).
    bool Running() const { return FRunning; }
    // Asks a running self test to stop at its next step: it hands the instrument back as a run's
    // end does and ends without offering to save.
    void RequestStop();
    bool StopRequested() const { return FStopRequested; }

    // The report as the view holds it, the empty first line included.
    QStringList ReportLines() const;
    // How the latest run ended; a stopped one is also told below the report.
    const TSelfTestOutcome &Outcome() const { return FOutcome; }
    QString OutcomeText() const;

    bool StopIt = false;    // false while the procedure runs
    TSelfTestTiming Timing; // the procedure's waits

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
    TDriver *const FDrv; // not owned
    void ClearReport();  // an empty view in the report formatting
    void SaveReport();
    void ShowOutcome();
    // Wide enough for the report's four module columns, as far as the screen allows.
    void FitToReport();
    // The name the save dialog suggests: serial number and date, in the program's log folder or
    // where the last report went.
    QString SuggestedReportPath() const;
    QString FLastReportFolder;
    // Told by the procedure on the run's thread.
    void LineAppended(const QString &line) override;
    void LineChanged(int index, const QString &line) override;
    void ShowAppended(const QString &line);
    void ShowChanged(int index, const QString &line);
    void RunEnded();

    std::unique_ptr<Ui::TSelfTestWindow> ui;
    bool FRunning = false;
    QStringList FProcedureLines; // the report of the latest run, as the procedure wrote it
    TSelfTestOutcome FOutcome;
    std::atomic<bool> FStopRequested{false};
    std::thread FRun;
    TLineLease FLease;
    QString FError; // why the run threw, set on its thread
};
