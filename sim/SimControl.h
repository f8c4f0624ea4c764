#pragma once
// The simulator's control vocabulary: run-time commands read from standard input, the fault
// names they share with the command line, and the start options.

#include "sim/SimInstrument.h"

#include <QString>
#include <QStringList>

namespace SimControl
{

// Sets one fault from a value text ("on", "off", milliseconds, channel digits such as "13").
// Returns an error text, empty on success.
QString SetFault(TSimFaults &faults, const QString &name, const QString &value);
QString FaultsText(const TSimFaults &faults);

// Runs one run-time command line; returns the answer line ("ok ..." or "error: ...").
QString Execute(TSimInstrument &instrument, const QString &line);

// The answer to "received": "ok" and the command lines, each after a tab, the service access
// code masked ("MS****"): those fed to the instrument, then those still crossing the line.
QString ReceivedText(const std::vector<QByteArray> &fed, const std::vector<QByteArray> &crossing);

// Help text for the run-time commands and the faults.
QString Help();

} // namespace SimControl

// Everything the command line chooses.
struct TSimStartup {
    TSimOptions Instrument;
    TSimFaults Faults;
    int LatencyMs = 1;
    int Baud = 57600; // 0: the line takes no time
    QString Link;     // stable symlink to the slave, removed on exit
};

enum class TSimParse { Run, Help, Error };
// Parses the program's arguments (arguments[0] is the program). On Help, message is the help
// text; on Error, the reason.
TSimParse ParseStartup(const QStringList &arguments, TSimStartup &out, QString &message);
