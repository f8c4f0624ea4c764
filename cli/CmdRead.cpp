// identify and status: queries only, the instrument is left as it was found.

#include "cli/CliOutput.h"
#include "cli/CliSession.h"
#include "cli/Subcommands.h"
#include "device/Commands.h"

#include <QJsonArray>

using namespace CliOut;
namespace Cmd = Commands;

// Prints the model data Open already read. Only a failed write gives ExitInstrument; the result of
// Finish is not checked.
int RunIdentify(const TCliContext &c)
{
    TCliSession s;
    if (const int rc = s.Open(c))
        return rc;
    const TDeviceModel &d = s.Model();
    bool written;
    if (c.Request.Json) {
        written = Out(JsonLine({{"port", s.Port()},
                                {"type", d.DeviceType},
                                {"serial", d.Serial},
                                {"version", d.Version},
                                {"channels", s.ChannelCount()}}));
    } else {
        written = Out(Table({{"Type", d.DeviceType},
                             {"Serial", d.Serial},
                             {"Version", d.Version},
                             {"Channels", QString::number(s.ChannelCount())}}));
    }
    s.Finish();
    return written ? ExitOk : ExitInstrument;
}

namespace
{

// What status reads, beyond the mode Open already asked: the channel states, the switches,
// temperature and power, and per channel the current set point and three measured values.
constexpr int ISet = 4;                          // set parameter
// Parameter numbers passed to SetParam and Measured, and used as indices into SetParams and
// Params.
constexpr int TReal = 5, IReal = 6, IpdReal = 7; // measured parameters

// Records which status queries were answered. Temperature gates both the heat-sink reading and the
// output power. Channel holds one entry per channel at index ch - 1, in the order the queries are
// sent.
struct TStatusRead {
    bool Temperature = false;
    QList<std::array<bool, 4>> Channel; // I_SET, I_REAL, T_REAL, IPD_REAL read
};

QString YesNo(bool b)
{
    return b ? QStringLiteral("yes") : QStringLiteral("no");
}

// Gives "TEC", "SLD", "TEC,SLD" or "none".
QString Errors(const TChannelState &st)
{
    QStringList e;
    if (st.TEC_ERROR)
        e << QStringLiteral("TEC");
    if (st.SLD_ERROR)
        e << QStringLiteral("SLD");
    return e.isEmpty() ? QStringLiteral("none") : e.join(u',');
}

// An unanswered value shows "-" instead of whatever the model held before.
QString Value(const TDeviceModel &d, int ch, int param, bool set, bool read)
{
    return read ? Shown(d, ch, param, set) : QStringLiteral("-");
}

QString Human(TCliSession &s, const TStatusRead &read)
{
    const TDeviceModel &d = s.Model();
    // Output power and heat sink show "-" when the temperature query went unanswered. Power also
    // depends on ReportsPower for this firmware.
    QList<QStringList> head = {
        {"Port", s.Port()},
        {"Control", s.Control()},
        {"Interlock", d.DisabledByInterlock ? QStringLiteral("open, output disabled")
                                            : QStringLiteral("closed")},
        {"Output power", !read.Temperature ? QStringLiteral("-")
                         : ReportsPower(d) ? OneDecimal(double(d.OutputPower)) + " mW"
                                           : QStringLiteral("not reported by this firmware")},
        {"Heat sink",
         read.Temperature ? TemperatureText(d.RadiatorTemperature) : QStringLiteral("-")},
    };
    QList<QStringList> switches = {{"Switch", "State"}};
    for (const TSwitch &sw : Switches(d))
        switches << QStringList{sw.Name, sw.On ? QStringLiteral("on") : QStringLiteral("off")};
    QList<QStringList> rows = {{"Channel", "SLD", "Temp good", "Errors", "Limit", "Mode", "I_SET",
                                "I_REAL", "T_REAL", "IPD_REAL"}};
    for (int ch = 1; ch <= s.ChannelCount(); ++ch) {
        const TChannelState &st = d.Channels[ch].State;
        const auto &r = read.Channel[ch - 1];
        rows << QStringList{QString::number(ch),
                            st.SLD_ON ? QStringLiteral("on") : QStringLiteral("off"),
                            YesNo(st.TEMP_GOOD),
                            Errors(st),
                            YesNo(st.LIMIT),
                            st.ACC_MODE ? QStringLiteral("ACC") : QStringLiteral("APC"),
                            Value(d, ch, ISet, true, r[0]),
                            Value(d, ch, IReal, false, r[1]),
                            Value(d, ch, TReal, false, r[2]),
                            Value(d, ch, IpdReal, false, r[3])};
    }
    // Three tables separated by blank lines: the header facts, the switches, and one row per
    // channel.
    return Table(head) + u'\n' + Table(switches) + u'\n' + Table(rows);
}

QJsonObject Json(TCliSession &s, const TStatusRead &read)
{
    const TDeviceModel &d = s.Model();
    QJsonArray channels;
    for (int ch = 1; ch <= s.ChannelCount(); ++ch) {
        const TSLDChannel &c = d.Channels[ch];
        const TChannelState &st = c.State;
        const auto &r = read.Channel[ch - 1];
        channels.append(QJsonObject{{"channel", ch},
                                    {"sld_on", st.SLD_ON},
                                    {"temp_good", st.TEMP_GOOD},
                                    {"tec_error", st.TEC_ERROR},
                                    {"sld_error", st.SLD_ERROR},
                                    {"limit", st.LIMIT},
                                    {"mode", st.ACC_MODE ? "ACC" : "APC"},
                                    {"i_set_ma", JsonNumber(c.SetParams[ISet], r[0])},
                                    {"i_real_ma", JsonNumber(c.Params[IReal], r[1])},
                                    {"t_real_ohm", JsonNumber(c.Params[TReal], r[2])},
                                    {"ipd_real_ua", JsonNumber(c.Params[IpdReal], r[3])}});
    }
    // JSON gives null where the text shows "-". Power is rounded to one decimal, so 12.34 mW gives
    // 12.3, and a heat-sink reading of -128 is given as null.
    const bool power = read.Temperature && ReportsPower(d);
    const bool sensor = read.Temperature && d.RadiatorTemperature != -128;
    return {{"port", s.Port()},
            {"control", s.Control()},
            {"interlock_open", d.DisabledByInterlock},
            {"output_power_mw",
             power ? QJsonValue(std::round(double(d.OutputPower) * 10) / 10) : QJsonValue()},
            {"heat_sink_c", sensor ? QJsonValue(d.RadiatorTemperature) : QJsonValue()},
            {"switches", SwitchesJson(d)},
            {"channels", channels}};
}

} // namespace

int RunStatus(const TCliContext &c)
{
    TCliSession s;
    if (const int rc = s.Open(c))
        return rc;
    // The states and switches are what the table is about: without them there is no status.
    QStringList commands{Cmd::ChannelState(), Cmd::SwitchState(), Cmd::Temperature()};
    // Index layout of the answers: 0 is channel state, 1 switches, 2 temperature, then four per
    // channel from 3 on; channel 2 takes 7 to 10.
    for (int ch = 1; ch <= s.ChannelCount(); ++ch)
        commands << Cmd::SetParam(ch, ISet) << Cmd::Measured(ch, IReal) << Cmd::Measured(ch, TReal)
                 << Cmd::Measured(ch, IpdReal);
    const QList<bool> answered = s.ExchangeAll(commands, 2);
    // ExchangeAll gives an empty list when the run failed, and then no status is printed.
    if (answered.isEmpty()) {
        s.Finish();
        return ExitInstrument;
    }
    TStatusRead read;
    read.Temperature = answered[2];
    for (int ch = 1; ch <= s.ChannelCount(); ++ch) {
        const qsizetype i = 3 + 4 * (ch - 1);
        read.Channel << std::array<bool, 4>{answered[i], answered[i + 1], answered[i + 2],
                                            answered[i + 3]};
    }
    // The session is finished before printing; everything printed comes from the model as last
    // read.
    s.Finish();
    const bool written = Out(c.Request.Json ? JsonLine(Json(s, read)) : Human(s, read));
    // Partial data is still printed, but any unanswered query makes the exit code ExitInstrument
    // and adds one note on stderr.
    bool complete = read.Temperature;
    for (const auto &r : read.Channel)
        for (bool b : r)
            complete = complete && b;
    if (!complete)
        Err(QStringLiteral("some values were not read (shown as - or null)"));
    return written && complete ? ExitOk : ExitInstrument;
}
