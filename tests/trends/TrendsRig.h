#pragma once
// Test fixture: the main window on sldsim with its recorder, and its trends window.

#include "core/TrendRecorder.h"
#include "tests/main/MainTestKit.h"
#include "ui/selftest/SelfTestWindow.h"
#include "ui/trends/TrendPlot.h"
#include "ui/trends/TrendsWindow.h"

#include <QElapsedTimer>

// The main window on sldsim (no answer latency).
struct TTrendsRig : TMainRig {
    TTrendsRig(TSeamDouble &seam, QStringList args, const QByteArray &ini = {})
        : TMainRig(seam,
                   args << "--latency"
                        << "0",
                   ini)
    {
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
    TTrendsWindow *Trends()
    {
        CtrlT();
        return Form->TrendsWindow();
    }

    // Ticks until pred holds, for at most ms: the sampler's records are read by the polling
    // cycle, which the tests tick.
    bool TickFor(const std::function<bool()> &pred, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!pred() && t.elapsed() < ms)
            TickUntil(pred, 20, 5);
        return pred();
    }
    // Ticks until each of these series has at least n samples.
    // Bounded by time, not by ticks: on a loaded machine the simulator's replies take longer,
    // and a tick that finds no reply yet reads nothing.
    bool PollUntil(const QStringList &keys, int n = 1)
    {
        const auto read = [&] {
            for (const QString &k : keys)
                if (Id(k) < 0 || Store().Count(Id(k)) < n)
                    return false;
            return true;
        };
        QElapsedTimer t;
        t.start();
        while (!read() && t.elapsed() < 60000)
            TickUntil(read, 100, 2);
        return read();
    }

    // What went over the line, in order: lines sent and what each read collected.
    QList<TWire::TEntry> Wire() const { return Rig.Wire.Entries(); }
};
