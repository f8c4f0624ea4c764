#pragma once
// Test fixture: the main window on sldsim with its recorder, and its trends window; the lines on
// the wire read back from the driver's error log.

#include "MainTestKit.h"
#include "SelfTestUnit.h"
#include "SimProcess.h"
#include "TrendPlot.h"
#include "TrendRecorder.h"
#include "TrendsUnit.h"

#include <QRegularExpression>
#include <QTemporaryDir>

class TTrendsSeam : public TTestSeam
{
public:
    QString SavePath; // the operator's answer; empty cancels
    int SaveAsked = 0;
    QString SaveFileName(QWidget *, const QString &, const QString &, const QString &,
                         const QString &) override
    {
        ++SaveAsked;
        return SavePath;
    }
};

// One entry of the error log: a line sent, or what a read collected.
struct TWireEntry {
    bool Sent;
    QString Text;
};

struct TTrendsRig {
    TSimProcess Sim;
    std::unique_ptr<TMainForm> Form;
    std::unique_ptr<TSelfTestForm> SelfTest;
    QTemporaryDir Dir;

    TTrendsRig(TTrendsSeam &seam, QStringList args, const QByteArray &ini = {})
        : Sim(args << "--settle"
                   << "0"
                   << "--latency"
                   << "0")
    {
        WriteSettings("[COMPORT]\nNAME=" + Sim.PtyPath().toLocal8Bit() +
                      "\n[SETTINGS]\nPOWERONDELAY=0\n[SERVICE]\nERRLOG=1\n" + ini);
        SetDialogSeam(&seam);
        Form = MakeMainForm(seam);
        SldDrv->SetErrLogPath(Dir.filePath("test.err"));
        SldDrv->SetProcessEventsHook([] { QCoreApplication::processEvents(); });
        SelfTest = std::make_unique<TSelfTestForm>(Form.get());
        AppForms.SelfTestForm = SelfTest.get();
        Form->show();
        Form->Timer1->stop(); // the test drives the ticks, or starts the timer itself
    }
    ~TTrendsRig()
    {
        Form->close();
        SelfTest.reset();
        Form.reset();
        AppForms = {};
        SetDialogSeam(nullptr);
        RemoveSettings();
    }

    TTrendStore &Store() { return Form->TrendRecorder()->Store(); }
    int Id(const QString &key) { return Store().Find(key); }
    // Ctrl+T on the main window, as the operator presses it there.
    void CtrlT()
    {
        QApplication::setActiveWindow(Form.get());
        QVERIFY(QTest::qWaitForWindowActive(Form.get()));
        QTest::keyClick(Form.get(), Qt::Key_T, Qt::ControlModifier);
    }
    TTrendsForm *Trends()
    {
        CtrlT();
        return Form->TrendsForm();
    }

    void Tick() { Form->Timer1Timer(); }
    bool TickUntil(const std::function<bool()> &pred, int max = 300)
    {
        for (int i = 0; i < max; ++i) {
            if (pred())
                return true;
            Tick();
            QTest::qWait(1);
        }
        return pred();
    }
    // Ticks until each of these series has at least n samples.
    bool PollUntil(const QStringList &keys, int n = 1)
    {
        return TickUntil(
            [&] {
                for (const QString &k : keys)
                    if (Id(k) < 0 || Store().Count(Id(k)) < n)
                        return false;
                return true;
            },
            2000);
    }

    QString Log() const
    {
        QFile f(SldDrv->ErrLogPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
    }
    QList<TWireEntry> Wire() const
    {
        QList<TWireEntry> out;
        for (const QString &entry : Log().split(" !EOL\r\n")) {
            const int s = entry.indexOf("SendLine "), g = entry.indexOf("GetLine ");
            if (s >= 0 && (g < 0 || s < g))
                out << TWireEntry{true, entry.mid(s + 9).trimmed()};
            else if (g >= 0)
                out << TWireEntry{false, entry.mid(g + 8)};
        }
        return out;
    }
    QStringList Sent() const
    {
        QStringList out;
        for (const TWireEntry &e : Wire())
            if (e.Sent)
                out << e.Text;
        return out;
    }
};
