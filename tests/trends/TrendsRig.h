#pragma once
// Test fixture: the main window on sldsim with its recorder, and its trends window.

#include "core/TrendRecorder.h"
#include "tests/main/MainTestKit.h"
#include "ui/selftest/SelfTestUnit.h"
#include "ui/trends/TrendPlot.h"
#include "ui/trends/TrendsUnit.h"

// The main window on sldsim (no answer latency) with events pumped inside queries, as the
// program has it.
struct TTrendsRig : TMainRig {
    TTrendsRig(TSeamDouble &seam, QStringList args, const QByteArray &ini = {})
        : TMainRig(seam,
                   args << "--latency"
                        << "0",
                   ini)
    {
        SldDrv->SetProcessEventsHook([] { QCoreApplication::processEvents(); });
    }
    ~TTrendsRig() { RemoveSettings(); }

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

    // What went over the line, in order: lines sent and what each read collected.
    QList<TWire::TEntry> Wire() const { return Rig.Wire.Entries(); }
};
