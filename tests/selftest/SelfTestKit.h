#pragma once
// Shared by the self-test tests: sldsim with a driver connected to it, a report sink that keeps
// the lines, and short settling waits.

#include "SelfTestProcedure.h"
#include "SimProcess.h"
#include "uSLDriverUnit.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTest>

// Waits short enough for tests; the settling logic is the same as with the real ones.
inline TSelfTestTiming FastTiming()
{
    TSelfTestTiming t;
    t.StableMs = 150;
    t.BoundMs = 600;
    t.SleepMs = 20;
    return t;
}

// Keeps the report and checks that a changed line only ever grows by cells at its end.
class TReportLines : public TSelfTestReport
{
public:
    void LineAppended(const QString &line) override { Lines << line; }
    void LineChanged(int index, const QString &line) override
    {
        if (index < 0 || index >= Lines.size() || !line.startsWith(Lines[index]))
            ++BadChanges;
        else
            Lines[index] = line;
    }
    QStringList Lines;
    int BadChanges = 0;
};

// sldsim with a driver opened on it; settling in the instrument is instant unless given.
struct TSimRig {
    TSimProcess Sim;
    TSLDriver Drv;
    QStringList Messages;
    explicit TSimRig(QStringList args)
        : Sim(args.contains(QStringLiteral("--settle"))
                  ? args
                  : args << QStringLiteral("--settle") << QStringLiteral("0"))
    {
        Drv.SetMessageHook([this](const QString &t) { Messages << t; });
        Drv.SetProcessEventsHook([] { QCoreApplication::processEvents(); });
        if (!Sim.PtyPath().isEmpty())
            Drv.Open(Sim.PtyPath());
    }
    ~TSimRig() { Drv.Close(); }
    // The simulator's one-line state summary.
    QString State() { return Sim.Command(QStringLiteral("state")); }
};
