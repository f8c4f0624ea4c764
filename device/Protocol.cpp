/*
 * Decodes the fields of the instrument's text replies and judges whether a received line answers a
 * command. The field helpers (HexField, DigitAt, TextField) take 1-based positions and turn a
 * malformed field into no value; DecodeIdentification and Answers are built on them, while
 * FitReply sorts lines by their first two characters through ReplyKind. QueryDelay and MaskSecret
 * look only at command text. No function keeps state.
 */
#include "device/Protocol.h"

#include "device/Commands.h"

#include <QRegularExpression>

namespace Protocol
{

std::optional<int> HexField(const QString &s, int pos, int len)
{
    // Refuses positions before 1, empty lengths and fields that run past the end; pos 3, len 2 on
    // "UT1F\n" reads indices 2 and 3, "1F".
    if (pos < 1 || len < 1 || pos - 1 + len > s.size())
        return std::nullopt;
    // The 64-bit accumulator holds any eight-digit value, up to 0xFFFFFFFF, without overflowing.
    qint64 v = 0;
    for (int i = pos - 1; i < pos - 1 + len; ++i) {
        // The extra range check admits ASCII digits only, because QChar::isDigit also accepts
        // digits of other scripts.
        const int d = QChar(s[i]).isDigit() && s[i].unicode() < 128 ? s[i].unicode() - '0'
                      : s[i] >= u'A' && s[i] <= u'F'                ? s[i].unicode() - 'A' + 10
                      : s[i] >= u'a' && s[i] <= u'f'                ? s[i].unicode() - 'a' + 10
                                                                    : -1;
        if (d < 0)
            return std::nullopt;
        v = v * 16 + d;
    }
    // Eight digits may exceed the signed range; the model keeps 32-bit values.
    return int(quint32(v));
}

std::optional<int> DigitAt(const QString &s, int pos)
{
    if (pos < 1 || pos > s.size())
        return std::nullopt;
    const char16_t c = s[pos - 1].unicode();
    if (c < u'0' || c > u'9')
        return std::nullopt;
    return c - u'0';
}

QString TextField(const QString &s, int pos, int len)
{
    // The position is 1-based, hence pos - 1; a start past the end gives an empty field.
    QString t = s.mid(pos - 1, len);
    // A field shorter than len does not carry the line end along: "AB12\r\n" with len 6 gives
    // "AB12".
    const int end = t.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    return end < 0 ? t : t.left(end);
}

int ChannelCountFromType(const QString &deviceType)
{
    if (deviceType.isEmpty())
        return 0;
    // Only the type's last letter counts: "XYZQ" gives 4.
    switch (deviceType.back().unicode()) {
    case 'S':
    case 'E':
        return 1;
    case 'D':
        return 2;
    case 'T':
        return 3;
    case 'Q':
        return 4;
    default:
        return 0;
    }
}

TIdentification DecodeIdentification(const QString &r)
{
    TIdentification id;
    const int lf = r.indexOf(u'\n') + 1; // 1-based, 0 when absent
    // A line with at least eleven characters before its LF and no ':' second is refused. Shorter
    // lines, and lines without an LF, are still decoded.
    if (lf >= 12 && (r.size() < 2 || r[1] != u':')) {
        id.Rejected = true;
        return id;
    }
    // Colons are searched for over at most 100 characters; none found leaves the position just
    // past that window, so the type has no recognisable last letter.
    auto colonFrom = [&](int from) {
        for (int p = from; p < from + 100; ++p)
            if (p <= r.size() && r[p - 1] == u':')
                return p;
        return from + 100;
    };
    // c1 is the 1-based position of the colon after the type, searched from position 3, just past
    // "I:".
    const int c1 = colonFrom(3);
    // For "I:ABCD:12:..." the colon is at 7, and mid(2, 4) gives "ABCD".
    id.DeviceType = r.mid(2, c1 - 3);
    id.ChannelCount =
        c1 - 1 <= r.size() && c1 - 1 >= 3 ? ChannelCountFromType(QString(r[c1 - 2])) : 0;
    // The two characters after the colon, joined by a dot: "12" gives "1.2".
    id.Version = r.mid(c1, 1) + u'.' + r.mid(c1 + 1, 1);
    const int c2 = colonFrom(c1 + 1);
    id.Serial = TextField(r, c2 + 1, 6);
    return id;
}

int QueryDelay(const QString &command)
{
    // The wait depends only on the second character: "UM01" waits 200 ms, "UE" 300 ms, and a
    // one-character command 50 ms.
    if (command.size() < 2)
        return 50;
    switch (command[1].unicode()) {
    case 'M':
    case 'P':
        return 200;
    case 'E':
        return 300;
    default:
        return 50;
    }
}

QString MaskSecret(const QString &line)
{
    if (!line.startsWith(QStringLiteral("MS")))
        return line;
    int end = 2;
    while (end < line.size() && line[end] != u'\r' && line[end] != u'\n')
        ++end;
    if (end == 2)
        return line; // no code to hide
    // The line end is kept, so "MS1234\r\n" is logged as "MS****\r\n".
    return QStringLiteral("MS****") + line.mid(end);
}

namespace
{

// The reply kinds the driver decodes, by their first two characters ("N" stands for "U").
constexpr char16_t UKinds[] = u"ACEFJLMPST";
constexpr char16_t SKinds[] = u"ACELMNP";

bool OneOf(QChar c, const char16_t *set)
{
    // Walks the null-terminated set up to its terminating zero.
    for (; *set; ++set)
        if (c == QChar(*set))
            return true;
    return false;
}

// "I", "M", "U?" or "S?" for a line shaped like a decoded reply; empty for anything else.
QString ReplyKind(const QString &s)
{
    if (s.isEmpty())
        return {};
    const QChar c1 = s[0];
    // Identification and mode replies are told apart by their first letter alone.
    if (c1 == u'I' || c1 == u'M')
        return QString(c1);
    if (s.size() < 2)
        return {};
    const QChar c2 = s[1];
    // A leading 'N' is read as 'U', so "NC" sorts with "UC".
    if ((c1 == u'U' || c1 == u'N') && OneOf(c2, UKinds))
        return QStringLiteral("U") + c2;
    if (c1 == u'S' && OneOf(c2, SKinds))
        return QStringLiteral("S") + c2;
    return {};
}

} // namespace

TReplyFit FitReply(const QString &command, const QString &line)
{
    // Commands whose reply the program does not decode ("UO", "S1#") take whatever comes.
    const QString expected = command.startsWith(u'N') ? QString() : ReplyKind(command);
    // A command beginning with 'N' sets no expected kind either, so any line fits it.
    if (expected.isEmpty())
        return TReplyFit::Own;
    const QString kind = ReplyKind(line);
    // A line of no known kind, such as a "!" message, is NotReply even while a reply is awaited.
    if (kind.isEmpty())
        return TReplyFit::NotReply;
    // "UC?" expects "UC"; a line "UT1F" has kind "UT", so it is Other.
    return kind == expected ? TReplyFit::Own : TReplyFit::Other;
}

bool Answers(const QString &command, const QString &reply, int channelCount)
{
    // Only a complete line of at least two characters can answer.
    if (!reply.contains(u'\n') || reply.size() < 2 || command.isEmpty())
        return false;
    QString r = reply;
    // The copy takes the N-for-U substitution, so the caller's reply stays as it came.
    if (r[0] == u'N')
        r[0] = u'U';
    if (command == Commands::Identify())
        return r.startsWith(QStringLiteral("I:"));
    if (Commands::IsModeCommand(command))
        return r[0] == u'M' && QStringLiteral("LUSE").contains(r[1]);
    if (command.startsWith(QStringLiteral("UC"))) {
        // A decimal digit at position 3, then two hex digits per channel from position 4; with two
        // channels these are positions 4–5 and 6–7.
        if (!r.startsWith(QStringLiteral("UC")) || !DigitAt(r, 3))
            return false;
        for (int c = 1; c <= channelCount; ++c)
            if (!HexField(r, 2 * c + 2, 2))
                return false;
        return true;
    }
    if (command.startsWith(QStringLiteral("US")))
        return r.startsWith(QStringLiteral("US")) && HexField(r, 3, 2).has_value();
    if (command == Commands::Temperature())
        return r.startsWith(QStringLiteral("UT")) && HexField(r, 3, 2).has_value();
    if (command.startsWith(QStringLiteral("UM")) || command.startsWith(QStringLiteral("UP"))) {
        // Module queries are exactly four characters long and their reply repeats them; the value
        // starts at position 5.
        if (command.size() != 4 || !r.startsWith(command))
            return false;
        const QChar p = command[3];
        if (command[1] == u'P' && p == u'0')
            return true; // a module's serial: six characters of text
        if (command[1] == u'P' && p == u'1')
            return DigitAt(r, 5).has_value();
        if (command[1] == u'P' && p == u'9')
            return HexField(r, 5, 8).has_value();
        return HexField(r, 5, 4).has_value();
    }
    // Any other line: a reply of the same two letters.
    return r.startsWith(command.left(2));
}

} // namespace Protocol
