// sldctl: the light source from the command line. See --help.

#include "cli/CliArgs.h"
#include "cli/CliOutput.h"
#include "cli/CliSession.h"
#include "cli/CliSettings.h"
#include "cli/CliSignals.h"
#include "cli/Subcommands.h"
#include "core/IniFile.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sldctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TERVALONIQUE_VERSION));
    // Signal handling is set up before any argument is read or any subcommand runs.
    CliSignals::Install();

    const QString settingsPath = SettingsFilePath();
    const TCliParse parse = ParseCliArguments(QCoreApplication::arguments(), settingsPath);
    switch (parse.Kind) {
    case TCliParse::Help:
    case TCliParse::Version:
        // Help and version texts go to standard output; if writing them fails, the exit status is
        // ExitInstrument.
        return CliOut::Out(parse.Text + u'\n') ? ExitOk : ExitInstrument;
    case TCliParse::Error:
        CliOut::Err(parse.Text);
        return ExitUsage;
    case TCliParse::Run:
        break;
    }

    const TCliRequest &r = parse.Request;
    // The log subcommand runs before the settings file is read and before any port is needed.
    if (r.Command == TCommand::Log)
        return RunLog(r);
    const TCliSettings settings = ReadCliSettings(settingsPath);
    // A port given on the command line wins over the settings file; if neither gives one, it is a
    // usage error.
    const QString port = r.Port.isEmpty() ? settings.PortName : r.Port;
    if (port.isEmpty()) {
        CliOut::Err(QStringLiteral("no port: give --port NAME, or set [COMPORT] NAME in %1")
                        .arg(settingsPath));
        return ExitUsage;
    }
    const TCliContext c{r, settings, port};
    switch (r.Command) {
    case TCommand::Identify:
        return RunIdentify(c);
    case TCommand::Status:
        return RunStatus(c);
    case TCommand::Remote:
        return RunRemote(c);
    case TCommand::Local:
        return RunLocal(c);
    case TCommand::Sld:
        return RunSld(c);
    case TCommand::Switch:
        return RunSwitch(c);
    case TCommand::SwitchStore:
        return RunSwitchStore(c);
    case TCommand::Watch:
        return RunWatch(c);
    case TCommand::SelfTest:
        return RunSelfTest(c);
    case TCommand::Send:
        return RunSend(c);
    case TCommand::Serve:
        return RunServe(c);
    case TCommand::Log:
        break; // above
    }
    // Reached only for Log, which has already returned above, or for a command value the switch
    // does not name.
    return ExitUsage;
}
