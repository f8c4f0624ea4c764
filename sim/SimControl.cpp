/*
 * Turns fault names and values into TSimFaults fields, answers the run-time command lines and
 * parses the simulator's start options. The Faults table drives every fault path: SetFault parses
 * a value according to the entry's kind and writes it through the entry's member pointer,
 * FaultsText prints each entry back in table order, and Help lists each entry's text. Execute
 * changes a copy of the instrument's faults and applies the copy only after SetFault succeeds.
 * ParseStartup sends each --fault option through the same SetFault, so start options and run-time
 * commands accept the same values.
 */
#include "sim/SimControl.h"

#include <QCommandLineParser>

namespace
{

// How a fault's value is read: Flag as on/off, Ms as a millisecond count or on/off, Channels as a
// set of channel digits, and Bang as one of its positions.
enum class TKind { Flag, Ms, Channels, Bang };

struct TFaultDef {
    const char *Name;
    TKind Kind;
    // In each table entry only the member pointer that matches Kind is set; the others are null.
    bool TSimFaults::*Flag;
    int TSimFaults::*Ms;
    unsigned TSimFaults::*Mask;
    int OnValue;  // Ms: value of "on"
    int OffValue; // Ms: value of "off"
    const char *Help;
};

// hangup differs from the other Ms entries: "on" stores 0, meaning at once, and "off" stores -1,
// so FaultsText prints 0 for on and prints off only for -1.
const TFaultDef Faults[] = {
    {"noreply", TKind::Flag, &TSimFaults::NoReply, nullptr, nullptr, 0, 0,
     "on|off: commands take effect but nothing is answered"},
    {"late", TKind::Ms, nullptr, &TSimFaults::LateMs, nullptr, 400, 0,
     "MS|on|off: every reply leaves MS later (on: 400)"},
    {"pieces", TKind::Ms, nullptr, &TSimFaults::PiecesMs, nullptr, 20, 0,
     "MS|on|off: replies leave in three pieces, MS apart (on: 20)"},
    {"garbage", TKind::Flag, &TSimFaults::Garbage, nullptr, nullptr, 0, 0,
     "on|off: every reply is replaced by a garbage line"},
    {"bang", TKind::Bang, nullptr, nullptr, nullptr, 0, 0,
     "before|instead|off: a \"!Device message\" line before or instead of every reply"},
    {"nreply", TKind::Flag, &TSimFaults::NReply, nullptr, nullptr, 0, 0,
     "on|off: replies starting with U start with N"},
    {"nosettle", TKind::Channels, nullptr, nullptr, &TSimFaults::NoSettle, 0, 0,
     "CHANNELS|on|off: the TEC of these channels never settles"},
    {"tecerror", TKind::Channels, nullptr, nullptr, &TSimFaults::TecError, 0, 0,
     "CHANNELS|on|off: TEC_ERROR on these channels, their TEC stops"},
    {"slderror", TKind::Channels, nullptr, nullptr, &TSimFaults::SldError, 0, 0,
     "CHANNELS|on|off: SLD_ERROR on these channels, their SLD cannot be on"},
    {"interlock", TKind::Flag, &TSimFaults::InterlockOpen, nullptr, nullptr, 0, 0,
     "on|off: interlock open: output disabled, every SLD off"},
    {"storefail", TKind::Flag, &TSimFaults::StoreFail, nullptr, nullptr, 0, 0,
     "on|off: stores fail (UE0, SE0)"},
    {"errormode", TKind::Flag, &TSimFaults::ErrorMode, nullptr, nullptr, 0, 0,
     "on|off: the instrument is in error mode (ME) and refuses mode changes"},
    {"hangup", TKind::Ms, nullptr, &TSimFaults::HangupMs, nullptr, 0, -1,
     "MS|on|off: the pseudo-terminal hangs up MS after this is set (on: at once); final"},
};

// An exact, case-sensitive match on the table name; returns null for an unknown name.
const TFaultDef *FindFault(const QString &name)
{
    for (const TFaultDef &d : Faults)
        if (name == QLatin1String(d.Name))
            return &d;
    return nullptr;
}

int ParseSwitch(const QString &v) // 1 on, 0 off, -1 neither
{
    // An empty value counts as on, which is how "fault NAME" with no value and "--fault NAME" with
    // no "=" switch a fault on.
    if (v.isEmpty() || v == "on" || v == "1" || v == "true")
        return 1;
    if (v == "off" || v == "0" || v == "false")
        return 0;
    return -1;
}

// Lists the set channels as digits, e.g. mask 0x5 gives "13"; an empty mask prints "off", a word
// that SetFault also accepts.
QString ChannelsText(unsigned mask)
{
    QString s;
    for (int c = 1; c <= TSimInstrument::MaxChannels; ++c)
        if (mask & (1u << (c - 1)))
            s += QString::number(c);
    return s.isEmpty() ? QStringLiteral("off") : s;
}

} // namespace

QString SimControl::SetFault(TSimFaults &faults, const QString &name, const QString &value)
{
    const TFaultDef *d = FindFault(name);
    if (!d)
        return QStringLiteral("unknown fault \"%1\"").arg(name);
    const QString bad = QStringLiteral("bad value \"%1\" for fault %2").arg(value, name);
    const int sw = ParseSwitch(value);
    switch (d->Kind) {
    case TKind::Flag:
        if (sw < 0)
            return bad;
        faults.*(d->Flag) = sw == 1;
        return {};
    case TKind::Ms: {
        // Only "on", "off" or an empty value map to the entry's values here; "1" is a millisecond
        // count, so "late 1" delays by 1 ms rather than the 400 that on gives.
        if (value.isEmpty() || value == "on" || value == "off") {
            faults.*(d->Ms) = value == "off" ? d->OffValue : d->OnValue;
            return {};
        }
        bool ok = false;
        const int ms = value.toInt(&ok);
        // Counts that are not whole numbers, or lie outside 0 to 600000 ms, are refused.
        if (!ok || ms < 0 || ms > 600000)
            return bad;
        faults.*(d->Ms) = ms;
        return {};
    }
    case TKind::Channels: {
        // A switch word sets all four channels (0xF) or none, except "1", which names channel 1
        // alone.
        if (sw >= 0 && value != "1") { // "1" names channel 1
            faults.*(d->Mask) = sw ? 0xFu : 0u;
            return {};
        }
        unsigned mask = 0;
        // Otherwise every character must be a digit from 1 to 4, e.g. "13" gives mask 0x5; a
        // repeated digit does no harm, and any other character refuses the whole value and leaves
        // the mask as it was.
        for (QChar ch : value) {
            if (ch < '1' || ch > '4')
                return bad;
            mask |= 1u << (ch.unicode() - '1');
        }
        faults.*(d->Mask) = mask;
        return {};
    }
    case TKind::Bang:
        // An empty value and "on" mean before; ParseSwitch's other words, such as "1" or "true",
        // are refused here.
        if (value.isEmpty() || value == "on" || value == "before")
            faults.Bang = TSimFaults::BangBefore;
        else if (value == "instead")
            faults.Bang = TSimFaults::BangInstead;
        else if (value == "off")
            faults.Bang = TSimFaults::BangOff;
        else
            return bad;
        return {};
    }
    return bad;
}

QString SimControl::FaultsText(const TSimFaults &f)
{
    static const char *bangs[] = {"off", "before", "instead"};
    QStringList parts;
    for (const TFaultDef &d : Faults) {
        QString v;
        switch (d.Kind) {
        case TKind::Flag:
            v = f.*(d.Flag) ? "on" : "off";
            break;
        case TKind::Ms:
            // A value equal to OffValue prints as off, so "late=0" shows as off and any other
            // count shows as its number.
            v = f.*(d.Ms) == d.OffValue ? QStringLiteral("off") : QString::number(f.*(d.Ms));
            break;
        case TKind::Channels:
            v = ChannelsText(f.*(d.Mask));
            break;
        case TKind::Bang:
            v = bangs[f.Bang];
            break;
        }
        parts << QStringLiteral("%1=%2").arg(d.Name, v);
    }
    // Gives one line of NAME=VALUE pairs in table order, such as "noreply=off late=400 …".
    return parts.join(' ');
}

QString SimControl::Execute(TSimInstrument &instrument, const QString &line)
{
    // simplified() collapses runs of whitespace, so "fault  late   100" splits into three words.
    const QStringList words = line.simplified().split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    const QString &cmd = words[0];
    if (cmd == "fault" && (words.size() == 2 || words.size() == 3)) {
        // The change is made on a copy, so a refused name or value leaves the instrument's faults
        // untouched; words.value(2) is empty when no value is given, and SetFault reads that as
        // on.
        TSimFaults f = instrument.Faults();
        const QString err = SetFault(f, words[1], words.value(2));
        if (!err.isEmpty())
            return "error: " + err;
        instrument.SetFaults(f);
        return "ok " + FaultsText(f);
    }
    if (cmd == "faults" && words.size() == 1)
        return "ok " + FaultsText(instrument.Faults());
    if (cmd == "faults" && words.size() == 2 && words[1] == "off") {
        instrument.SetFaults({});
        return "ok " + FaultsText(instrument.Faults());
    }
    if (cmd == "power-cycle" && words.size() == 1) {
        instrument.PowerCycle();
        return "ok " + instrument.Describe();
    }
    if (cmd == "advance" && words.size() == 2) {
        bool ok = false;
        const qint64 ms = words[1].toLongLong(&ok);
        // Negative or non-numeric counts are refused; toLongLong accepts counts beyond the int
        // range.
        if (!ok || ms < 0)
            return "error: advance needs milliseconds";
        instrument.Advance(ms);
        return "ok " + instrument.Describe();
    }
    if (cmd == "state" && words.size() == 1)
        return "ok " + instrument.Describe();
    if (cmd == "unanswered" && words.size() == 1)
        return ReceivedText(instrument.Unanswered(), {});
    if (cmd == "help" && words.size() == 1)
        return "ok see --help";
    // Any other word, or a known word with the wrong number of arguments, ends here; the line
    // quoted back is the simplified one.
    return QStringLiteral("error: unknown command \"%1\" (try help)").arg(line.simplified());
}

QString SimControl::ReceivedText(const std::vector<QByteArray> &fed,
                                 const std::vector<QByteArray> &crossing)
{
    QString s = QStringLiteral("ok");
    // Fed lines come first and crossing lines after them, each after a tab; a line that starts
    // with "MS" and is longer than two characters becomes "MS****", so "MS1234" never shows its
    // access code, while a bare "MS" stays as it is.
    for (const auto *lines : {&fed, &crossing})
        for (const QByteArray &l : *lines)
            s += u'\t' + QString::fromLatin1(l.startsWith("MS") && l.size() > 2 ? "MS****" : l);
    return s;
}

QString SimControl::Help()
{
    QString s = QStringLiteral(
        "Run-time commands (one per line on standard input; each is answered with one line\n"
        "on standard output starting with \"ok\" or \"error:\"):\n"
        "  fault NAME [VALUE]   set a fault (VALUE defaults to on)\n"
        "  faults [off]         list the faults, or clear them all\n"
        "  power-cycle          power off and on: stored switches, attenuation and\n"
        "                       configuration come back, SLDs off, TECs settle again\n"
        "  advance MS           move the instrument's clock forward (TEC settling, OP_TIME)\n"
        "  state                print mode, switches, channel states and currents\n"
        "  received [clear]     the command lines received so far, each after a tab\n"
        "                       (access code masked); clear forgets them\n"
        "  unanswered           the command lines the noreply fault left unanswered, each\n"
        "                       after a tab\n"
        "  unplug               the cable pulled: the line hangs up, the link goes, the\n"
        "                       instrument runs on\n"
        "  replug [--serial N]  a cable plugged in again: a new pseudo-terminal behind the\n"
        "                       same link, answered with its path; with --serial, another\n"
        "                       instrument (that serial, the same options, state from power-up)\n"
        "End of standard input only stops the reading of commands.\n\n"
        "Faults (also at start: --fault NAME[=VALUE]; CHANNELS are digits 1-4, e.g. 13):\n");
    for (const TFaultDef &d : Faults)
        s += QStringLiteral("  %1 %2\n").arg(QLatin1String(d.Name), -10).arg(d.Help);
    return s;
}

namespace
{

// Shown by --help as the application description, above the list of options.
const char *Description =
    "Plays the light source on a pseudo-terminal. Prints the slave's path as the first line\n"
    "of standard output, then answers the instrument's commands until SIGTERM, SIGINT or\n"
    "SIGHUP.\n"
    "The line runs at --baud in both directions (10 bits per byte): a command counts once its\n"
    "bytes have crossed, replies leave at that pace after --latency. Commands end with CR, LF\n"
    "or CR LF. Unknown or malformed commands are answered \"!Unknown command\" or\n"
    "\"!Bad argument\". Setting commands of service mode (SP, SA n hhh, SC, SL hh, Sn#) change\n"
    "nothing outside service mode and reply with the values in force; SE then answers SE0.\n"
    "The instrument starts under front-panel control (ML), as the real one does. Channels 1\n"
    "and 3 start in ACC mode, 2 and 4 in APC mode; I_SET 150.0 mA, LIMIT 200.0 mA.\n"
    "Example: sldsim --link /tmp/sld0 --settle 1 --fault late=100";

} // namespace

// Fills out from the command line and returns Error with message set, Help with the help text in
// message, or Run once every option has passed its checks; out's channel count, stored switches
// and faults change only when their options are given.
TSimParse ParseStartup(const QStringList &arguments, TSimStartup &out, QString &message)
{
    QCommandLineParser p;
    p.setApplicationDescription(QString::fromLatin1(Description));
    // Single-dash words parse as long options, so "-type KTX-D" works like "--type KTX-D".
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption type("type",
                                  "Device type; its last letter gives the channel count "
                                  "(S/E 1, D 2, T 3, Q 4). Default KTX-Q.",
                                  "TYPE", "KTX-Q");
    const QCommandLineOption firmware("firmware",
                                      "Firmware version field; 1x reports output "
                                      "power in UT. Default 14.",
                                      "VERSION", "14");
    const QCommandLineOption serial("serial", "Device serial. Default 123456.", "SERIAL", "123456");
    const QCommandLineOption code("access-code", "Service access code after MS. Default ~~~~.",
                                  "CODE", "~~~~");
    const QCommandLineOption channels("channels",
                                      "Channel count 0-4, overriding the type's letter.", "N");
    const QCommandLineOption latency("latency", "Answer latency in ms. Default 1.", "MS", "1");
    const QCommandLineOption baud("baud", "Line speed; 0 makes the line instant. Default 57600.",
                                  "N", "57600");
    const QCommandLineOption settle("settle",
                                    "TEC settling time in seconds (fractions allowed, "
                                    "0 settles at once). Default 3.",
                                    "SECONDS", "3");
    const QCommandLineOption local("local", "Start under front-panel control (the default).");
    const QCommandLineOption remote("remote", "Start under computer control (MU).");
    const QCommandLineOption switches("switches",
                                      "Stored switch byte at power-up, 2 hex digits. "
                                      "Default: every channel enabled.",
                                      "HH");
    const QCommandLineOption link("link",
                                  "Keep a symlink PATH to the slave (replaces an old "
                                  "symlink, never a file); removed on exit.",
                                  "PATH");
    const QCommandLineOption fault("fault",
                                   "Set a fault at start, as the run-time command "
                                   "\"fault NAME VALUE\" (repeatable).",
                                   "NAME[=VALUE]");
    p.addOptions({help, type, firmware, serial, code, channels, latency, baud, settle, local,
                  remote, switches, link, fault});
    if (!p.parse(arguments)) {
        message = p.errorText();
        return TSimParse::Error;
    }
    // Help is checked before positional arguments, so "--help extra" still prints the help.
    if (p.isSet(help)) {
        message = p.helpText() + "\n" + SimControl::Help();
        return TSimParse::Help;
    }
    if (!p.positionalArguments().isEmpty()) {
        message = "unexpected argument " + p.positionalArguments().first();
        return TSimParse::Error;
    }
    // Refuses empty values, colons, CR and LF, which would split the colon-separated identity
    // reply or a reply line; comparing Latin-1 with UTF-8 lets only ASCII through, since a
    // character such as é is one byte in Latin-1 and two in UTF-8.
    auto field = [&](const QCommandLineOption &o, QByteArray &to) {
        const QString v = p.value(o);
        if (v.isEmpty() || v.contains(':') || v.contains('\r') || v.contains('\n') ||
            v.toLatin1() != v.toUtf8()) {
            message = QStringLiteral("bad --%1 \"%2\"").arg(o.names().first(), v);
            return false;
        }
        to = v.toLatin1();
        return true;
    };
    // Checks an integer option against lo..hi inclusive and sets message on failure; the parsed
    // value is written to the target even when it is refused.
    auto number = [&](const QCommandLineOption &o, int lo, int hi, int &to) {
        bool ok = false;
        to = p.value(o).toInt(&ok);
        if (!ok || to < lo || to > hi) {
            message = QStringLiteral("bad --%1 \"%2\"").arg(o.names().first(), p.value(o));
            return false;
        }
        return true;
    };
    TSimOptions &o = out.Instrument;
    // The checks short-circuit, so message names only the first bad option.
    if (!field(type, o.DeviceType) || !field(firmware, o.Firmware) || !field(serial, o.Serial) ||
        !field(code, o.AccessCode) || !number(latency, 0, 60000, out.LatencyMs) ||
        !number(baud, 0, 10000000, out.Baud))
        return TSimParse::Error;
    if (p.isSet(channels) && !number(channels, 0, TSimInstrument::MaxChannels, o.Channels))
        return TSimParse::Error;
    bool ok = false;
    o.SettleSeconds = p.value(settle).toDouble(&ok);
    // Fractions are allowed, and the range runs from 0 to 86400 seconds, one day.
    if (!ok || o.SettleSeconds < 0 || o.SettleSeconds > 86400) {
        message = "bad --settle \"" + p.value(settle) + "\"";
        return TSimParse::Error;
    }
    // --local matters only in this check: it is the default, so StartRemote depends on --remote
    // alone.
    if (p.isSet(local) && p.isSet(remote)) {
        message = "--local and --remote exclude each other";
        return TSimParse::Error;
    }
    o.StartRemote = p.isSet(remote);
    if (p.isSet(switches)) {
        // Takes up to two hex digits; toInt accepts a sign, so "-1" parses and is then refused by
        // the negative check.
        o.StoredSwitches = p.value(switches).toInt(&ok, 16);
        if (!ok || p.value(switches).size() > 2 || o.StoredSwitches < 0) {
            message = "bad --switches \"" + p.value(switches) + "\"";
            return TSimParse::Error;
        }
    }
    out.Link = p.value(link);
    for (const QString &f : p.values(fault)) {
        // Without "=", left(-1) gives the whole option as the name and the value is empty, which
        // SetFault takes as on; "late=100" sets late to 100 ms.
        const int eq = f.indexOf('=');
        const QString err =
            SimControl::SetFault(out.Faults, f.left(eq), eq < 0 ? "" : f.mid(eq + 1));
        // Faults are applied in order, so a later --fault for the same name wins; the first
        // refused one stops parsing with SetFault's message.
        if (!err.isEmpty()) {
            message = err;
            return TSimParse::Error;
        }
    }
    return TSimParse::Run;
}
