#pragma once
// TReportFileDialog: the report file dialog; joins the operator's comments and the log file
// "Tervalonique.log" from the program's log folder (FileLocations.h) into one text file.

#include <QDialog>
#include <QStringList>
#include <memory>

namespace Ui
{
class TReportFileDialog;
}

class QDate;
class TDriver;

// The name the save dialogs of the reports suggest: "<serial>_<yyyy-MM-dd>.<suffix>", each
// character that a file name may not hold here or on the systems a report travels to made "_";
// "selftest" stands for a serial number not known.
QString ReportFileName(const QString &serial, const QDate &date, const QString &suffix);

class TReportFileDialog : public QDialog
{
    Q_OBJECT
public:
    // drv: the instrument whose serial number names the file; none without one.
    explicit TReportFileDialog(const TDriver *drv, QWidget *parent = nullptr);
    ~TReportFileDialog() override;

    // The save dialog of the report file; starts in the program's log folder.
    struct TSaveTextFileDialog {
        QString InitialDir;
        QString DefaultExt;
        QString Filter;
    } ReportSaveDialog{QString(), QStringLiteral("txt"),
                       QStringLiteral("Text files (*.txt);;All files (*)")};

    // The log file copied into the report file.
    static QString LogFilePath();
    // The report file's lines for these comments and log bytes.
    static QByteArray ReportFileText(const QString &comments, const QByteArray &log);

public slots:
    void FormCreate();
    void CreateFileButtonClick();
    void CancelButtonClick();

private:
    const TDriver *const FDrv; // not owned
    std::unique_ptr<Ui::TReportFileDialog> ui;
};
