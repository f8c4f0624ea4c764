#pragma once
// Shared by the main window's tests: the settings file beside the test program, a main window
// with its own fresh driver, and the main window on the simulator (TMainRig), made as the
// program makes them; the dialog seam and the simulator come from the common rig.

#include "core/ProgramSession.h"
#include "core/instrument/SelfTestRun.h"
#include "core/instrument/WindowCycle.h"
#include "device/Driver.h"
#include "tests/support/SeamDouble.h"
#include "tests/support/SimRig.h"
#include "ui/common/WindowPlacement.h"
#include "ui/main/MainWindow.h"
#include "ui/selftest/SelfTestWindow.h"
#include "ui/service/PowerAdjustmentDialog.h"
#include "ui/service/ServiceWindow.h"
#include "ui/settings/PortDialog.h"

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

inline void WriteSettings(const QByteArray &text)
{
    QFile f(SettingsFilePath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

inline QString ReadSetting(const QString &section, const QString &key)
{
    return TIniFile(SettingsFilePath()).ReadString(section, key, QStringLiteral("<absent>"));
}

inline void RemoveSettings()
{
    QFile::remove(SettingsFilePath());
}

// The main window with the session it is given: ended window first, as main.cpp has them.
struct TMainForm {
    std::unique_ptr<TProgramSession> Session;
    std::unique_ptr<TMainWindow> Window;

    TMainForm() = default;
    TMainForm(TMainForm &&) = default;
    TMainForm &operator=(TMainForm &&other)
    {
        reset();
        Session = std::move(other.Session);
        Window = std::move(other.Window);
        return *this;
    }
    ~TMainForm() { reset(); }
    TMainWindow *operator->() const { return Window.get(); }
    TMainWindow &operator*() const { return *Window; }
    TMainWindow *get() const { return Window.get(); }
    // The session's conversation with the instrument: tests drive its ticks and look at its
    // requests.
    TWindowCycle &Cycle() const { return Session->Cycle(); }
    void reset()
    {
        Window.reset();
        Session.reset();
    }
};

// A main window over drv (a fresh driver, which outlives the window), as the program makes
// them; with Caller the tests drive the cycle's ticks on their own thread.
inline TMainForm
MakeMainForm(TDriver &drv, TSeamDouble &seam,
             TProgramSession::TThreading threading = TProgramSession::TThreading::Caller)
{
    InstallFontSubstitutes();
    QObject::connect(&drv, &TDriver::Message,
                     [&seam](const QString &t) { seam.Message(nullptr, t); });
    TMainForm form;
    form.Session = std::make_unique<TProgramSession>(drv, threading);
    form.Window = std::make_unique<TMainWindow>(*form.Session);
    return form;
}

// The main window on sldsim with the windows it opens, as the program makes them, its settings
// file naming the simulator's port (error log on, the given power-on delay, then ini). The
// window opens the port itself; the rig records its driver's wire and keeps its error log.
// Polling is stopped: the test drives the ticks, or starts polling itself. With the
// cycle on a thread of its own, as the program has it, polling runs by itself.
struct TMainRig {
    TSimRig Rig;
    TDriver Drv; // the window's own, apart from the common rig's
    TMainForm Form;
    std::unique_ptr<TPortDialog> Settings;
    std::unique_ptr<TSelfTestWindow> SelfTest;
    std::unique_ptr<TServiceWindow> Service;
    std::unique_ptr<TPowerAdjustmentDialog> Power;
    TSimProcess &Sim = Rig.Sim;
    QTemporaryDir &Dir = Rig.Dir;

    TMainRig(TSeamDouble &seam, const QStringList &simArgs, const QByteArray &ini = {},
             int powerOnDelay = 0,
             TProgramSession::TThreading thread = TProgramSession::TThreading::Caller,
             const QByteArray &settings = {})
        : Rig(simArgs, TSimRig::OpenLater)
    {
        // Behind a link (unplugged and plugged back) the port is the link's path.
        const qsizetype link = simArgs.indexOf(QStringLiteral("--link"));
        const QString port = link >= 0 ? simArgs.value(link + 1) : Rig.Port();
        WriteSettings("[COMPORT]\nNAME=" + port.toLocal8Bit() +
                      "\n[SETTINGS]\nPOWERONDELAY=" + QByteArray::number(powerOnDelay) + "\n" +
                      settings + "[SERVICE]\nERRLOG=1\n" + ini);
        Form = MakeMainForm(Drv, seam, thread);
        Rig.Watch(Drv);
        Settings = std::make_unique<TPortDialog>(Form.get());
        SelfTest = std::make_unique<TSelfTestWindow>(Form.Session->SelfTest(), Form.get());
        Form.Session->SelfTest().Timing = {200, 2000, 20};
        Service = std::make_unique<TServiceWindow>(*Form.Session, Form.get());
        Power = std::make_unique<TPowerAdjustmentDialog>(*Form.Session, Form.get());
        Form->SetWindows({Settings.get(), SelfTest.get(), Service.get(), Power.get()});
        Form->show();
        if (thread == TProgramSession::TThreading::Caller)
            Form.Session->StopPolling();
    }
    ~TMainRig()
    {
        Form->close();
        Power.reset();
        Service.reset();
        SelfTest.reset();
        Settings.reset();
        Form.reset();
    }

    // Every command line the window's driver sent (access code masked), and its error log.
    QStringList Sent() const { return Rig.Sent(); }
    QStringList SentAfter(int n) const { return Sent().mid(n); }
    QString Log() const { return Rig.Log(); }

    // One polling tick, then what it handed to the window (a question, the self test, a dialog),
    // which the window does right after the tick.
    void Tick()
    {
        Form.Session->Tick();
        QCoreApplication::sendPostedEvents(Form.get(), QEvent::MetaCall);
    }
    // One data-logging tick, then the message it may have for the operator.
    void LogTick()
    {
        Form.Session->LogTick();
        QCoreApplication::sendPostedEvents(Form.get(), QEvent::MetaCall);
    }
    // Waits until a self test started from the window has ended and the cycle goes on.
    bool SelfTestEnded(int ms = 120000)
    {
        return QTest::qWaitFor([this] { return !SelfTest->Running() && !Form.Cycle().Resting(); },
                               ms);
    }
    // Ticks until pred holds, giving the simulator waitMs per tick; false after max ticks.
    bool TickUntil(const std::function<bool()> &pred, int max = 300, int waitMs = 1)
    {
        for (int i = 0; i < max; ++i) {
            if (pred())
                return true;
            Tick();
            QTest::qWait(waitMs);
        }
        return pred();
    }
    void TickIdle(int n)
    {
        for (int i = 0; i < n; ++i) {
            Tick();
            QTest::qWait(1);
        }
    }
    // Waits for the reply of what was sent last and parses it.
    bool Settle()
    {
        return TickUntil([this] { return !Form.Cycle().Awaiting(); });
    }
    QPushButton *Button(const char *name) { return Child<QPushButton>(Form.get(), name); }
};
