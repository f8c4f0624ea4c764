#pragma once
// Shared by the service window's tests: a dialog seam that answers without blocking (and can
// run a nested event loop the way a real message box does), and a rig of the simulated
// instrument in service mode, the global driver opened on it, and the window shown.

#include "AppGlobals.h"
#include "Dialogs.h"
#include "MainFormOpticalUnit.h"
#include "SimProcess.h"
#include "uSLDriverUnit.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFont>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

class TServiceSeam : public TDialogSeam
{
public:
    void Message(QWidget *, const QString &text) override
    {
        Messages << text;
        if (NestedLoopMs > 0) {
            // A modal message box runs its own event loop: timers keep ticking inside it.
            const int before = Form ? Form->SentCount() : 0;
            QEventLoop loop;
            QTimer::singleShot(NestedLoopMs, &loop, &QEventLoop::quit);
            if (DuringLoop)
                QTimer::singleShot(NestedLoopMs / 3, DuringLoop);
            loop.exec();
            SentDuringLoop += (Form ? Form->SentCount() : 0) - before;
        }
    }
    bool Confirm(QWidget *, const QString &) override { return false; }
    int ExecModal(QDialog *) override { return 0; }

    QStringList Messages;
    int NestedLoopMs = 0;
    int SentDuringLoop = 0;
    std::function<void()> DuringLoop;
    TForm1 *Form = nullptr;
};

// The instrument in service mode, the global driver on it with its error log on, the window.
class TServiceRig
{
public:
    TServiceRig(const QStringList &simArgs, TServiceSeam &seam)
        : Sim(QStringList(simArgs) << "--remote"
                                   << "--settle"
                                   << "0")
    {
        QFont::insertSubstitutions("Tahoma", {"Liberation Sans", "Arial"});
        if (Sim.PtyPath().isEmpty())
            qFatal("sldsim did not start: %s", qPrintable(Sim.ErrorText()));
        LogPath = Dir.filePath("service.err");
        Drv = std::make_unique<TSLDriver>();
        Drv->SetErrLogPath(LogPath);
        Drv->ErrLog_fl = true;
        Drv->SetMessageHook([](const QString &t) { Dialogs().Message(nullptr, t); });
        Drv->SetProcessEventsHook([] { QCoreApplication::processEvents(); });
        FOuterDriver = SldDrv;
        FOuterForm = AppForms.Form1;
        SldDrv = Drv.get();
        Drv->Open(Sim.PtyPath());
        Drv->ProceedComand(QStringLiteral("MS~~~~"));
        if (!Drv->Connected || !Drv->ServiceMode)
            qFatal("the simulated instrument did not enter service mode");
        Form = std::make_unique<TForm1>();
        AppForms.Form1 = Form.get();
        seam.Form = Form.get();
        Form->show();
    }
    ~TServiceRig()
    {
        Form.reset();
        AppForms.Form1 = FOuterForm;
        Drv->Close();
        SldDrv = FOuterDriver;
    }

    // Marks the error log's end: SentLines() reports only what was sent after it.
    void Mark() { FMark = LogText().size(); }

    // Command lines the driver wrote since the mark, without their CR LF.
    QStringList SentLines() const
    {
        static const QRegularExpression re(QStringLiteral("SendLine (.*?)\r\n !EOL"),
                                           QRegularExpression::DotMatchesEverythingOption);
        QStringList lines;
        auto it = re.globalMatch(LogText().mid(FMark));
        while (it.hasNext())
            lines << it.next().captured(1);
        return lines;
    }

    QString LogText() const
    {
        QFile f(LogPath);
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
    }

    // Waits until the engine is idle: nothing pending and no reply awaited.
    bool WaitIdle(int ms = 5000)
    {
        return QTest::qWaitFor(
            [this] { return Form->PendingLine().isEmpty() && !Form->Awaiting(); }, ms);
    }

    QTemporaryDir Dir;
    TSimProcess Sim;
    QString LogPath;
    std::unique_ptr<TSLDriver> Drv;
    std::unique_ptr<TForm1> Form;

private:
    qsizetype FMark = 0;
    // A rig made while another is in use hands the globals back when it goes.
    TSLDriver *FOuterDriver = nullptr;
    TForm1 *FOuterForm = nullptr;
};

template <typename T> T *Child(QWidget *w, const QString &name)
{
    T *c = w->findChild<T *>(name);
    if (!c)
        qFatal("no control %s", qPrintable(name));
    return c;
}
