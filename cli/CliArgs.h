#pragma once
// sldctl's command line: the subcommands, their arguments and options, and the help text with
// the JSON keys. Everything that can be judged without the instrument is judged here, so bad
// input ends before the port is opened.

#include "core/SelfTestProcedure.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

enum class TCommand {
    Identify,
    Status,
    Remote,
    Local,
    Sld,
    Switch,
    SwitchStore,
    Watch,
    SelfTest,
    Send,
    Serve,
    Log
};

struct TCliRequest {
    TCommand Command = TCommand::Status;
    QString Port; // --port; empty: [COMPORT] NAME
    bool Json = false;
    bool StayRemote = false;
    double WaitS = 0;       // --wait: seconds to wait for the instrument before the command
    bool Direct = false;    // --direct: the port itself, never a holder's socket
    QString Group;          // serve --group: also served to this group
    bool UntilIdle = false; // serve --until-idle: ends once its last client has gone

    int Channel = 0;                       // sld: 1..4, or Commands::AllSlds
    int SwitchNumber = 0;                  // switch: 1..8
    bool On = false;                       // sld, switch
    std::optional<int> DelayMs;            // sld --delay
    double IntervalS = 1;                  // watch --interval
    std::optional<qint64> Count;           // watch --count
    QString CsvPath, DatPath;              // watch --csv, --dat
    QString RtfPath, TextPath;             // selftest --rtf, --text
    std::optional<TSelfTestTiming> Timing; // selftest --selftest-timing (a test aid)
    QString Line;                          // send
    QDateTime Since;                       // log --since; invalid: every record
};

struct TCliParse {
    enum TKind { Run, Help, Version, Error } Kind = Error;
    TCliRequest Request;
    QString Text; // help text, or the one-line error
};

TCliParse ParseCliArguments(const QStringList &arguments, const QString &settingsPath);

// The switch names as the program's switch list shows them, for n channels.
QStringList SwitchNames(int channelCount);
