// bench_gui: how long the GUI thread goes without serving its timers while the windows talk to
// the instrument. A 5 ms heartbeat timer on the GUI thread takes the wall-clock time between two
// of its ticks; for each case the longest gap over a fixed span is printed as
// "<case>: longest gap <N> ms", with context on stderr. Each case runs on a fresh sldsim and a
// fresh main window and is driven as the operator drives it: controls pressed by object name,
// questions answered through the dialog seam, and nothing else.
//   slow replies    the main window polling an instrument whose replies leave 450 ms late
//   self test       "Self Test" pressed, the cable question answered OK, the run watched
//   service window  "Service" pressed in the service view: the service window open and polling
//   reconnect       "Connection" pressed, the port dialog accepted with the port in use
//   data log        the data-log check box switched on at one second: records written
// A call that keeps the thread from its timers counts in full, nested event loops or not: a gap
// ends only at the next tick, also when that comes after the span.
//
// The program keeps its settings file and data log beside its executable, so the benchmark runs
// a copy of itself from a private temporary folder, removed afterwards with whatever the windows
// wrote there; the build folder's own settings and data log stay untouched.

#include "core/DataLogRecord.h"
#include "core/FileLocations.h"
#include "core/IniFile.h"
#include "core/ProgramSession.h"
#include "device/Driver.h"
#include "sim/SimProcess.h"
#include "ui/common/Dialogs.h"
#include "ui/main/MainWindow.h"
#include "ui/selftest/ReportFileDialog.h"
#include "ui/selftest/SelfTestWindow.h"
#include "ui/service/PowerAdjustmentDialog.h"
#include "ui/service/ServiceWindow.h"
#include "ui/settings/PortDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

// ================================================================================================
// Adapter: the only part that reaches into the windows. It knows how the program makes its
// windows and driver, where it reads its port, and how to tell that the main window is connected
// and polling. Update it when the windows change (once a session object owns the line: make the
// session here, hand it to the windows, and ask it whether it is connected and polling). The
// cases below it press controls, answer questions and command the simulator only.
// ================================================================================================
namespace Adapter
{

// The program's windows, made and shown as main.cpp makes them; the main window opens the port
// its settings file names while it is shown.
class TWindows
{
public:
    TWindows()
    {
        InstallFontSubstitutes();
        FDrv.SetErrLogPath(FileLocations().ErrLogPath());
        FMain = std::make_unique<TMainWindow>(FSession);
        RouteDriverMessages(FDrv, FMain.get());
        FSettings = std::make_unique<TPortDialog>(FMain.get());
        FSendReport = std::make_unique<TReportFileDialog>(&FDrv, FMain.get());
        FSelfTest = std::make_unique<TSelfTestWindow>(FSession.SelfTest(), FMain.get());
        FService = std::make_unique<TServiceWindow>(FSession, FMain.get());
        FPower = std::make_unique<TPowerAdjustmentDialog>(FSession, FMain.get());
        FMain->SetWindows({FSettings.get(), FSelfTest.get(), FService.get(), FPower.get()});
        FMain->show();
    }
    // The main window after the windows it opens, the session and the driver last.
    ~TWindows()
    {
        FPower.reset();
        FService.reset();
        FSelfTest.reset();
        FSendReport.reset();
        FSettings.reset();
        FMain.reset();
    }
    TWindows(const TWindows &) = delete;
    TWindows &operator=(const TWindows &) = delete;

    QWidget *Main() const { return FMain.get(); }
    // Connected, under computer control, and the main window's polling cycle running.
    bool Polling() const
    {
        const TDeviceModel &m = *FMain->View().Model;
        return m.Connected && m.Remote && FSession.Polling();
    }
    // The port is open and the instrument answered.
    bool Connected() const { return FMain->View().Model->Connected; }
    // The main window has closed: the instrument handed back, the port released.
    bool Closed() const { return FMain->WasClosed(); }

private:
    TDriver FDrv;
    TProgramSession FSession{FDrv};
    std::unique_ptr<TMainWindow> FMain;
    std::unique_ptr<TPortDialog> FSettings;
    std::unique_ptr<TReportFileDialog> FSendReport;
    std::unique_ptr<TSelfTestWindow> FSelfTest;
    std::unique_ptr<TServiceWindow> FService;
    std::unique_ptr<TPowerAdjustmentDialog> FPower;
};

// The settings file the windows read: the simulator's port, no power-on delay, the error log
// off, then the case's own lines of [SERVICE].
bool WriteSettings(const QString &port, const QByteArray &service)
{
    QFile f(SettingsFilePath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write("[COMPORT]\nNAME=" + port.toLocal8Bit() + "\n[SETTINGS]\nPOWERONDELAY=0\n" +
            "[SERVICE]\nERRLOG=0\n" + service);
    return f.flush();
}

} // namespace Adapter
// ================================================================================================

namespace
{

constexpr int TickMs = 5;
constexpr int DefaultSpanMs = 4000;
// A whole run on a one-channel instrument with the instrument's own waits (5 s of steady
// temperature, 2 x 0.5 s with SLDs on) fits in this.
constexpr int SelfTestSpanMs = 9000;
constexpr int StepTimeoutMs = 15000;
constexpr int CloseTimeoutMs = 30000;
constexpr char AccessCode[] = "ab12";
// The launcher ends a copy that has not finished by then.
constexpr int RunLimitMs = 300000;
constexpr char PrivateCopyVar[] = "BENCH_GUI_PRIVATE_COPY";

QString OneLine(QString text)
{
    return text.replace(u'\r', u' ').replace(u'\n', u' ').simplified();
}

// The operator at the screen, answering through the dialog seam: OK to the self test's cable
// question, no report saved, the port dialog accepted with the port it shows. Any other modal
// window (the service window) runs its own loop until the operator closes it (CloseModals).
class TOperator : public TDialogSeam
{
public:
    void Message(QWidget *, const QString &text) override { Note("message", text); }
    void Warning(QWidget *, const QString &text) override
    {
        ++Warnings;
        Note("warning", text);
    }
    bool Confirm(QWidget *, const QString &text) override
    {
        ++Confirms;
        Note("answered OK", text);
        return true;
    }
    std::optional<QString> InputBox(QWidget *, const QString &, const QString &prompt,
                                    const QString &) override
    {
        Note("input cancelled", prompt);
        return std::nullopt;
    }
    QString SaveFileName(QWidget *, const QString &caption, const QString &, const QString &,
                         const QString &) override
    {
        Note("cancelled", caption);
        return {};
    }
    int ExecModal(QDialog *dialog) override
    {
        if (dialog->objectName() == QLatin1String("SettingsForm"))
            if (auto *ok = dialog->findChild<QAbstractButton *>(QStringLiteral("OKButton")))
                QTimer::singleShot(0, ok, &QAbstractButton::click);
        FModals << dialog;
        const int result = dialog->exec();
        FModals.removeAll(dialog);
        return result;
    }
    void CloseModals()
    {
        for (const QPointer<QDialog> &d : std::as_const(FModals))
            if (d)
                d->reject();
    }

    int Confirms = 0;
    int Warnings = 0;

private:
    static void Note(const char *what, const QString &text)
    {
        std::fprintf(stderr, "  %s: %s\n", what, qPrintable(OneLine(text)));
    }
    QList<QPointer<QDialog>> FModals;
};

// A timer on the GUI thread every TickMs; the wall-clock time between two of its ticks is how
// long the thread left its timers unserved. The span ends at the first tick after it.
class THeartbeat
{
public:
    THeartbeat()
    {
        FTimer.setTimerType(Qt::PreciseTimer);
        FTimer.setInterval(TickMs);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
    }
    void Start(int spanMs, std::function<void()> finished)
    {
        FGaps.clear();
        FMark = 0;
        FFinished = std::move(finished);
        FClock.start();
        FLast = 0;
        FEnd = qint64(spanMs) * 1'000'000;
        FTimer.start();
    }
    double LongestMs() const { return Longest(0, FGaps.size()); }
    double MedianMs() const
    {
        std::vector<qint64> v = FGaps;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v.empty() ? 0 : Ms(v[v.size() / 2]);
    }
    int Ticks() const { return int(FGaps.size()); }
    qint64 ElapsedMs() const { return FClock.elapsed(); }
    // Splits the span: the gaps up to now, and those from the next tick on.
    void Mark() { FMark = FGaps.size(); }
    double LongestBeforeMarkMs() const { return Longest(0, FMark); }
    double LongestAfterMarkMs() const { return Longest(FMark, FGaps.size()); }
    // The gaps longer than ms: how many, and how long in all.
    std::pair<int, double> Over(double ms) const
    {
        int n = 0;
        double sum = 0;
        for (qint64 g : FGaps)
            if (Ms(g) > ms) {
                ++n;
                sum += Ms(g);
            }
        return {n, sum};
    }

private:
    static double Ms(qint64 ns) { return double(ns) / 1e6; }
    double Longest(size_t from, size_t to) const
    {
        qint64 longest = 0;
        for (size_t i = from; i < to && i < FGaps.size(); ++i)
            longest = std::max(longest, FGaps[i]);
        return Ms(longest);
    }
    void Tick()
    {
        const qint64 now = FClock.nsecsElapsed();
        FGaps.push_back(now - FLast);
        FLast = now;
        if (now < FEnd)
            return;
        FTimer.stop();
        if (FFinished)
            FFinished();
    }

    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    qint64 FEnd = 0;
    std::vector<qint64> FGaps;
    size_t FMark = 0;
    std::function<void()> FFinished;
};

class TRun;

struct TCase {
    const char *Name;
    QStringList SimArgs = {}; // besides --remote and --settle 0
    QByteArray Service = {};  // the settings file's [SERVICE] lines besides ERRLOG
    int SpanMs = DefaultSpanMs;
    // Before the span, unmeasured: what the operator does to set the case up.
    std::function<void(TRun &)> Prepare = nullptr;
    // At the span's start.
    std::function<void(TRun &)> Act = nullptr;
    // A window whose coming on screen during the span splits it in the context on stderr.
    const char *SplitAt = nullptr;
    // Right after the span: whether the case did what it stands for; empty, or what went wrong.
    std::function<QString(TRun &)> Check = nullptr;
};

// One case: the simulator, the windows on it, the steps as the operator takes them, the
// measurement, and the windows closed again as the operator closes them.
class TRun : public QObject
{
public:
    TRun(const TCase &c, TOperator &op) : Case(c), Operator(op), Sim(SimArgs(c)) {}

    // Runs the case and prints its line; false when it could not be measured.
    bool Exec()
    {
        std::fprintf(stderr, "%s (sldsim %s)\n", Case.Name, qPrintable(SimArgs(Case).join(u' ')));
        if (Sim.PtyPath().isEmpty()) {
            std::fprintf(stderr, "  sldsim did not start: %s\n", qPrintable(Sim.ErrorText()));
            return false;
        }
        if (!Adapter::WriteSettings(Sim.PtyPath(), Case.Service)) {
            std::fprintf(stderr, "  cannot write %s\n", qPrintable(SettingsFilePath()));
            return false;
        }
        Windows = std::make_unique<Adapter::TWindows>();
        When([this] { return Windows->Polling(); }, "the main window is not polling",
             [this] { Prepare(); });
        // Returns once every call the case started has returned: the windows can go.
        FLoop.exec();
        Windows.reset();
        return !FFailed;
    }

    // The operator's hand: a control of the main window pressed, or text typed into an edit.
    void Click(const char *name)
    {
        auto *b = Windows->Main()->findChild<QAbstractButton *>(QLatin1String(name));
        if (!b)
            return Fail(QStringLiteral("no control %1").arg(QLatin1String(name)));
        if (!b->isEnabled())
            return Fail(QStringLiteral("%1 is disabled").arg(QLatin1String(name)));
        // From the event loop, as a mouse click arrives.
        QTimer::singleShot(0, b, &QAbstractButton::click);
    }
    void Type(const char *name, const QString &text)
    {
        auto *e = Windows->Main()->findChild<QLineEdit *>(QLatin1String(name));
        if (!e)
            return Fail(QStringLiteral("no edit %1").arg(QLatin1String(name)));
        e->setText(text);
    }
    // A window of the program on screen, by object name.
    QWidget *Shown(const char *name) const
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String(name) && w->isVisible())
                return w;
        return nullptr;
    }
    void SimCommand(const QString &line)
    {
        const QString answer = Sim.Command(line);
        if (!answer.startsWith(QStringLiteral("ok")))
            Fail(QStringLiteral("sldsim refused \"%1\": %2").arg(line, answer));
    }
    // The command lines that reached the instrument during the span.
    int ReceivedCount(const QString &command) const { return int(Received.count(command)); }

    const TCase &Case;
    TOperator &Operator;
    TSimProcess Sim;
    std::unique_ptr<Adapter::TWindows> Windows;
    QStringList Received;

private:
    static QStringList SimArgs(const TCase &c)
    {
        return QStringList{"--remote", "--settle", "0"} + c.SimArgs;
    }
    // Runs then once ready holds, polled from whichever event loop is running; after timeoutMs
    // runs late instead (null: the case fails).
    void When(std::function<bool()> ready, const char *what, std::function<void()> then,
              int timeoutMs = StepTimeoutMs, std::function<void()> late = nullptr)
    {
        auto *poll = new QTimer(this);
        QElapsedTimer clock;
        clock.start();
        QObject::connect(poll, &QTimer::timeout, this, [=, this] {
            const bool done = ready();
            if (!done && clock.elapsed() <= timeoutMs)
                return;
            poll->stop();
            poll->deleteLater();
            if (done)
                then();
            else if (late)
                late();
            else
                Fail(QString::fromLatin1(what));
        });
        poll->start(10);
    }

    void Prepare()
    {
        if (Case.Prepare)
            Case.Prepare(*this);
        if (!FFailed)
            Measure();
    }

    void Measure()
    {
        SimCommand(QStringLiteral("received clear"));
        if (FFailed)
            return;
        FBeat.Start(Case.SpanMs, [this] { Measured(); });
        if (Case.Act)
            QTimer::singleShot(0, this, [this] { Case.Act(*this); });
        if (Case.SplitAt)
            When([this] { return Shown(Case.SplitAt) != nullptr; }, "the window did not open",
                 [this] {
                     FBeat.Mark();
                     FSplitMs = FBeat.ElapsedMs();
                 });
    }

    void Measured()
    {
        Received = Sim.Received();
        // A warning is a failure to talk to the instrument: the figure would not be the case's.
        const QString problem = Operator.Warnings > 0 ? QStringLiteral("the program warned")
                                : Case.Check          ? Case.Check(*this)
                                                      : QString();
        if (!problem.isEmpty())
            return Fail(problem);
        std::printf("%s: longest gap %ld ms\n", Case.Name, std::lround(FBeat.LongestMs()));
        std::fflush(stdout);
        const auto [over, overMs] = FBeat.Over(30);
        std::fprintf(stderr,
                     "  %d ticks in %.1f s, median gap %.1f ms, %d gaps over 30 ms (%.0f ms in "
                     "all), %d commands reached the instrument\n",
                     FBeat.Ticks(), Case.SpanMs / 1000.0, FBeat.MedianMs(), over, overMs,
                     int(Received.size()));
        if (FSplitMs >= 0)
            std::fprintf(stderr,
                         "  %s on screen after %lld ms; longest gap before %.0f ms, after %.0f "
                         "ms\n",
                         Case.SplitAt, FSplitMs, FBeat.LongestBeforeMarkMs(),
                         FBeat.LongestAfterMarkMs());
        CloseWindows();
    }

    void Fail(const QString &why)
    {
        std::fprintf(stderr, "bench_gui: %s: %s\n", Case.Name, qPrintable(why));
        FFailed = true;
        CloseWindows();
    }

    // As the operator ends the session: an open modal window closed, then "Close" pressed (a
    // running self test stops at its next step and hands the instrument back first).
    void CloseWindows()
    {
        if (FClosing)
            return;
        FClosing = true;
        Operator.CloseModals();
        if (!Windows) {
            FLoop.quit();
            return;
        }
        if (auto *close =
                Windows->Main()->findChild<QAbstractButton *>(QStringLiteral("CloseButton")))
            QTimer::singleShot(0, close, &QAbstractButton::click);
        When([this] { return Windows->Closed(); }, "", [this] { FLoop.quit(); }, CloseTimeoutMs,
             [this] {
                 // Nothing left to measure or to hand back cleanly; the launcher stops sldsim
                 // and removes the folder.
                 std::fprintf(stderr, "bench_gui: %s: the main window does not close\n", Case.Name);
                 std::fflush(stdout);
                 std::_Exit(1);
             });
    }

    QEventLoop FLoop;
    THeartbeat FBeat;
    qint64 FSplitMs = -1;
    bool FFailed = false;
    bool FClosing = false;
};

QString DataRecords(int *count)
{
    QFile f(DataLog::FilePath());
    *count = f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    return f.fileName();
}

std::vector<TCase> Cases()
{
    const QString code = QString::fromLatin1(AccessCode);
    return {
        {.Name = "slow replies",
         .Prepare = [](TRun &r) { r.SimCommand(QStringLiteral("fault late 450")); },
         .Check =
             [](TRun &r) {
                 if (r.Received.isEmpty())
                     return QStringLiteral("no query reached the instrument");
                 return r.Windows->Polling() ? QString()
                                             : QStringLiteral("the connection was lost");
             }},
        {.Name = "self test",
         .SimArgs = {"--type", "KTX-S"},
         .SpanMs = SelfTestSpanMs,
         .Act = [](TRun &r) { r.Click("SelfTestButton"); },
         .Check =
             [](TRun &r) {
                 const QWidget *st = r.Shown("SelfTestForm");
                 const auto *view =
                     st ? st->findChild<QTextEdit *>(QStringLiteral("ReportView")) : nullptr;
                 const QString report = view ? view->toPlainText() : QString();
                 if (r.Operator.Confirms == 0 || !report.contains(QStringLiteral("Optical unit:")))
                     return QStringLiteral("the self test did not run");
                 const bool whole = report.contains(QStringLiteral("All SLDs activated"));
                 std::fprintf(stderr, "  the run %s within the span\n",
                              whole ? "ended" : "did not end");
                 return QString();
             }},
        // Measured from the press: entering service mode and opening the window, then its
        // polling; the context splits the two.
        {.Name = "service window",
         .SimArgs = {"--access-code", code},
         .Service = "SERVICEVIEW=1\nACCESSCODE=" + code.toLatin1() + "\n",
         .Act = [](TRun &r) { r.Click("ServiceModeButton"); },
         .SplitAt = "ServiceWindow",
         .Check =
             [](TRun &r) {
                 const int polls = r.ReceivedCount(QStringLiteral("UT"));
                 std::fprintf(stderr, "  the service window polled \"UT\" %d times\n", polls);
                 return polls > 0 ? QString() : QStringLiteral("the service window did not poll");
             }},
        // Closing the port hands the instrument back to front-panel control: the window
        // reconnects to a local instrument, which it does not poll.
        {.Name = "reconnect",
         .Act = [](TRun &r) { r.Click("ConnectionButton"); },
         .Check =
             [](TRun &r) {
                 const qsizetype probe = r.Received.lastIndexOf(QStringLiteral("I"));
                 if (probe < 0)
                     return QStringLiteral("the port was not reopened");
                 std::fprintf(stderr, "  on the line: %s\n", qPrintable(r.Received.join(u' ')));
                 return r.Windows->Connected() ? QString()
                                               : QStringLiteral("not connected after reopening");
             }},
        {.Name = "data log",
         .Prepare = [](TRun &r) { r.Type("Edit1", QStringLiteral("1")); },
         .Act = [](TRun &r) { r.Click("DataLogCheckBox"); },
         .Check =
             [](TRun &) {
                 int records = 0;
                 const QString file = DataRecords(&records);
                 std::fprintf(stderr, "  %d records in %s\n", records,
                              qPrintable(QFileInfo(file).fileName()));
                 return records > 0 ? QString() : QStringLiteral("no record was written");
             }},
    };
}

int RunCases(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Closing a case's main window ends that case, not the benchmark.
    QApplication::setQuitOnLastWindowClosed(false);
    TOperator op;
    SetDialogSeam(&op);
    bool ok = true;
    for (const TCase &c : Cases()) {
        op.Confirms = op.Warnings = 0;
        TRun run(c, op);
        ok = run.Exec() && ok;
    }
    SetDialogSeam(nullptr);
    return ok ? 0 : 1;
}

// ---- The launcher: runs a copy of this program from a private folder --------------------------

volatile std::sig_atomic_t ChildGroup = 0;
volatile std::sig_atomic_t StopAsked = 0;

void ForwardStop(int)
{
    StopAsked = 1;
    if (ChildGroup > 0)
        kill(-pid_t(ChildGroup), SIGTERM);
}

int RunPrivateCopy(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/bench_gui-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_gui: no temporary folder: %s\n", qPrintable(dir.errorString()));
        return 1;
    }
    const QString self = QCoreApplication::applicationFilePath();
    const QString copy = dir.filePath(QStringLiteral("bench_gui"));
    if (::link(QFile::encodeName(self).constData(), QFile::encodeName(copy).constData()) != 0 &&
        !(QFile::copy(self, copy) && QFile::setPermissions(copy, QFile::permissions(self)))) {
        std::fprintf(stderr, "bench_gui: cannot copy itself to %s\n", qPrintable(dir.path()));
        return 1;
    }

    QProcess child;
    child.setProgram(copy);
    child.setArguments(app.arguments().mid(1));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(PrivateCopyVar), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The copy and its sldsim form a group of their own: what a crash leaves is stopped with it.
    child.setChildProcessModifier([] { setpgid(0, 0); });
    struct sigaction sa {
    };
    sa.sa_handler = ForwardStop;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &sa, nullptr);
    child.start();
    if (!child.waitForStarted()) {
        std::fprintf(stderr, "bench_gui: cannot start %s: %s\n", qPrintable(copy),
                     qPrintable(child.errorString()));
        return 1;
    }
    ChildGroup = std::sig_atomic_t(child.processId());
    if (StopAsked)
        kill(-pid_t(ChildGroup), SIGTERM);
    if (!child.waitForFinished(RunLimitMs)) {
        std::fprintf(stderr, "bench_gui: no end after %d s\n", RunLimitMs / 1000);
        kill(-pid_t(ChildGroup), SIGTERM);
        child.waitForFinished(5000);
    }
    const bool clean = child.exitStatus() == QProcess::NormalExit;
    if (!clean)
        kill(-pid_t(ChildGroup), SIGTERM);
    ChildGroup = 0;
    return clean ? child.exitCode() : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet(PrivateCopyVar))
        return RunPrivateCopy(argc, argv);
    return RunCases(argc, argv);
}
