#pragma once
// Shared by the self-test tests: a report sink that keeps the lines and short settling waits;
// the simulator and driver come from the common rig (SimRig.h).

#include "core/SelfTestProcedure.h"
#include "tests/support/SimRig.h"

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
