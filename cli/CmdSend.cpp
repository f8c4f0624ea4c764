// send: one command line as service staff type it, and its reply. A mode command ("M...") is
// sent as it stands and its mode stays; any other line is sent under computer control, taken
// and given back as for every other command. A reply beginning with "!" is the instrument
// refusing the line: it is shown as any reply, and the exit status is 1.

#include "cli/CliOutput.h"
#include "cli/CliSession.h"
#include "cli/Subcommands.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "device/Protocol.h"

using namespace CliOut;

int RunSend(const TCliContext &c)
{
    const TCliRequest &r = c.Request;
    TCliSession s(r.StayRemote);
    if (const int rc = s.Open(c))
        return rc;
    // "MS" alone: the access code comes from the settings file, never from the command line.
    const QString line =
        r.Line == Commands::ToService({}) ? Commands::ToService(c.Settings.AccessCode) : r.Line;
    const QString shown = Protocol::MaskSecret(line);
    int rc = ExitOk;
    QString reply;
    // Device messages ("!") that came before the reply or instead of it: the driver's Query
    // decodes them on the way and waits on for the command's own reply.
    QString messages;
    const bool identification = line == Commands::Identify();
    if (!Commands::IsModeCommand(line) && !identification && !s.TakeControl()) {
        rc = ExitInstrument;
    } else if (s.Shared()) {
        // Through the holder: its rules judge the line; refused, nothing is printed but why.
        bool refused = false;
        s.SendShared(line, &reply, &refused);
        if (refused) {
            rc = ExitInstrument;
        } else if (!reply.contains(u'\n')) {
            Err(QStringLiteral("no reply to \"%1\"").arg(shown));
            rc = ExitInstrument;
        } else if (reply.startsWith(u'!')) {
            Err(QStringLiteral("the instrument refused \"%1\"").arg(shown));
            rc = ExitInstrument;
        }
    } else {
        // The line as it stands, not judged as a command of the program: its reply is shown.
        s.Step([&line, &reply, &messages](TDriver &drv) {
            const QMetaObject::Connection watch =
                QObject::connect(&drv, &TDriver::ReplyDecoded, [&messages](const QString &l) {
                    if (l.startsWith(u'!'))
                        messages += l;
                });
            reply = drv.Query(line);
            QObject::disconnect(watch);
            drv.ParseString(reply);
            return TCliSession::TOutcome{};
        });
        // A reply that begins with "!" is the instrument refusing the line, as is a device
        // message where no reply came.
        if (reply.startsWith(u'!') || (!reply.contains(u'\n') && !messages.isEmpty())) {
            Err(QStringLiteral("the instrument refused \"%1\"").arg(shown));
            rc = ExitInstrument;
        } else if (!reply.contains(u'\n')) {
            Err(QStringLiteral("no reply to \"%1\"").arg(shown));
            rc = ExitInstrument;
        }
    }
    s.Audit(QStringLiteral("raw_line"), {{QStringLiteral("line"), shown}}, rc == ExitOk);
    if (!s.Finish())
        rc = ExitInstrument;
    // Everything that came, in order, without its line ends; further lines follow on their own.
    QString text = messages + reply;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (text.endsWith(u'\n') || text.endsWith(u'\r'))
        text.chop(1);
    if (rc != ExitOk && text.isEmpty())
        return rc;
    const bool written =
        r.Json ? Out(JsonLine({{"command", shown}, {"reply", text}})) : Out(text + u'\n');
    return written ? rc : ExitInstrument;
}
