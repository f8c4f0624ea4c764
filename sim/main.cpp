// sldsim: the light source simulator on a pseudo-terminal. See --help.
#include "sim/SimPty.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("sldsim");
    TSimStartup startup;
    QString message;
    // Help exits 0 after printing the text, a usage error exits 2; only Run goes on.
    switch (ParseStartup(QCoreApplication::arguments(), startup, message)) {
    case TSimParse::Help:
        fputs(message.toLocal8Bit().constData(), stdout);
        return 0;
    case TSimParse::Error:
        fprintf(stderr, "sldsim: %s (see --help)\n", message.toLocal8Bit().constData());
        return 2;
    case TSimParse::Run:
        break;
    }
    // The instrument outlives pty, which keeps a reference to it and replaces it on a replug with
    // a serial.
    TSimInstrument instrument(startup.Instrument);
    instrument.SetFaults(startup.Faults);
    TSimPty pty(instrument, startup);
    const QString error = pty.Open();
    if (!error.isEmpty()) {
        fprintf(stderr, "sldsim: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    // The slave path is the first line on standard output, for whoever starts the simulator.
    printf("%s\n", pty.SlavePath().toLocal8Bit().constData());
    fflush(stdout);
    pty.Run();
    return 0;
}
