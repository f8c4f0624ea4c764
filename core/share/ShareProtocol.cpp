/*
 * Translates between the socket's JSON lines and the session's C++ types. ParseRequest checks a
 * request's size, JSON form and op name, then the fields that op needs, and yields either a
 * TRequest or a TError with a reason name. Line frames an object for the wire, and ErrorReply and
 * OutcomeReply build replies that echo the request's id. SnapshotJson and SnapshotFromJson map a
 * snapshot to and from the same field names, so a client can rebuild the holder's view. Greeting
 * is the first line a client reads, and times travel as ISO text with milliseconds, the unset time
 * as null.
 */
#include "core/share/ShareProtocol.h"

#include "core/instrument/Rules.h"
#include "device/SldChannel.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <unordered_map>

namespace ShareProtocol
{

namespace
{

// One entry of the op table.
struct TOpName {
    const char *Name;
    TOp Op;
};
// Op names are matched exactly and case-sensitively by a linear search, so an op is only reachable
// from a client once it is listed here.
constexpr TOpName OpNames[] = {
    {"status", TOp::Status},
    {"subscribe", TOp::Subscribe},
    {"unsubscribe", TOp::Unsubscribe},
    {"remote", TOp::Remote},
    {"local", TOp::Local},
    {"take_control", TOp::TakeControl},
    {"sld", TOp::Sld},
    {"cancel", TOp::Cancel},
    {"switch", TOp::Switch},
    {"store_switches", TOp::StoreSwitches},
    {"selftest", TOp::SelfTest},
    {"send", TOp::Send},
    {"read", TOp::Read},
    {"audit", TOp::Audit},
};

// The request's id is kept so the client can match the error to its call.
TError Bad(const QJsonValue &id, const QString &detail)
{
    return {id, QStringLiteral("BadArgument"), detail};
}

// An integer field within [lo, hi]; JSON numbers are doubles, so 1.5 is not one.
std::optional<int> IntField(const QJsonObject &o, const char *key, int lo, int hi)
{
    const QJsonValue v = o.value(QLatin1StringView(key));
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // For channel 0..4, 4.0 passes as 4 while 4.5 and 5 fail; the text "3" already fails at
    // isDouble. The range is checked on the double before the int conversion, so 1e300 is refused
    // rather than converted.
    if (d != std::floor(d) || d < lo || d > hi)
        return std::nullopt;
    return int(d);
}

QJsonValue TimeJson(TReadTime t)
{
    // The default time means never read and goes as null. TimeFrom turns null back into the
    // default, so the round trip holds.
    if (t == TReadTime{})
        return QJsonValue::Null;
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // A snapshot's read times change one at a time: most were written as text just before.
    thread_local std::unordered_map<qint64, QString> written;
    // The cache is per thread, so the snapshot code needs no lock for it. A hit skips the
    // QDateTime formatting.
    if (const auto it = written.find(ms); it != written.end())
        return it->second;
    // Rather than evicting entries, the whole map is dropped once it passes 256, so it never holds
    // more than 257 texts.
    if (written.size() > 256)
        written.clear();
    return written[ms] = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

TReadTime TimeFrom(const QJsonValue &v)
{
    // A value that is not a string reads as empty text, which is invalid and gives the default
    // time.
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!t.isValid())
        return {};
    // The clock counts in nanoseconds, about 292 years either side of 1970: a client's time
    // outside them was never a read of this instrument.
    constexpr qint64 limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(TReadTime::duration::max()).count();
    const qint64 ms = t.toMSecsSinceEpoch();
    // The limit is about 9.2e15 ms, the largest nanosecond count in milliseconds. A time at or
    // past it would overflow when the milliseconds are converted to the clock's nanoseconds.
    if (ms >= limit || ms <= -limit)
        return {};
    return TReadTime{std::chrono::milliseconds(ms)};
}

QJsonArray TimesJson(const std::array<TReadTime, 4> &times)
{
    QJsonArray a;
    for (const TReadTime t : times)
        a.append(TimeJson(t));
    return a;
}

void TimesFrom(const QJsonValue &v, std::array<TReadTime, 4> &times)
{
    const QJsonArray a = v.toArray();
    // Entries past the fourth are ignored. A shorter list leaves the remaining times as they were,
    // the default in a freshly built snapshot.
    for (qsizetype i = 0; i < 4 && i < a.size(); ++i)
        times[size_t(i)] = TimeFrom(a[i]);
}

const char *LinkName(TLinkState l)
{
    // Failed, and any value outside the listed enumerators, comes out as "failed". StateName
    // likewise falls back to "RUNNING".
    switch (l) {
    case TLinkState::Connecting:
        return "connecting";
    case TLinkState::Connected:
        return "connected";
    case TLinkState::Failed:
        break;
    }
    return "failed";
}

const char *StateName(TInstrumentState s)
{
    switch (s) {
    case TInstrumentState::Init:
        return "INIT";
    case TInstrumentState::On:
        return "ON";
    case TInstrumentState::Standby:
        return "STANDBY";
    case TInstrumentState::Alarm:
        return "ALARM";
    case TInstrumentState::Fault:
        return "FAULT";
    case TInstrumentState::Moving:
        return "MOVING";
    case TInstrumentState::Running:
        break;
    }
    return "RUNNING";
}

QString Str(const std::string &s)
{
    return QString::fromStdString(s);
}

// lost_at is null when the text is empty, whereas report and summary go as empty strings.
QJsonObject SelfTestJson(const TInstrumentSnapshot &s)
{
    QJsonArray notRestored;
    for (const std::string &line : s.SelfTestNotRestored)
        notRestored.append(Str(line));
    return {
        {"running", s.SelfTestRunning},
        {"progress", s.SelfTestProgress},
        {"report", Str(s.SelfTestReport)},
        {"stopped", s.SelfTestStopped},
        {"interrupted", s.SelfTestInterrupted},
        {"lost_at", s.SelfTestLostAt.empty() ? QJsonValue() : QJsonValue(Str(s.SelfTestLostAt))},
        {"not_restored", notRestored},
        {"summary", Str(s.SelfTestSummary)}};
}

} // namespace

std::variant<TRequest, TError> ParseRequest(QByteArrayView line)
{
    // The size is checked before parsing, so an oversized line is never parsed. Its id is unknown,
    // hence null.
    if (line.size() > MaxLineBytes)
        return TError{QJsonValue::Null, QStringLiteral("LineTooLong"),
                      QStringLiteral("A request is at most %1 bytes.").arg(MaxLineBytes)};
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &err);
    if (err.error != QJsonParseError::NoError)
        return TError{QJsonValue::Null, QStringLiteral("BadJson"), err.errorString()};
    if (!doc.isObject())
        return TError{QJsonValue::Null, QStringLiteral("NotAnObject"),
                      QStringLiteral("A request is a JSON object.")};
    const QJsonObject o = doc.object();
    TRequest r;
    r.Id = o.value(QStringLiteral("id"));
    // A missing id becomes null so every reply carries an "id" key. Any other JSON value, even an
    // object, is echoed as given.
    if (r.Id.isUndefined())
        r.Id = QJsonValue::Null;
    // A missing or non-string op reads as empty text and matches no name. The UnknownOp detail
    // quotes at most 64 characters of it.
    const QString op = o.value(QStringLiteral("op")).toString();
    const auto named = std::find_if(std::begin(OpNames), std::end(OpNames), [&](const TOpName &n) {
        return op == QLatin1StringView(n.Name);
    });
    if (named == std::end(OpNames))
        return TError{r.Id, QStringLiteral("UnknownOp"),
                      QStringLiteral("No request \"%1\".").arg(op.left(64))};
    r.Op = named->Op;
    // "on" is read once here for both sld and switch.
    const QJsonValue on = o.value(QStringLiteral("on"));
    switch (r.Op) {
    case TOp::Sld: {
        const auto channel = IntField(o, "channel", 0, 4);
        if (!channel || !on.isBool())
            return Bad(r.Id,
                       QStringLiteral("sld takes \"channel\" 0..4 and \"on\" true or false."));
        r.Channel = *channel;
        r.On = on.toBool();
        break;
    }
    case TOp::Switch: {
        // A switch name is matched case-insensitively against SwitchName(1..SwitchCount) and wins
        // over "number" when both are given. For example, number 2 together with the name of
        // switch 5 selects 5.
        std::optional<int> number = IntField(o, "number", 1, 8);
        const QString name = o.value(QStringLiteral("name")).toString();
        for (int n = 1; n <= SwitchCount; ++n)
            if (!name.isEmpty() &&
                name.compare(QLatin1StringView(SwitchName(n)), Qt::CaseInsensitive) == 0)
                number = n;
        if (!number || !on.isBool())
            return Bad(r.Id, QStringLiteral("switch takes \"number\" 1..8 or a switch's \"name\", "
                                            "and \"on\" true or false."));
        r.Number = *number;
        r.On = on.toBool();
        break;
    }
    case TOp::Send: {
        const QJsonValue l = o.value(QStringLiteral("line"));
        if (!l.isString())
            return Bad(r.Id, QStringLiteral("send takes a \"line\"."));
        // send always carries exactly one line.
        r.Lines = {l.toString()};
        const QJsonValue audit = o.value(QStringLiteral("audit"));
        // A present "audit" must be a bool; null is refused too, since only an absent key is
        // undefined.
        if (!audit.isUndefined() && !audit.isBool())
            return Bad(r.Id, QStringLiteral("\"audit\" is true or false."));
        // When "audit" is absent it defaults to true. Any other non-bool was already refused
        // above.
        r.AuditLine = audit.toBool(true);
        break;
    }
    case TOp::Read: {
        const QJsonValue lines = o.value(QStringLiteral("lines"));
        // An empty list is refused. The first entry that is not a string or not a query line
        // refuses the whole request, and accepted lines keep their order.
        if (!lines.isArray() || lines.toArray().isEmpty())
            return Bad(r.Id, QStringLiteral("read takes \"lines\", a list of queries."));
        for (const QJsonValue &l : lines.toArray()) {
            if (!l.isString() || !IsQueryLine(l.toString().toStdString()))
                return Bad(r.Id,
                           QStringLiteral(
                               "read takes queries only (\"I\", \"M?\", \"UC?\", "
                               "\"US?\", \"UT\", \"UM\" and \"UP\" with channel and parameter)."));
            r.Lines << l.toString();
        }
        // max_age_ms is optional and at most an hour; when absent, MaxAgeMs stays as TRequest sets
        // it.
        if (o.contains(QStringLiteral("max_age_ms"))) {
            const auto age = IntField(o, "max_age_ms", 0, 3600000);
            if (!age)
                return Bad(r.Id, QStringLiteral("\"max_age_ms\" is 0..3600000."));
            r.MaxAgeMs = *age;
        }
        break;
    }
    case TOp::Audit: {
        const QJsonValue operation = o.value(QStringLiteral("operation"));
        const QJsonValue done = o.value(QStringLiteral("done"));
        // "done" travels in On. operation is cut to 64 characters and detail to 1024, and
        // "arguments" that is not an object becomes an empty object.
        if (!operation.isString() || operation.toString().isEmpty() || !done.isBool())
            return Bad(r.Id,
                       QStringLiteral("audit takes \"operation\", \"arguments\" and \"done\"."));
        r.Operation = operation.toString().left(64);
        r.Arguments = o.value(QStringLiteral("arguments")).toObject();
        r.On = done.toBool();
        r.Detail = o.value(QStringLiteral("detail")).toString().left(1024);
        break;
    }
    // The remaining ops need only op and id. Fields a request does not use are ignored for every
    // op.
    default:
        break;
    }
    return r;
}

QByteArray Line(const QJsonObject &o)
{
    // Compact JSON escapes newlines inside strings, so the appended '\n' is the only line end in
    // the output.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject ErrorReply(const TError &e)
{
    return {{"id", e.Id}, {"result", "error"}, {"reason", e.Reason}, {"detail", e.Detail}};
}

QJsonObject OutcomeReply(const QJsonValue &id, const TSessionOutcome &o, const QJsonObject &extra)
{
    // Fields in extra come first, and id, result, reason and detail then overwrite any same keys
    // in it.
    QJsonObject r = extra;
    r[QStringLiteral("id")] = id;
    if (o.Ok) {
        r[QStringLiteral("result")] = QStringLiteral("done");
    } else {
        // Reasons that IsRefusalName accepts give "refused"; any other failure gives "failed".
        // reason and detail are only sent when the outcome is not Ok.
        r[QStringLiteral("result")] =
            IsRefusalName(o.Reason) ? QStringLiteral("refused") : QStringLiteral("failed");
        r[QStringLiteral("reason")] = Str(o.Reason);
        r[QStringLiteral("detail")] = Str(o.Description);
    }
    return r;
}

QJsonObject SnapshotJson(const TInstrumentSnapshot &s, int powerOnDelayMs)
{
    QJsonArray channels;
    // The count is clamped so Channels is indexed in range: a ChannelCount of 6 gives 4 entries,
    // and -1 gives none. Channels are numbered from 1 on the wire.
    for (int c = 1; c <= std::clamp(s.ChannelCount, 0, 4); ++c) {
        const TChannelSnapshot &ch = s.Channels[size_t(c - 1)];
        channels.append(QJsonObject{{"channel", c},
                                    {"enabled", ch.Enabled},
                                    {"sld_on", ch.SLDOn},
                                    {"temp_good", ch.TemperatureGood},
                                    {"sld_error", ch.SLDError},
                                    {"tec_error", ch.TECError},
                                    {"limit", ch.Limit},
                                    {"acc_mode", ch.AccMode},
                                    {"i_set_ma", ch.ISet},
                                    {"i_real_ma", ch.IReal},
                                    {"t_real_ohm", ch.TReal},
                                    {"ipd_real_ua", ch.IPDReal},
                                    {"itec_a", ch.ITEC}});
    }
    QJsonArray switches;
    // Only the switches that SwitchNumbers gives for the channel count are listed, each read from
    // Switches[n - 1].
    for (const int n : SwitchNumbers(std::clamp(s.ChannelCount, 0, 4)))
        switches.append(QJsonObject{{"number", n},
                                    {"name", QString::fromLatin1(SwitchName(n))},
                                    {"on", s.Switches[size_t(n - 1)]}});
    const TReadTimes &t = s.ReadAt;
    // Output power and heat sink are only sent once the temperature read time is set. A heat sink
    // of -128 means no reading, and both then go as null.
    const bool temperature = t.Temperature != TReadTime{};
    return {
        {"sequence", qint64(s.Sequence)},
        {"link", LinkName(s.Link)},
        {"port", Str(s.Port)},
        {"fault", Str(s.FaultReason)},
        {"waiting", s.Waiting},
        {"lost_at", s.Waiting ? TimeJson(s.LostAt) : QJsonValue()},
        {"other_instrument", s.OtherInstrument},
        {"state", StateName(StateOf(s))},
        {"status", Str(StatusOf(s, powerOnDelayMs))},
        {"type", Str(s.DeviceType)},
        {"serial", Str(s.SerialNumber)},
        {"version", Str(s.FirmwareVersion)},
        {"channels", s.ChannelCount},
        {"remote", s.Remote},
        {"service_mode", s.ServiceMode},
        {"error_mode", s.ErrorMode},
        {"interlock_open", s.Interlock},
        {"output_power_mw",
         temperature && s.PowerMeasured ? QJsonValue(s.OutputPower) : QJsonValue()},
        {"heat_sink_c", temperature && s.HeatSinkTemperature != -128
                            ? QJsonValue(s.HeatSinkTemperature)
                            : QJsonValue()},
        {"channel", channels},
        {"switches", switches},
        {"pending_switch_on", s.PendingSwitchOn},
        {"self_test", SelfTestJson(s)},
        {"last_action", Str(s.LastAction)},
        {"has_data", s.HasData},
        {"sample_time", TimeJson(s.SampleTime)},
        {"read_at", QJsonObject{{"identification", TimeJson(t.Identification)},
                                {"mode", TimeJson(t.Mode)},
                                {"channel_states", TimeJson(t.ChannelStates)},
                                {"switches", TimeJson(t.Switches)},
                                {"temperature", TimeJson(t.Temperature)},
                                {"i_set", TimesJson(t.ISet)},
                                {"i_real", TimesJson(t.IReal)},
                                {"t_real", TimesJson(t.TReal)},
                                {"ipd_real", TimesJson(t.IPDReal)},
                                {"itec", TimesJson(t.ITEC)}}},
    };
}

TInstrumentSnapshot SnapshotFromJson(const QJsonObject &o)
{
    TInstrumentSnapshot s;
    const QString link = o.value(QStringLiteral("link")).toString();
    // Any other text, a missing link included, becomes Failed, matching LinkName's fallback.
    s.Link = link == QStringLiteral("connected")    ? TLinkState::Connected
             : link == QStringLiteral("connecting") ? TLinkState::Connecting
                                                    : TLinkState::Failed;
    s.Sequence = uint64_t(o.value(QStringLiteral("sequence")).toInteger());
    s.Port = o.value(QStringLiteral("port")).toString().toStdString();
    s.FaultReason = o.value(QStringLiteral("fault")).toString().toStdString();
    s.Waiting = o.value(QStringLiteral("waiting")).toBool();
    s.LostAt = TimeFrom(o.value(QStringLiteral("lost_at")));
    s.OtherInstrument = o.value(QStringLiteral("other_instrument")).toBool();
    s.DeviceType = o.value(QStringLiteral("type")).toString().toStdString();
    s.SerialNumber = o.value(QStringLiteral("serial")).toString().toStdString();
    s.FirmwareVersion = o.value(QStringLiteral("version")).toString().toStdString();
    // Clamped like SnapshotJson, so a client's count stays within the four Channels.
    s.ChannelCount = std::clamp(o.value(QStringLiteral("channels")).toInt(), 0, 4);
    s.Remote = o.value(QStringLiteral("remote")).toBool();
    s.ServiceMode = o.value(QStringLiteral("service_mode")).toBool();
    s.ErrorMode = o.value(QStringLiteral("error_mode")).toBool();
    s.Interlock = o.value(QStringLiteral("interlock_open")).toBool();
    const QJsonValue power = o.value(QStringLiteral("output_power_mw"));
    // Power counts as measured only when a number came. A null means no power was measured.
    s.PowerMeasured = power.isDouble();
    s.OutputPower = power.toDouble();
    // A missing or null heat sink gives -128, the no-reading mark that SnapshotJson sends as null.
    s.HeatSinkTemperature = o.value(QStringLiteral("heat_sink_c")).toInt(-128);
    for (const QJsonValue &v : o.value(QStringLiteral("channel")).toArray()) {
        const QJsonObject c = v.toObject();
        const int n = c.value(QStringLiteral("channel")).toInt();
        // Entries outside 1..4 are skipped. If a channel number repeats, the later entry wins.
        if (n < 1 || n > 4)
            continue;
        TChannelSnapshot &ch = s.Channels[size_t(n - 1)];
        ch.Enabled = c.value(QStringLiteral("enabled")).toBool();
        ch.SLDOn = c.value(QStringLiteral("sld_on")).toBool();
        ch.TemperatureGood = c.value(QStringLiteral("temp_good")).toBool();
        ch.SLDError = c.value(QStringLiteral("sld_error")).toBool();
        ch.TECError = c.value(QStringLiteral("tec_error")).toBool();
        ch.Limit = c.value(QStringLiteral("limit")).toBool();
        ch.AccMode = c.value(QStringLiteral("acc_mode")).toBool();
        ch.ISet = c.value(QStringLiteral("i_set_ma")).toDouble();
        ch.IReal = c.value(QStringLiteral("i_real_ma")).toDouble();
        ch.TReal = c.value(QStringLiteral("t_real_ohm")).toDouble();
        ch.IPDReal = c.value(QStringLiteral("ipd_real_ua")).toDouble();
        ch.ITEC = c.value(QStringLiteral("itec_a")).toDouble();
    }
    for (const QJsonValue &v : o.value(QStringLiteral("switches")).toArray()) {
        const QJsonObject sw = v.toObject();
        const int n = sw.value(QStringLiteral("number")).toInt();
        // Switch numbers are bounded by the Switches array, so a stray number cannot write past
        // it.
        if (n >= 1 && n <= int(s.Switches.size()))
            s.Switches[size_t(n - 1)] = sw.value(QStringLiteral("on")).toBool();
    }
    // A missing pending_switch_on reads as -1.
    s.PendingSwitchOn = o.value(QStringLiteral("pending_switch_on")).toInt(-1);
    const QJsonObject test = o.value(QStringLiteral("self_test")).toObject();
    s.SelfTestRunning = test.value(QStringLiteral("running")).toBool();
    s.SelfTestProgress = test.value(QStringLiteral("progress")).toInt();
    s.SelfTestReport = test.value(QStringLiteral("report")).toString().toStdString();
    s.SelfTestStopped = test.value(QStringLiteral("stopped")).toBool();
    s.SelfTestInterrupted = test.value(QStringLiteral("interrupted")).toBool();
    s.SelfTestLostAt = test.value(QStringLiteral("lost_at")).toString().toStdString();
    for (const QJsonValue &line : test.value(QStringLiteral("not_restored")).toArray())
        s.SelfTestNotRestored.push_back(line.toString().toStdString());
    s.SelfTestSummary = test.value(QStringLiteral("summary")).toString().toStdString();
    s.LastAction = o.value(QStringLiteral("last_action")).toString().toStdString();
    s.HasData = o.value(QStringLiteral("has_data")).toBool();
    s.SampleTime = TimeFrom(o.value(QStringLiteral("sample_time")));
    // A missing read_at reads as an empty object, leaving every read time at the default.
    const QJsonObject t = o.value(QStringLiteral("read_at")).toObject();
    s.ReadAt.Identification = TimeFrom(t.value(QStringLiteral("identification")));
    s.ReadAt.Mode = TimeFrom(t.value(QStringLiteral("mode")));
    s.ReadAt.ChannelStates = TimeFrom(t.value(QStringLiteral("channel_states")));
    s.ReadAt.Switches = TimeFrom(t.value(QStringLiteral("switches")));
    s.ReadAt.Temperature = TimeFrom(t.value(QStringLiteral("temperature")));
    TimesFrom(t.value(QStringLiteral("i_set")), s.ReadAt.ISet);
    TimesFrom(t.value(QStringLiteral("i_real")), s.ReadAt.IReal);
    TimesFrom(t.value(QStringLiteral("t_real")), s.ReadAt.TReal);
    TimesFrom(t.value(QStringLiteral("ipd_real")), s.ReadAt.IPDReal);
    TimesFrom(t.value(QStringLiteral("itec")), s.ReadAt.ITEC);
    return s;
}

QJsonObject Greeting(const THolderInfo &holder, const TInstrumentSnapshot &snap)
{
    QJsonValue instrument;
    // instrument stays null until the device type or serial number is known.
    if (!snap.SerialNumber.empty() || !snap.DeviceType.empty())
        instrument = QJsonObject{{"type", Str(snap.DeviceType)},
                                 {"serial", Str(snap.SerialNumber)},
                                 {"version", Str(snap.FirmwareVersion)},
                                 {"channels", snap.ChannelCount}};
    // THolderClient::Connect compares this field with its own Version before accepting the holder.
    return {{"tervalonique", Version},
            {"port", holder.Port},
            {"holder", QJsonObject{{"program", holder.Program}, {"pid", holder.Pid}}},
            {"instrument", instrument},
            {"clients", holder.Clients}};
}

} // namespace ShareProtocol
