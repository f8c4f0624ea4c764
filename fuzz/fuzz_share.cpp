// Feeds arbitrary bytes to the sharing socket's request parser, as a client of the holder may send
// them: the whole input as one line, then each of its lines. An input that is a JSON object is also
// read as a snapshot (and so is its "snapshot" member, as events carry it) and written back.
// Checked: what the parser promises of a request it accepts or an error it answers.

#include "core/share/ShareProtocol.h"

#include <QByteArrayList>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

namespace P = ShareProtocol;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// A line of the protocol: one compact object and its line feed.
void CheckLine(const QByteArray &line)
{
    Check(line.endsWith('\n') && line.count('\n') == 1);
    Check(QJsonDocument::fromJson(line).isObject());
}

void Parse(QByteArrayView line)
{
    const auto parsed = P::ParseRequest(line);
    if (const auto *e = std::get_if<P::TError>(&parsed)) {
        Check(e->Reason == QLatin1StringView("BadJson") ||
              e->Reason == QLatin1StringView("LineTooLong") ||
              e->Reason == QLatin1StringView("NotAnObject") ||
              e->Reason == QLatin1StringView("UnknownOp") ||
              e->Reason == QLatin1StringView("BadArgument"));
        Check(!e->Id.isUndefined());
        CheckLine(P::Line(P::ErrorReply(*e)));
        return;
    }
    const P::TRequest &r = std::get<P::TRequest>(parsed);
    Check(line.size() <= P::MaxLineBytes);
    Check(!r.Id.isUndefined());
    switch (r.Op) {
    case P::TOp::Sld:
        Check(r.Channel >= 0 && r.Channel <= 4);
        break;
    case P::TOp::Switch:
        Check(r.Number >= 1 && r.Number <= 8);
        break;
    case P::TOp::Send:
        Check(r.Lines.size() == 1);
        break;
    case P::TOp::Read:
        Check(!r.Lines.isEmpty() && r.MaxAgeMs >= 0);
        break;
    case P::TOp::Audit:
        Check(!r.Operation.isEmpty() && r.Operation.size() <= 64 && r.Detail.size() <= 1024);
        break;
    default:
        break;
    }
}

void RoundTrip(const QJsonObject &o)
{
    const TInstrumentSnapshot s = P::SnapshotFromJson(o);
    Check(s.ChannelCount >= 0 && s.ChannelCount <= 4);
    const QJsonObject back = P::SnapshotJson(s, 3000);
    CheckLine(P::Line(back));
    (void)P::SnapshotFromJson(back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    Parse(input);
    if (input.contains('\n'))
        for (const QByteArray &line : input.split('\n'))
            Parse(line);

    const QJsonDocument doc = QJsonDocument::fromJson(input);
    if (doc.isObject()) {
        const QJsonObject o = doc.object();
        RoundTrip(o);
        if (o.value(QStringLiteral("snapshot")).isObject())
            RoundTrip(o.value(QStringLiteral("snapshot")).toObject());
    }
    return 0;
}
