// The self-test window over sldsim: its report view, the run as the main window starts it, the
// close refusal while running, and saving the report.

#include "core/FileLocations.h"
#include "core/instrument/SelfTestRun.h"
#include "device/LineLease.h"
#include "tests/selftest/RtfReader.h"
#include "tests/selftest/SelfTestKit.h"
#include "tests/support/SeamDouble.h"
#include "ui/common/Dialogs.h"
#include "ui/selftest/SelfTestWindow.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <functional>

namespace
{

// Starts a run and waits for its end (the report offered for saving); false when it has not
// ended within ms.
bool RunToEnd(TSelfTestWindow &form, int ms = 120000)
{
    form.StartTest();
    return QTest::qWaitFor([&] { return !form.Running(); }, ms);
}

QTextEdit *View(TSelfTestWindow &form)
{
    return form.findChild<QTextEdit *>(QStringLiteral("ReportView"));
}

// Counts the paints of the report view while a run goes on.
class TPaintCounter : public QObject
{
public:
    int Paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++Paints;
        return false;
    }
};

TRtfRead ReadFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return ReadRtf(f.readAll());
}

} // namespace

class TstSelfTestWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void reportView();
    void runShowsAndSaves();
    void closeRefusedWhileRunning();
    void heldLineStartsNothing();
    void saveCancelledOrFailing_data();
    void saveCancelledOrFailing();
    void stoppedRunShowsOutcome_data();
    void stoppedRunShowsOutcome();
    void firstSizeShowsFourColumns();
    void saveSuggestsAName_data();
    void saveSuggestsAName();
    void messageTitleFits_data();
    void messageTitleFits();
    void screenshots();

private:
    std::unique_ptr<TSeamDouble> Seam;
    QTemporaryDir *Dir = nullptr;
};

void TstSelfTestWindow::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TstSelfTestWindow::init()
{
    Seam = std::make_unique<TSeamDouble>();
    Dir = new QTemporaryDir;
}

void TstSelfTestWindow::cleanup()
{
    Seam.reset();
    delete Dir;
}

void TstSelfTestWindow::reportView()
{
    TSelfTestRun run(nullptr);
    TSelfTestWindow form(run);
    QCOMPARE(form.windowTitle(), QStringLiteral("Self-test"));
    QTextEdit *view = View(form);
    QVERIFY(view);
    QVERIFY(view->isReadOnly());
    QCOMPARE(view->lineWrapMode(), QTextEdit::NoWrap);
    const QFont font = view->document()->defaultFont();
    QCOMPARE(font.family(), QStringLiteral("Courier New"));
    QCOMPARE(font.pointSize(), 8);
    // 2300 twips at the view's resolution.
    QCOMPARE(view->document()->defaultTextOption().tabStopDistance(),
             2300.0 / 1440.0 * view->logicalDpiX());
    QCOMPARE(form.ReportLines(), QStringList{QString()});
    // As high as it was made; as wide as four module columns need (firstSizeShowsFourColumns).
    QCOMPARE(form.height(), 292);
    QVERIFY(form.width() > 554);
    QVERIFY(form.width() <= form.screen()->availableGeometry().width());
    QCOMPARE(form.ReportSaveDialog.DefaultExt, QStringLiteral("rtf"));
}

void TstSelfTestWindow::runShowsAndSaves()
{
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-D")});
    TSelfTestRun run(&r.Drv);
    TSelfTestWindow form(run);
    run.Timing = FastTiming();
    Seam->SaveAnswer = Dir->filePath(QStringLiteral("report.rtf"));
    TPaintCounter paints;
    View(form)->viewport()->installEventFilter(&paints);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const int paintsBefore = paints.Paints;

    QVERIFY(RunToEnd(form));
    QVERIFY(form.StopIt);
    // The view repainted as the report grew, not only at the end.
    QVERIFY2(paints.Paints - paintsBefore > 10, qPrintable(QString::number(paints.Paints)));

    const QStringList lines = form.ReportLines();
    QCOMPARE(lines.value(0), QString());
    QCOMPARE(lines.value(2), QStringLiteral("KTX-D #123456 v. 1.4"));
    QVERIFY(lines.contains(QStringLiteral("SLD1 activated\tSLD2 activated\t")));
    QCOMPARE(lines.constLast(), QStringLiteral("Temperature 25 C"));
    QCOMPARE(lines.size(), 1 + 64); // the empty first line and the report

    QCOMPARE(Seam->SaveDialogs, 1);
    QCOMPARE(Seam->Filter, QStringLiteral("rtf (*.rtf);;All files (*)"));
    QCOMPARE(Seam->Suffix, QStringLiteral("rtf"));
    const TRtfRead saved = ReadFile(Seam->SaveAnswer);
    QCOMPARE(saved.Lines, lines);
    QCOMPARE(saved.FontTable, QStringLiteral("Courier New;"));
    QCOMPARE(saved.DefTab, 2300);
    QCOMPARE(saved.FontSize, 16);
    QVERIFY(Seam->Messages.isEmpty());
    QVERIFY(!Child<QLabel>(&form, QStringLiteral("OutcomeLabel"))->isVisible());

    // A second run starts from a cleared view and replaces the file without a question.
    QVERIFY(RunToEnd(form));
    QCOMPARE(form.ReportLines().size(), lines.size());
    QCOMPARE(ReadFile(Seam->SaveAnswer).Lines, form.ReportLines());
    QCOMPARE(Seam->Confirms, 0);
}

void TstSelfTestWindow::closeRefusedWhileRunning()
{
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-S")});
    TSelfTestRun run(&r.Drv);
    TSelfTestWindow form(run);
    run.Timing = FastTiming();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    bool visibleAfterClose = false, visibleAfterEscape = false;
    QTimer::singleShot(30, &form, [&] {
        form.close();
        visibleAfterClose = form.isVisible();
        QTest::keyClick(&form, Qt::Key_Escape);
        visibleAfterEscape = form.isVisible();
    });
    QVERIFY(RunToEnd(form));
    QVERIFY(visibleAfterClose);
    QVERIFY(visibleAfterEscape);
    QCOMPARE(Seam->Messages, QStringList(2, QStringLiteral("Selftest is in progress")));

    form.close();
    QVERIFY(!form.isVisible());
    QCOMPARE(Seam->Messages.size(), 2);
}

// While another exchange holds the line (a tick of the opener's cycle), a start sends nothing
// and tells no end; once the line is free the run goes.
void TstSelfTestWindow::heldLineStartsNothing()
{
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-S")});
    TSelfTestRun run(&r.Drv);
    run.Timing = FastTiming();
    TSelfTestWindow form(run);
    Seam->SaveAnswer.clear();
    int ended = 0;
    connect(&run, &TSelfTestRun::Ended, this, [&] { ++ended; });
    const int before = r.Sent().size();
    {
        const TLineLease held = r.Drv.TryLease();
        QVERIFY(held);
        form.StartTest();
        QVERIFY(!form.Running());
        QVERIFY(!run.Running());
        QTest::qWait(100);
    }
    QCOMPARE(ended, 0);
    QCOMPARE(r.Sent().size(), before);
    QVERIFY(RunToEnd(form));
    QCOMPARE(ended, 1);
    QVERIFY(r.Sent().size() > before);
    QVERIFY(!form.Outcome().Stopped);
}

void TstSelfTestWindow::saveCancelledOrFailing_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("message");
    QTest::newRow("cancelled") << ""
                               << "";
    QTest::newRow("folder missing") << "missing/report.rtf"
                                    << "Cannot write ";
}

void TstSelfTestWindow::saveCancelledOrFailing()
{
    QFETCH(QString, answer);
    QFETCH(QString, message);
    TSelfTestRun run(nullptr);
    TSelfTestWindow form(run);
    run.Timing = FastTiming();
    if (!answer.isEmpty())
        Seam->SaveAnswer = Dir->filePath(answer);
    // Without a driver the run writes no lines; the save offer and its outcome are the same.
    form.show();
    QVERIFY(RunToEnd(form));
    QVERIFY(form.StopIt);
    QCOMPARE(Seam->SaveDialogs, 1);
    QCOMPARE(QDir(Dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    if (message.isEmpty()) {
        QVERIFY(Seam->Messages.isEmpty());
    } else {
        QCOMPARE(Seam->Messages.size(), 1);
        QVERIFY2(Seam->Messages[0].startsWith(message), qPrintable(Seam->Messages[0]));
    }
    form.close();
    QVERIFY(!form.isVisible());
}

void TstSelfTestWindow::stoppedRunShowsOutcome_data()
{
    QTest::addColumn<bool>("lost"); // the instrument misses a reply; else a stop request
    QTest::addColumn<bool>("settling");
    QTest::addColumn<QString>("first");
    QTest::newRow("stop request, SLD 1 on") << false << false << "Self test interrupted.";
    QTest::newRow("stop request, settling check") << false << true << "Self test interrupted.";
    QTest::newRow("lost reply, SLD 1 on")
        << true << false << "The instrument stopped answering at \"UT\".";
    QTest::newRow("lost reply, settling check")
        << true << true << "The instrument stopped answering at \"UC?\".";
}

// A run that a stop request or a lost reply (0.8 s of silence) cuts short hands the instrument
// back as it found it, and the window says so below the report.
void TstSelfTestWindow::stoppedRunShowsOutcome()
{
    QFETCH(bool, lost);
    QFETCH(bool, settling);
    QFETCH(QString, first);
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-Q"), QStringLiteral("--switches"),
               QStringLiteral("8D")});
    TSelfTestRun run(&r.Drv);
    TSelfTestWindow form(run);
    run.Timing = FastTiming();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // Follows the wire: the first "UT" after SLD 1 went on, or the first settling poll.
    bool measuring = false, triggered = false, answersAgain = false;
    QString previous;
    QElapsedTimer silent;
    QObject context;
    // The run talks on a thread of its own: the wire is followed there, line by line, and what
    // the test does at a line is done on this thread while the run waits.
    const auto here = [&](const std::function<void()> &fn) {
        QMetaObject::invokeMethod(&context, fn, Qt::BlockingQueuedConnection);
    };
    QObject::connect(
        &r.Drv, &TDriver::LineSent, &context,
        [&](const QString &line) {
            if (triggered) {
                if (lost && !answersAgain && silent.elapsed() >= 800) {
                    here([&] { r.Sim.Command(QStringLiteral("fault noreply off")); });
                    answersAgain = true;
                }
                return;
            }
            measuring = measuring || line == u"UO";
            const bool now = settling ? measuring && line == u"UC?" && previous == u"US1"
                                      : line == u"UT" && previous == u"UC1";
            previous = line;
            if (!now)
                return;
            triggered = true;
            if (lost) {
                here([&] { r.Sim.Command(QStringLiteral("fault noreply on")); });
                silent.start();
            } else {
                here([&] { form.RequestStop(); });
            }
        },
        Qt::DirectConnection);
    QVERIFY(RunToEnd(form));
    QVERIFY(triggered);
    QCOMPARE(answersAgain, lost);
    QVERIFY(form.StopIt);
    QVERIFY(form.Outcome().Stopped);
    QCOMPARE(form.Outcome().NotRestored, QStringList());

    const QString summary =
        QStringLiteral("Self test stopped. SLDs off, channel switches and control mode restored.");
    QCOMPARE(form.ReportLines().constLast(), summary);
    const QLabel *label = Child<QLabel>(&form, QStringLiteral("OutcomeLabel"));
    QVERIFY(label->isVisible());
    QCOMPARE(label->text(), first + u' ' + summary);
    // Only a run the instrument cut short offers its report for saving.
    QCOMPARE(Seam->SaveDialogs, lost ? 1 : 0);

    const QString state = r.State();
    QVERIFY2(state.contains(QStringLiteral("mode L switches 8D")), qPrintable(state));
    for (int n = 1; n <= 4; ++n) {
        const int i = int(state.indexOf(QStringLiteral(" ch%1 ").arg(n)));
        QVERIFY(i > 0);
        QVERIFY2(!(state.mid(i + 5, 2).toInt(nullptr, 16) & 0x20), qPrintable(state));
    }
    form.close();
    QVERIFY(!form.isVisible());
}

// At its first size the window shows the report of four modules whole: no column is cut.
void TstSelfTestWindow::firstSizeShowsFourColumns()
{
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-Q")});
    TSelfTestRun run(&r.Drv);
    TSelfTestWindow form(run);
    run.Timing = FastTiming();
    Seam->SaveAnswer.clear();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(RunToEnd(form));
    QVERIFY(form.ReportLines().contains(
        QStringLiteral("Module 1 real data:\tModule 2 real data:\tModule 3 real data:\t"
                       "Module 4 real data:\t")));
    QTextEdit *view = View(form);
    QCOMPARE(view->horizontalScrollBar()->maximum(), 0);
    QVERIFY(view->document()->idealWidth() <= view->viewport()->width());
}

void TstSelfTestWindow::saveSuggestsAName_data()
{
    QTest::addColumn<QString>("serial"); // empty: no instrument
    QTest::addColumn<QString>("name");   // before the date
    QTest::newRow("serial number") << "654321"
                                   << "654321_";
    QTest::newRow("characters unsafe in file names") << "12/4*6"
                                                     << "12_4_6_";
    QTest::newRow("no instrument") << ""
                                   << "selftest_";
}

// The save dialog suggests serial number and date, first in the program's log folder, then in
// the folder the last report went to.
void TstSelfTestWindow::saveSuggestsAName()
{
    QFETCH(QString, serial);
    QFETCH(QString, name);
    std::unique_ptr<TSimRig> r;
    if (!serial.isEmpty())
        r = std::make_unique<TSimRig>(QStringList{"--type", "KTX-S", "--serial", serial});
    TSelfTestRun run(r ? &r->Drv : nullptr);
    TSelfTestWindow form(run);
    run.Timing = FastTiming();
    Seam->SaveAnswer = Dir->filePath(QStringLiteral("reports/first.rtf"));
    QVERIFY(QDir(Dir->path()).mkpath(QStringLiteral("reports")));
    const QString file =
        name + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".rtf");
    QVERIFY(RunToEnd(form));
    QCOMPARE(Seam->Dir, FileLocations().LogDir() + file);
    QVERIFY(QFile::exists(Seam->SaveAnswer));
    QVERIFY(RunToEnd(form));
    QCOMPARE(Seam->Dir, Dir->filePath(QStringLiteral("reports/")) + file);
    // A save that failed leaves the folder suggested as it was.
    Seam->SaveAnswer = Dir->filePath(QStringLiteral("missing/second.rtf"));
    QVERIFY(RunToEnd(form));
    QVERIFY(RunToEnd(form));
    QCOMPARE(Seam->Dir, Dir->filePath(QStringLiteral("reports/")) + file);
}

void TstSelfTestWindow::messageTitleFits_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("text shorter than the title") << "Saved";
    QTest::newRow("text longer than the title") << "Selftest is in progress";
}

// A message box is wide enough for its whole title in the title bar's bold font, beside the
// title bar's icon and buttons, however short its text.
void TstSelfTestWindow::messageTitleFits()
{
    QFETCH(QString, text);
    Seam.reset(); // the real message box
    QCoreApplication::setApplicationName(QStringLiteral("Tervalonique"));
    int width = 0, needed = 0;
    QString title;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !QTest::qWaitForWindowExposed(box))
            return;
        title = box->windowTitle();
        QFont bold = box->font();
        bold.setBold(true);
        needed = QFontMetrics(bold).horizontalAdvance(title) +
                 3 * box->style()->pixelMetric(QStyle::PM_TitleBarHeight);
        width = box->width();
        box->accept();
    });
    Dialogs().Message(nullptr, text);
    QCOMPARE(title, QStringLiteral("Tervalonique"));
    QVERIFY2(width >= needed, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(needed)));
}

void TstSelfTestWindow::screenshots()
{
    // Pictures for the docs: TV_SCREENSHOT_DIR=<folder> tst_selftest_window screenshots
    const QString out = qEnvironmentVariable("TV_SCREENSHOT_DIR");
    if (out.isEmpty())
        QSKIP("TV_SCREENSHOT_DIR not set");
    TSimRig r({QStringLiteral("--type"), QStringLiteral("KTX-Q")});
    TSelfTestRun run(&r.Drv);
    TSelfTestWindow form(run);
    TSelfTestTiming timing = FastTiming();
    timing.SleepMs = 100;
    run.Timing = timing;
    Seam->SaveAnswer = out + QStringLiteral("/selftest-report.rtf");
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    bool grabbed = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &form, [&] {
        if (!grabbed && form.ReportLines().join(u'\n').contains(QStringLiteral("SLD3 act"))) {
            grabbed = form.grab().save(out + QStringLiteral("/selftest-running.png"));
            poll.stop();
        }
    });
    poll.start();
    QVERIFY(RunToEnd(form));
    QVERIFY(grabbed);
    form.resize(900, 700);
    QVERIFY(form.grab().save(out + QStringLiteral("/selftest-done.png")));
}

QTEST_MAIN(TstSelfTestWindow)
#include "tst_selftest_window.moc"
