/*
 * Turns sldctl's argument list into a TCliParse: Run with a filled request, Help, Version, or
 * Error with a one-line message. ParseCliArguments declares every option on one
 * QCommandLineParser, takes the first positional word as the command and checks that command's own
 * arguments, then refuses options meant for other commands, and only then validates and copies
 * option values into the request. Every failure returns at once through one helper, so the first
 * problem found is the one reported and nothing later runs. The instrument and its port are never
 * touched here.
 */
#include "cli/CliArgs.h"

#include "device/Commands.h"
#include "device/SldChannel.h"

#include <QCommandLineParser>
#include <cmath>

namespace
{

// The help text, kept as a raw string so its column layout reaches --help unchanged;
// ParseCliArguments appends the settings-file paragraph with the real settings path after it.
const char *const Description =
    R"(Drives the light source from the command line and from scripts, on the same device
layer as the Tervalonique program. The program holds its port exclusively while it runs:
the two take turns.

Commands:
  identify                type, serial, firmware version, channel count
  status                  control mode, interlock, output power, heat-sink temperature,
                          the switches, and one row per channel
  remote | local          computer control ("MU", or "MC" for a type whose fourth
                          character is D), or front-panel control ("ML")
  sld N|all on|off        switch SLD N (1-4) or all SLDs; switching on while every SLD
                          is off waits the power-on delay first (--delay); the new state
                          is verified and a refusal is reported with its reason
  switch NAME|1-8 on|off  a device switch, named as the program shows it (any case):
                          SLD1 ENABLE .. SLD4 ENABLE, INTERLOCK, REMOTE CONTROL,
                          EXTERNAL MODULATION, POWER MONITOR
  switch store            store the switches in the instrument
  watch                   the data-log quantities: a live table on a terminal, one line
                          per sample otherwise; --csv and --dat log them to a file
  selftest                the program's self test: progress on stderr, the report on
                          stdout, saved with --rtf and --text
  send LINE               one command line, prints the reply (service staff); a reply
                          beginning with "!" is a refusal (exit status 1). "MS"
                          alone sends the access code of [SERVICE] ACCESSCODE; the code
                          is never taken from the command line and always shown masked
  serve                   hold the port and serve the instrument to other sldctl runs,
                          Python scripts and programs of this user on a local socket
                          ($XDG_RUNTIME_DIR/tervalonique/NAME.sock) until SIGTERM;
                          --group NAME also serves that group, --until-idle ends once
                          the last client has gone
  log                     the audit log (audit.jsonl beside the error log): when, from
                          where (window, sldctl, tango), by whom, the operation and its
                          result; --since TIME; needs no port

When another process holds the port and serves it (the program, the Tango server or
sldctl serve), every command runs through it with the same output and exit status;
--direct opens the port itself instead (and fails while someone holds it).

Commands that change the instrument take computer control when it is local and give it
back when they end (unless --stay-remote); identify, status and watch only ask. Ctrl+C or
SIGTERM ends watch, a power-on delay or a self test cleanly.

When the line is lost (a cable pulled, the instrument switched off) watch goes on: its
samples are empty (null in JSON, empty cells in CSV and DAT) while it waits for the
instrument, a message on stderr says so, and it carries on when the instrument is back with
the control mode it had. Another instrument plugged in ends it (exit status 1). Other
commands fail at once, or wait up to --wait seconds for the instrument before they start.

Exit status: 0 success; 1 the instrument refused or did not answer, or a delay or self test
was cut short; 2 usage error (nothing was sent); 3 the port cannot be opened.

JSON keys (--json: one object; watch: one object per line; null: not read):
  identify   port, type, serial, version, channels
  status     port, control (local|remote|service|error), interlock_open,
             output_power_mw (null unless the firmware reports it), heat_sink_c (null:
             no sensor), switches {NAME: bool}, channels [{channel, sld_on, temp_good,
             tec_error, sld_error, limit, mode (ACC|APC), i_set_ma, i_real_ma,
             t_real_ohm, ipd_real_ua}]
  remote, local  control
  sld        interlock_open, channels [{channel, sld_on}]
  switch     switches {NAME: bool}; switch store also stored (true)
  watch      time (ISO 8601), channels [{channel, i_tec_a, t_real_ohm, i_real_ma,
             ipd_real_ua}], output_power_mw, heat_sink_c
  selftest   report [lines], interrupted, rtf, text (paths or null)
  send       command (access code masked), reply
  log        one object per line, as audit.jsonl keeps it: time, front_end, user, host,
             pid, client_host, client_pid (a control-system client), client_user,
             client_program (a client of the shared socket), operation,
             arguments, result (done|refused|failed), reason, detail
)";

// Used only to list the accepted commands in error messages; the dispatch below compares each word
// itself, so a new command must be added both here and there.
const QStringList CommandWords = {"identify", "status",   "remote", "local", "sld", "switch",
                                  "watch",    "selftest", "send",   "serve", "log"};

// Case-insensitive, so "ON" and "Off" are accepted; on anything else it returns false and leaves
// *on as it was.
bool ParseOnOff(const QString &s, bool *on)
{
    // The comparison ignores case but not spacing, so " on" with a space is refused.
    if (s.compare(QStringLiteral("on"), Qt::CaseInsensitive) == 0)
        *on = true;
    else if (s.compare(QStringLiteral("off"), Qt::CaseInsensitive) == 0)
        *on = false;
    else
        return false;
    // Reached only after one of the two words matched and *on was written.
    return true;
}

// The longest time a value may name: a day.
constexpr double MaxSeconds = 86400;

} // namespace

// Builds the names in SwitchNumbers order; ParseCliArguments relies on that order to turn a name's
// position into a switch number.
QStringList SwitchNames(int channelCount)
{
    QStringList names;
    for (int n : SwitchNumbers(channelCount))
        names << QString::fromLatin1(SwitchName(n));
    return names;
}

// settingsPath appears only in the help text; nothing is read from it here.
TCliParse ParseCliArguments(const QStringList &arguments, const QString &settingsPath)
{
    TCliParse out;
    QCommandLineParser p;
    p.setApplicationDescription(QString::fromUtf8(Description) +
                                QStringLiteral("\nSettings: [COMPORT] NAME (the port), [SETTINGS] "
                                               "POWERONDELAY (ms, default 3000),\n[SERVICE] "
                                               "ACCESSCODE and ERRLOG of %1")
                                    .arg(settingsPath));
    // With this mode a single dash followed by a word, such as "-json", is read as the long option
    // rather than as a run of one-letter options.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption version({"v", "version"}, "Show the version.");
    const QCommandLineOption port("port",
                                  "Serial port (a name without \"/\" is under /dev); default "
                                  "[COMPORT] NAME of the settings file.",
                                  "NAME");
    const QCommandLineOption json("json", "Print the result as JSON (keys above).");
    const QCommandLineOption stay("stay-remote",
                                  "Leave the instrument under computer control at the end.");
    const QCommandLineOption delay("delay",
                                   "sld: power-on delay in ms (0-600000); default [SETTINGS] "
                                   "POWERONDELAY, 3000.",
                                   "MS");
    const QCommandLineOption interval("interval",
                                      "watch: seconds from one sample to the next (0-86400, "
                                      "fractions allowed; 0: as fast as the line allows). "
                                      "Default 1.",
                                      "S");
    const QCommandLineOption count("count", "watch: stop after N samples (N >= 1).", "N");
    const QCommandLineOption csv("csv",
                                 "watch: append one row per sample to FILE (a header row "
                                 "first when the file is new; ISO 8601 times), flushed per row.",
                                 "FILE");
    const QCommandLineOption dat("dat",
                                 "watch: append records in the program's data-log format "
                                 "(Tervalonique.dat) to FILE.",
                                 "FILE");
    const QCommandLineOption rtf("rtf", "selftest: save the report as RTF, as the program does.",
                                 "FILE");
    const QCommandLineOption text("text", "selftest: save the report as plain text.", "FILE");
    const QCommandLineOption since("since",
                                   "log: only the records from TIME on (ISO 8601: 2026-12-13, "
                                   "2026-12-13T15:00, with an offset or in local time).",
                                   "TIME");
    const QCommandLineOption wait("wait",
                                  "Wait up to S seconds (0-86400) for an instrument that does not "
                                  "answer or whose port is not there yet, trying again by "
                                  "itself; default 0: fail at once. watch goes on through a "
                                  "lost line in any case.",
                                  "S");
    const QCommandLineOption direct("direct",
                                    "Open the port itself, never through the process that holds "
                                    "and serves it.");
    const QCommandLineOption group("group", "serve: also serve the members of group NAME.", "NAME");
    const QCommandLineOption untilIdle("until-idle", "serve: end once the last client has gone.");
    // A test aid: the self test's waits (stable, bound, sleep) in ms instead of 5000,15000,500.
    QCommandLineOption timing("selftest-timing", "Self-test waits in ms.", "STABLE,BOUND,SLEEP");
    // Hidden from --help but still parsed; the option cross-check below accepts it only with
    // selftest.
    timing.setFlags(QCommandLineOption::HiddenFromHelp);
    p.addOptions({help, version, port, json, stay, delay, interval, count, csv, dat, rtf, text,
                  since, wait, direct, group, untilIdle, timing});
    p.addPositionalArgument(QStringLiteral("command"), QStringLiteral("See Commands above."),
                            QStringLiteral("command [arguments]"));

    // Marks the result as an error and returns a copy of out, so a partly filled Request may come
    // back with it; callers go by Kind, not by the request.
    const auto fail = [&out](const QString &text) {
        out.Kind = TCliParse::Error;
        out.Text = text;
        return out;
    };
    // Unknown options and options missing their value fail here, before help or version is looked
    // at, so "--help --bogus" reports an error rather than the help.
    if (!p.parse(arguments))
        return fail(p.errorText() + QStringLiteral(" (see sldctl --help)"));
    // Help is checked before version and before any command, so it needs no command and wins when
    // both are given.
    if (p.isSet(help)) {
        out.Kind = TCliParse::Help;
        out.Text = p.helpText();
        return out;
    }
    if (p.isSet(version)) {
        out.Kind = TCliParse::Version;
        out.Text = QStringLiteral("sldctl ") + QStringLiteral(TERVALONIQUE_VERSION);
        return out;
    }

    // What follows the command word: arguments of that command only, since options were already
    // taken out by the parser.
    QStringList args = p.positionalArguments();
    const QString accepted = CommandWords.join(QStringLiteral(", "));
    if (args.isEmpty())
        return fail(QStringLiteral("no command given; one of: ") + accepted);
    const QString word = args.takeFirst();
    TCliRequest &r = out.Request;
    // An unset --port gives an empty string, which the request treats as "use the settings file";
    // the check below separates that from a --port given with an empty value.
    r.Port = p.value(port);
    r.Json = p.isSet(json);
    r.StayRemote = p.isSet(stay);
    if (p.isSet(port) && r.Port.isEmpty())
        return fail(QStringLiteral("--port needs a port name, e.g. ttyUSB0"));

    // Records the command first and then reports whether any extra arguments remain, so each
    // no-argument command is one call plus its own message.
    const auto noArgs = [&](TCommand c) {
        r.Command = c;
        return args.isEmpty();
    };
    if (word == u"identify") {
        if (!noArgs(TCommand::Identify))
            return fail(QStringLiteral("identify takes no arguments"));
    } else if (word == u"status") {
        if (!noArgs(TCommand::Status))
            return fail(QStringLiteral("status takes no arguments"));
    } else if (word == u"remote") {
        if (!noArgs(TCommand::Remote))
            return fail(QStringLiteral("remote takes no arguments"));
    } else if (word == u"local") {
        if (!noArgs(TCommand::Local))
            return fail(QStringLiteral("local takes no arguments"));
    } else if (word == u"sld") {
        r.Command = TCommand::Sld;
        // Exactly two arguments, and the state is checked before the channel, so "sld 5 maybe"
        // gets the usage line rather than "bad SLD". Example: "sld 2 on" sets Channel 2 and On
        // true; "sld ALL off" gives AllSlds.
        if (args.size() != 2 || !ParseOnOff(args[1], &r.On))
            return fail(QStringLiteral("usage: sld N|all on|off, with N 1-4"));
        bool ok = false;
        const int n = args[0].toInt(&ok);
        // "all" is tested before the number; toInt fails on it anyway, so the order only matters
        // for the message.
        if (args[0].compare(QStringLiteral("all"), Qt::CaseInsensitive) == 0)
            r.Channel = Commands::AllSlds;
        else if (ok && n >= 1 && n <= 4)
            r.Channel = n;
        else
            return fail(QStringLiteral("bad SLD \"%1\": 1, 2, 3, 4 or all").arg(args[0]));
    } else if (word == u"switch") {
        r.Command = TCommand::Switch;
        if (args.size() == 1 &&
            args[0].compare(QStringLiteral("store"), Qt::CaseInsensitive) == 0) {
            r.Command = TCommand::SwitchStore;
        } else {
            // The last argument is the state and everything before it is the name, so a name with
            // a space works quoted or unquoted.
            if (args.size() < 2 || !ParseOnOff(args.last(), &r.On))
                return fail(QStringLiteral("usage: switch NAME|1-8 on|off, or switch store"));
            args.removeLast();
            // Joining with single spaces and simplifying makes ["remote", "control"] and "REMOTE
            // CONTROL" both compare as one name against the list.
            const QString name = args.join(u' ').simplified();
            bool ok = false;
            const int n = name.toInt(&ok);
            const QStringList names = SwitchNames(4);
            // Walks the list from its end; i stays -1 when no name matches.
            qsizetype i = names.size() - 1;
            while (i >= 0 && names[i].compare(name, Qt::CaseInsensitive) != 0)
                --i;
            // A number wins over a name; any number 1-8 is accepted here, without regard to how
            // many channels the instrument has. Example: "switch 3 on" gives 3, "switch interlock
            // off" gives the position of INTERLOCK in the list plus one.
            if (ok && n >= 1 && n <= 8)
                r.SwitchNumber = n;
            else if (i >= 0)
                r.SwitchNumber = int(i) + 1; // the list order is the switch order
            else
                return fail(QStringLiteral("unknown switch \"%1\": one of %2, or 1-8")
                                .arg(name, names.join(QStringLiteral(", "))));
        }
    } else if (word == u"watch") {
        if (!noArgs(TCommand::Watch))
            return fail(QStringLiteral("watch takes options only: --interval, --count, --csv, "
                                       "--dat"));
    } else if (word == u"selftest") {
        if (!noArgs(TCommand::SelfTest))
            return fail(QStringLiteral("selftest takes options only: --rtf, --text"));
    } else if (word == u"send") {
        r.Command = TCommand::Send;
        // Exactly one argument, so a command line containing spaces must reach the program as one
        // shell word.
        if (args.size() != 1 || args[0].isEmpty())
            return fail(QStringLiteral("usage: send LINE (one command line, quoted if needed)"));
        r.Line = args[0];
        // The length limit is checked first, so an over-long line gets its own message with both
        // counts instead of the generic not-sendable one.
        if (r.Line.size() > Commands::LongestLine)
            return fail(QStringLiteral("send: the line has %1 characters; no command of the "
                                       "instrument has more than %2. Nothing was sent.")
                            .arg(r.Line.size())
                            .arg(Commands::LongestLine));
        // Whatever Commands::Sendable refuses never leaves here; the message wording comes from
        // Commands so it matches other front ends.
        if (!Commands::Sendable(r.Line))
            return fail(QStringLiteral("send: ") +
                        Commands::NotSendableMessage(QStringLiteral("The line")));
        // A service request is accepted only when it equals the bare form Commands::ToService
        // builds without a code, so a code typed on the command line is always refused.
        if (Commands::IsServiceRequest(r.Line) && r.Line != Commands::ToService({}))
            return fail(QStringLiteral("send: the access code is never taken from the command "
                                       "line; send \"MS\" alone and it comes from [SERVICE] "
                                       "ACCESSCODE"));
    } else if (word == u"serve") {
        if (!noArgs(TCommand::Serve))
            return fail(QStringLiteral("serve takes options only: --port, --group, --until-idle"));
    } else if (word == u"log") {
        if (!noArgs(TCommand::Log))
            return fail(QStringLiteral("log takes options only: --since, --json"));
    } else {
        return fail(QStringLiteral("unknown command \"%1\": one of %2").arg(word, accepted));
    }

    // Options that belong to other commands are a mistake, not something to ignore.
    const auto only = [&](const QCommandLineOption &o, std::initializer_list<TCommand> cmds,
                          const char *which) -> bool {
        // An option that was not given never makes a conflict.
        if (!p.isSet(o))
            return true;
        for (TCommand c : cmds)
            if (r.Command == c)
                return true;
        // Uses the option's last name, e.g. "--stay-remote", and leaves the message in out.Text
        // because the caller passes that text on to fail.
        out.Text = QStringLiteral("--%1 applies to %2 only")
                       .arg(o.names().constLast(), QLatin1String(which));
        return false;
    };
    // The || chain stops at the first misplaced option, so only that one is reported. Example:
    // "status --delay 100" ends with "--delay applies to sld only". serve and log are missing from
    // the --direct and --wait lists, and remote, local, identify, status and watch from
    // --stay-remote, so those pairs fail too.
    if (!only(delay, {TCommand::Sld}, "sld") || !only(interval, {TCommand::Watch}, "watch") ||
        !only(count, {TCommand::Watch}, "watch") || !only(csv, {TCommand::Watch}, "watch") ||
        !only(dat, {TCommand::Watch}, "watch") || !only(rtf, {TCommand::SelfTest}, "selftest") ||
        !only(text, {TCommand::SelfTest}, "selftest") ||
        !only(timing, {TCommand::SelfTest}, "selftest") || !only(since, {TCommand::Log}, "log") ||
        !only(group, {TCommand::Serve}, "serve") || !only(untilIdle, {TCommand::Serve}, "serve") ||
        !only(direct,
              {TCommand::Identify, TCommand::Status, TCommand::Remote, TCommand::Local,
               TCommand::Sld, TCommand::Switch, TCommand::SwitchStore, TCommand::Watch,
               TCommand::SelfTest, TCommand::Send},
              "the commands that use the port") ||
        !only(wait,
              {TCommand::Identify, TCommand::Status, TCommand::Remote, TCommand::Local,
               TCommand::Sld, TCommand::Switch, TCommand::SwitchStore, TCommand::Watch,
               TCommand::SelfTest, TCommand::Send},
              "the commands that use the port") ||
        !only(stay,
              {TCommand::Sld, TCommand::Switch, TCommand::SwitchStore, TCommand::SelfTest,
               TCommand::Send},
              "sld, switch, selftest and send"))
        return fail(out.Text);

    // Values are read only after the cross-check, so each one below belongs to the command given.
    r.Direct = p.isSet(direct);
    r.Group = p.value(group);
    r.UntilIdle = p.isSet(untilIdle);
    // Same rule as --port: given but empty is an error rather than "no group".
    if (p.isSet(group) && r.Group.isEmpty())
        return fail(QStringLiteral("--group needs a group name"));
    if (p.isSet(delay)) {
        bool ok = false;
        const int ms = p.value(delay).toInt(&ok);
        // toInt refuses fractions such as "1.5", so the delay is whole milliseconds from 0 to
        // 600000.
        if (!ok || ms < 0 || ms > 600000)
            return fail(QStringLiteral("bad --delay \"%1\": whole milliseconds from 0 to 600000")
                            .arg(p.value(delay)));
        r.DelayMs = ms;
    }
    if (p.isSet(interval)) {
        bool ok = false;
        const double s = p.value(interval).toDouble(&ok);
        if (!ok || !std::isfinite(s) || s < 0 || s > MaxSeconds)
            return fail(QStringLiteral("bad --interval \"%1\": seconds from 0 to 86400, e.g. 0.5")
                            .arg(p.value(interval)));
        r.IntervalS = s;
    }
    if (p.isSet(wait)) {
        bool ok = false;
        const double s = p.value(wait).toDouble(&ok);
        // The same bounds and checks as --interval, applied to --wait.
        if (!ok || !std::isfinite(s) || s < 0 || s > MaxSeconds)
            return fail(QStringLiteral("bad --wait \"%1\": seconds from 0 to 86400, e.g. 30")
                            .arg(p.value(wait)));
        r.WaitS = s;
    }
    if (p.isSet(count)) {
        bool ok = false;
        // Read as a 64-bit number with a lower bound of 1 and no upper bound.
        const qint64 n = p.value(count).toLongLong(&ok);
        if (!ok || n < 1)
            return fail(
                QStringLiteral("bad --count \"%1\": a whole number from 1").arg(p.value(count)));
        r.Count = n;
    }
    // For each file option, copies its value (empty when unset) into its request field and refuses
    // one given with an empty value.
    for (const auto &[o, to] : {std::pair{&csv, &r.CsvPath}, std::pair{&dat, &r.DatPath},
                                std::pair{&rtf, &r.RtfPath}, std::pair{&text, &r.TextPath}}) {
        *to = p.value(*o);
        if (p.isSet(*o) && to->isEmpty())
            return fail(QStringLiteral("--%1 needs a file name").arg(o->names().constLast()));
    }
    if (p.isSet(since)) {
        const QString t = p.value(since).trimmed();
        // A full date-time is tried first; only when that is invalid is a bare date tried, taken
        // from the start of that day in local time.
        r.Since = QDateTime::fromString(t, Qt::ISODateWithMs);
        if (!r.Since.isValid()) {
            const QDate day = QDate::fromString(t, Qt::ISODate);
            if (day.isValid())
                r.Since = day.startOfDay();
        }
        if (!r.Since.isValid())
            return fail(QStringLiteral("bad --since \"%1\": a time in ISO 8601, e.g. 2026-12-13 "
                                       "or 2026-12-13T15:00")
                            .arg(p.value(since)));
    }
    if (p.isSet(timing)) {
        // ParseSelfTestTiming returns an empty optional for a value it cannot use, and that empty
        // result is the failure tested below.
        r.Timing = ParseSelfTestTiming(p.value(timing));
        if (!r.Timing)
            return fail(QStringLiteral("bad --selftest-timing \"%1\": STABLE,BOUND,SLEEP in ms")
                            .arg(p.value(timing)));
    }
    // Run is set only here, after every check has passed, so any earlier return leaves Kind as
    // Error or Help or Version.
    out.Kind = TCliParse::Run;
    return out;
}
