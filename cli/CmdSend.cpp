// send: one command line as service staff type it, and its reply. A mode command ("M...") is
// sent as it stands and its mode stays; any other line is sent under computer control, taken
// and given back as for every other command.

#include "CliOutput.h"
#include "CliSession.h"
#include "Commands.h"
#include "Protocol.h"
#include "Subcommands.h"

using namespace CliOut;

int RunSend(const TCliContext &c)
{
    const TCliRequest &r = c.Request;
    TCliSession s;
    if (const int rc = s.Open(c.Port, c.Settings.ErrLog))
        return rc;
    // "MS" alone: the access code comes from the settings file, never from the command line.
    const QString line =
        r.Line == Commands::ToService({}) ? Commands::ToService(c.Settings.AccessCode) : r.Line;
    const QString shown = Protocol::MaskSecret(line);
    int rc = ExitOk;
    QString reply;
    const bool identification = line == Commands::Identify();
    if (!Commands::IsModeCommand(line) && !identification && !s.TakeControl()) {
        rc = ExitInstrument;
    } else {
        reply = s.Drv().Query(line);
        s.Drv().ParseString(reply);
        if (!reply.contains(u'\n')) {
            Err(QStringLiteral("no reply to \"%1\"").arg(shown));
            rc = ExitInstrument;
        }
    }
    if (!s.Finish(r.StayRemote))
        rc = ExitInstrument;
    if (rc != ExitOk && reply.isEmpty())
        return rc;
    // The reply as it came, without its line end; a second line (rare) follows on its own.
    QString text = reply;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (text.endsWith(u'\n') || text.endsWith(u'\r'))
        text.chop(1);
    const bool written =
        r.Json ? Out(JsonLine({{"command", shown}, {"reply", text}})) : Out(text + u'\n');
    return written ? rc : ExitInstrument;
}
