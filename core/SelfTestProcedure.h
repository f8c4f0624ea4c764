#pragma once
// The self test of a connected instrument, apart from any window: it talks to the driver and
// writes its findings line by line to a report sink, so a window or a command-line front end
// can run it alike.

#include "device/SldChannel.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class TDriver;

// Receives the report while it grows. Lines are only appended, or extended in place while a
// column block is filled (index counts from 0, the first line the procedure wrote).
class TSelfTestReport
{
public:
    virtual ~TSelfTestReport() = default;
    virtual void LineAppended(const QString &line) = 0;
    virtual void LineChanged(int index, const QString &line) = 0;
};

// The procedure's waits. The defaults are the instrument's; tests shorten them.
struct TSelfTestTiming {
    int StableMs = 5000; // TEMP_GOOD must read set this long without a break
    int BoundMs = 15000; // no settling attempt starts later than this after switching on
    int SleepMs = 500;   // after switching SLDs on, before measuring the output power
};
// "STABLE,BOUND,SLEEP" in ms, each a whole number from 0 (a test aid that shortens the waits);
// nothing for other text.
std::optional<TSelfTestTiming> ParseSelfTestTiming(const QString &text);
// The same from the environment variable TERVALONIQUE_SELFTEST_TIMING, which tests of the
// servers set; nothing when it is not set or does not parse.
std::optional<TSelfTestTiming> SelfTestTimingFromEnvironment();

// "TIME = h:m:s" for an operating time in seconds; hours are not wrapped into days.
QString OperatingTimeText(qint64 seconds);

// How a run ended, for the front ends to show beside the report.
struct TSelfTestOutcome {
    bool Stopped = false;     // it did not reach its end: a stop request or a lost reply
    bool Interrupted = false; // a stop request (the operator, a signal, a shutdown)
    QString LostAt;           // the command whose reply did not come; empty when none was lost
    QStringList NotRestored;  // one sentence for each step that could not put the instrument back
    QString Summary;          // the report's closing line: what was put back
};

class TSelfTestProcedure
{
public:
    TSelfTestProcedure(TDriver &drv, TSelfTestReport &report, TSelfTestTiming timing = {});

    // Runs every step from the date line to restoring the control mode; returns at its end.
    // The caller holds the line (TDriver::TryLease) for the whole run. Findings become report
    // lines; only a stop request or a lost reply ends the measuring early, and either way the
    // run ends by putting the instrument back (RestoreAfterStop).
    void Run();

    const QStringList &Lines() const { return FLines; }

    // Called after every exchange; settlePoll marks the "UC?" polls of the settling check.
    std::function<void(const QString &command, const QString &reply, bool settlePoll)> OnExchange;
    // Asked before every exchange and during the waits. Once it answers true the measuring
    // ends: the run appends "Self test interrupted", switches the SLDs off, puts the channel
    // switches and the control mode back as it found them, and returns. A lost reply ends the
    // run the same way; Outcome() tells what could not be put back.
    std::function<bool()> StopRequested;
    bool Interrupted() const { return FOutcome.Interrupted; }
    const TSelfTestOutcome &Outcome() const { return FOutcome; }

private:
    // The end of a stopped run: each step once, within the driver's bounds for a connected
    // device, on what the instrument answers now; a step whose knowledge is missing is skipped.
    void RestoreAfterStop();
    bool RestoreSlds(QString &why);
    bool RestoreSwitchesAfterStop(QString &why);
    bool RestoreMode(QString &why);
    // One restoring exchange; false when the command's own reply did not come and decode.
    bool SendRestoring(const QString &command);
    bool Exchange(const QString &command, bool settlePoll, bool fullBound);
    void RestoreSwitches(const TSwitchesState &start);
    void CheckStop() const;
    // One exchange. Once the instrument is under remote control, a command that gets no
    // decodable reply ends the run: what follows would only repeat values read before.
    void Send(const QString &command, bool settlePoll = false);
    void SendUnjudged(const QString &command);
    void Steps(bool wasRemote);
    void Append(const QString &line);
    int BeginBlock(int rows); // appends the block's empty line and rows; returns row 0's index
    void AddCell(int row0, int row, const QString &text);
    QString ParamLine(int n, int i, bool set, bool factory) const;
    // Event-processing wait that lets no timer tick start an exchange in between.
    void Wait(int ms);

    void ParametersBlock();
    void FactoryBlock();
    void SetParamsBlock(bool factory);
    void RealDataBlock();
    void SettleChannel(int n);
    void SldBlock();
    void AllSlds();
    void SwitchAllOffOnce();

    TDriver &FDrv;
    TSelfTestReport &FReport;
    TSelfTestTiming FTiming;
    QStringList FLines;
    bool FJudged = false; // replies are judged from remote control on
    TSelfTestOutcome FOutcome;
    // What a stopped run needs to put the instrument back.
    bool FRestoring = false;
    bool FAskedRemote = false; // "MU" went out because the instrument was local
    bool FHaveSwitches = false;
    TSwitchesState FStartSwitches;
};
