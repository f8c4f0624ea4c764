// The report file dialog: comments, the separator line and the log file beside the program,
// written only when all of it is at hand.

#include "device/Driver.h"
#include "tests/support/ModelEdit.h"
#include "tests/support/SeamDouble.h"
#include "ui/common/WindowPlacement.h"
#include "ui/selftest/ReportFileDialog.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace
{

// Every expected report puts this line between the comments and the log's lines.
const QByteArray Sep = "-------------------Tervalonique.log---------------------\r\n";

QString LogPath()
{
    return ExePath() + QStringLiteral("Tervalonique.log");
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    // An absent or unreadable file reads as "<absent>". A comparison with the expected bytes then
    // fails instead of matching an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // QVERIFY returns only from this helper, so a failed open marks the test failed while the
    // caller carries on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

class TstReportFileDialog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void layout();
    void reportFile_data();
    void reportFile();
    void missingLogWritesNothing();
    void cancelWritesNothing();
    void suggestsSerialAndDate();
    void screenshot();

private:
    // Recreated in init for each test function, so counters and answers from one test are not seen
    // by the next.
    std::unique_ptr<TSeamDouble> Seam;
    // Folder for report targets, created in init and deleted in cleanup. Deleting it removes the
    // folder with its contents.
    QTemporaryDir *Dir = nullptr;
};

void TstReportFileDialog::init()
{
    Seam = std::make_unique<TSeamDouble>();
    Dir = new QTemporaryDir;
    // The log beside the program is removed before and after each test, so only a test that writes
    // it finds one.
    QFile::remove(LogPath());
}

void TstReportFileDialog::cleanup()
{
    Seam.reset();
    delete Dir;
    QFile::remove(LogPath());
}

void TstReportFileDialog::layout()
{
    TReportFileDialog form(nullptr);
    QCOMPARE(form.windowTitle(), QStringLiteral("Self test is completed"));
    QCOMPARE(form.findChild<QPlainTextEdit *>("CommentsEdit")->toPlainText(),
             QStringLiteral("Comments:"));
    QCOMPARE(form.findChild<QPushButton *>("CreateFileButton")->text(), QStringLiteral("Save"));
    QCOMPARE(form.findChild<QPushButton *>("CancelButton")->text(), QStringLiteral("Cancel"));
    QVERIFY(form.findChild<QLabel *>("InstructionLabel")->wordWrap());
    // The save dialog starts in the program's folder.
    QCOMPARE(form.ReportSaveDialog.InitialDir, ExePath());
    QCOMPARE(form.size(), QSize(465, 364));

    form.show();
    QTest::mouseClick(form.findChild<QPushButton *>("CancelButton"), Qt::LeftButton);
    QVERIFY(!form.isVisible());
    // Cancel closes the form without ever opening the save dialog.
    QCOMPARE(Seam->SaveDialogs, 0);
}

// Each row gives whether the comments text is replaced, its new text, the log bytes and the exact
// bytes expected in the report file.
void TstReportFileDialog::reportFile_data()
{
    QTest::addColumn<bool>("editComments");
    QTest::addColumn<QString>("comments");
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QByteArray>("expected");
    // Left untouched, the comments field holds "Comments:" and is written as that one line.
    QTest::newRow("comments as created")
        << false << "" << QByteArray("a\r\nb\r\n") << "Comments:\r\n" + Sep + "a\r\nb\r\n";
    // Emptied comments leave nothing before the separator.
    QTest::newRow("empty comments") << true << "" << QByteArray("a\r\n") << Sep + "a\r\n";
    // Line feeds in the comments become CR LF and the blank line is kept. The final line feed adds
    // no extra empty line.
    QTest::newRow("edited comments")
        << true << "Comments:\nLamp flickers\n\nafter warm-up\n"
        << QByteArray("x\r\n")
        << "Comments:\r\nLamp flickers\r\n\r\nafter warm-up\r\n" + Sep + "x\r\n";
    // An empty log still gets the separator line.
    QTest::newRow("empty log") << false << "" << QByteArray() << "Comments:\r\n" + Sep;
    // Lines are copied unchanged, each ended by CR LF.
    QTest::newRow("log with bare line feeds and no final end")
        << false << "" << QByteArray("one\ntwo\xe9\r\nthree")
        << "Comments:\r\n" + Sep + "one\r\ntwo\xe9\r\nthree\r\n";
}

void TstReportFileDialog::reportFile()
{
    QFETCH(bool, editComments);
    QFETCH(QString, comments);
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, expected);
    WriteFile(LogPath(), log);
    TReportFileDialog form(nullptr);
    if (editComments)
        form.findChild<QPlainTextEdit *>("CommentsEdit")->setPlainText(comments);
    // The seam hands back this path as the operator's pick, so the report lands in the temporary
    // folder.
    Seam->SaveAnswer = Dir->filePath(QStringLiteral("report.txt"));
    form.show();
    QTest::mouseClick(form.findChild<QPushButton *>("CreateFileButton"), Qt::LeftButton);
    // No instrument: the name has no serial number.
    QCOMPARE(Seam->Dir, ExePath() + QStringLiteral("selftest_") +
                            QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                            QStringLiteral(".txt"));
    // The default suffix is passed without a dot.
    QCOMPARE(Seam->Suffix, QStringLiteral("txt"));
    // The bytes are compared exactly, so CR LF endings and the 0xE9 byte of the last row must pass
    // through unchanged.
    QCOMPARE(ReadAll(Seam->SaveAnswer), expected);
    QVERIFY(Seam->Messages.isEmpty());
    // A successful save closes the form.
    QVERIFY(!form.isVisible());
}

void TstReportFileDialog::missingLogWritesNothing()
{
    // An older report of the same name stays as it was; the dialog stays open with its comments.
    const QString target = Dir->filePath(QStringLiteral("report.txt"));
    WriteFile(target, "older report\r\n");
    TReportFileDialog form(nullptr);
    form.findChild<QPlainTextEdit *>("CommentsEdit")->setPlainText(QStringLiteral("kept"));
    Seam->SaveAnswer = target;
    form.show();
    form.CreateFileButtonClick();
    QCOMPARE(Seam->Messages.size(), 1);
    QVERIFY2(Seam->Messages[0].startsWith(QStringLiteral("Cannot read ") + LogPath()),
             qPrintable(Seam->Messages[0]));
    QCOMPARE(ReadAll(target), QByteArray("older report\r\n"));
    // Only report.txt remains, so the failed attempt left no temporary or partial file beside it.
    QCOMPARE(QDir(Dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("report.txt")});
    QVERIFY(form.isVisible());
    QCOMPARE(form.findChild<QPlainTextEdit *>("CommentsEdit")->toPlainText(),
             QStringLiteral("kept"));

    // A target that cannot be created: the message, and nothing written.
    WriteFile(LogPath(), "x\r\n");
    // report.txt is a plain file, so no file can be created under it.
    Seam->SaveAnswer = Dir->filePath(QStringLiteral("report.txt/inner.txt"));
    form.CreateFileButtonClick();
    // The log is readable now, so this second message comes from the target alone.
    QCOMPARE(Seam->Messages.size(), 2);
    QVERIFY(Seam->Messages[1].startsWith(QStringLiteral("Cannot write ")));
    QVERIFY(form.isVisible());
}

// SaveAnswer is never set here, so the save dialog's answer is empty. The form stays open, shows
// no message and writes nothing.
void TstReportFileDialog::cancelWritesNothing()
{
    WriteFile(LogPath(), "x\r\n");
    TReportFileDialog form(nullptr);
    form.show();
    form.CreateFileButtonClick();
    QCOMPARE(Seam->SaveDialogs, 1);
    QVERIFY(form.isVisible());
    QVERIFY(Seam->Messages.isEmpty());
    QCOMPARE(QDir(Dir->path()).entryList(QDir::Files), QStringList());
}

// The save dialog suggests the instrument's serial number (characters unsafe in file names
// made "_") and the date, in the program's folder, then where the last report file went.
void TstReportFileDialog::suggestsSerialAndDate()
{
    WriteFile(LogPath(), "log\r\n");
    TDriver drv;
    EditModel(drv, [&](TDeviceModel &m) { m.Serial = QStringLiteral("65 4/2*"); });
    const QString name = QStringLiteral("65_4_2__") +
                         QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                         QStringLiteral(".txt");
    // The subfolder has to exist for the first save there to succeed.
    QVERIFY(QDir(Dir->path()).mkpath(QStringLiteral("reports")));
    Seam->SaveAnswer = Dir->filePath(QStringLiteral("reports/first.txt"));
    TReportFileDialog form(&drv);
    form.show();
    QTest::mouseClick(form.findChild<QPushButton *>("CreateFileButton"), Qt::LeftButton);
    QCOMPARE(Seam->Dir, ExePath() + name);
    QVERIFY(QFile::exists(Seam->SaveAnswer));
    // A second save from the same form suggests the folder the first report went to, with the same
    // file name.
    form.show();
    QTest::mouseClick(form.findChild<QPushButton *>("CreateFileButton"), Qt::LeftButton);
    QCOMPARE(Seam->Dir, Dir->filePath(QStringLiteral("reports/")) + name);
}

void TstReportFileDialog::screenshot()
{
    const QString out = qEnvironmentVariable("TV_SCREENSHOT_DIR");
    // Without an output folder the screenshot is skipped, so ordinary runs produce no image.
    if (out.isEmpty())
        QSKIP("TV_SCREENSHOT_DIR not set");
    TReportFileDialog form(nullptr);
    form.show();
    // Waiting for the window to be exposed lets grab() capture painted content.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(form.grab().save(out + QStringLiteral("/sendreport.png")));
}

// QTEST_MAIN sets up the application object these widget tests need.
QTEST_MAIN(TstReportFileDialog)
#include "tst_reportfile.moc"
