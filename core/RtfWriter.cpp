#include "core/RtfWriter.h"

#include "device/RecordFile.h"

#include <QDir>

namespace Rtf
{

namespace
{

// Code page 1251, bytes 0x80..0xBF (0x98 is unassigned); 0xC0..0xFF are U+0410..U+044F.
constexpr char16_t Cp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

constexpr char HexDigits[] = "0123456789abcdef";

} // namespace

unsigned char Cp1251Byte(QChar c)
{
    const char16_t u = c.unicode();
    // The contiguous block is computed without the table: U+0410 gives 0xC0 and U+044F gives 0xFF.
    if (u >= 0x0410 && u <= 0x044F)
        return static_cast<unsigned char>(0xC0 + (u - 0x0410));
    for (int i = 0; i < 64; ++i)
        if (Cp1251High[i] != 0 && Cp1251High[i] == u)
            return static_cast<unsigned char>(0x80 + i);
    return 0;
}

QByteArray EncodeText(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\t') {
            // The trailing space ends the control word, so a following letter is not read as part
            // of it.
            out += "\\tab ";
        } else if (u == u'\\' || u == u'{' || u == u'}') {
            out += '\\';
            out += char(u);
        } else if (u >= 0x20 && u < 0x7F) {
            out += char(u);
        } else if (const unsigned char b = Cp1251Byte(c)) {
            out += "\\'";
            out += HexDigits[b >> 4];
            out += HexDigits[b & 0xF];
        } else {
            // RTF takes a signed 16-bit number; '?' is the one fallback byte announced by \uc1.
            out += "\\u" + QByteArray::number(int(static_cast<int16_t>(u))) + '?';
        }
    }
    return out;
}

QByteArray Document(const QStringList &lines)
{
    QByteArray doc = "{\\rtf1\\ansi\\ansicpg1251\\deff0\\deflang1049{\\fonttbl{\\f0\\fnil ";
    doc += ReportFontName;
    doc += ";}}\r\n\\deftab" + QByteArray::number(ReportTabTwips);
    doc += "\\viewkind4\\uc1\\pard\\f0\\fs" + QByteArray::number(ReportFontPoints * 2) + "\r\n";
    for (const QString &line : lines)
        doc += EncodeText(line) + "\\par\r\n";
    doc += "}\r\n";
    return doc;
}

bool Save(const QString &path, const QStringList &lines, QString *error)
{
    const QString reason = ReplaceFile(path, Document(lines));
    if (reason.isEmpty())
        return true;
    // error may be null, and then the false result is the only sign of failure.
    if (error)
        *error = QStringLiteral("Cannot write ") + QDir::toNativeSeparators(path) +
                 QStringLiteral(": ") + reason;
    return false;
}

QStringList ReportLines(const QStringList &procedureLines)
{
    // An empty procedure list still yields one empty line.
    return QStringList{QString()} + procedureLines;
}

bool SaveReport(const QString &path, const QStringList &procedureLines, QString *error)
{
    return Save(path, ReportLines(procedureLines), error);
}

} // namespace Rtf
