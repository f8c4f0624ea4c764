#pragma once
// Reads back the RTF the report writer produces, as a word processor would see it: the font
// table, the document settings and one text line per paragraph.

#include <QByteArray>
#include <QString>
#include <QStringList>

// Each numeric field stays -1 when its control word never appears, and a later occurrence
// overwrites an earlier one.
struct TRtfRead {
    QString FontTable; // text of the font table group
    int AnsiCodePage = -1;
    int DefTab = -1;
    int FontSize = -1; // half-points
    QStringList Lines; // one per \par
    QString Tail;      // text after the last \par
    bool Balanced = false;
};

// Code page 1251 byte to character, for the few bytes the tests use.
inline QChar Cp1251Char(unsigned char b)
{
    // Bytes from 0xC0 up map in order onto the characters from U+0410, so 0xC6 gives U+0416. Any
    // byte not covered here becomes '#'.
    if (b >= 0xC0)
        return QChar(char16_t(0x0410 + (b - 0xC0)));
    switch (b) {
    case 0x88:
        return QChar(char16_t(0x20AC));
    case 0xB0:
        return QChar(char16_t(0x00B0));
    case 0xB9:
        return QChar(char16_t(0x2116));
    case 0xA8:
        return QChar(char16_t(0x0401));
    default:
        return QChar(u'#');
    }
}

inline TRtfRead ReadRtf(const QByteArray &rtf)
{
    TRtfRead r;
    int depth = 0, fontTableDepth = -1, skip = 0;
    QString text;
    for (qsizetype i = 0; i < rtf.size(); ++i) {
        const char c = rtf[i];
        if (c == '{') {
            ++depth;
            continue;
        }
        if (c == '}') {
            // Closing the group that held \fonttbl ends font table capture. Its inner font groups
            // sit deeper, so closing them does not end it.
            if (depth == fontTableDepth)
                fontTableDepth = -1;
            --depth;
            continue;
        }
        if (c == '\r' || c == '\n')
            continue;
        QString *out = fontTableDepth >= 0 ? &r.FontTable : &text;
        if (c != '\\') {
            if (skip > 0)
                --skip;
            else
                *out += QChar::fromLatin1(c);
            continue;
        }
        const char n = i + 1 < rtf.size() ? rtf[i + 1] : '\0';
        if (n == '\\' || n == '{' || n == '}') {
            *out += QChar::fromLatin1(n);
            ++i;
            continue;
        }
        if (n == '\'') {
            *out += Cp1251Char(uchar(rtf.mid(i + 2, 2).toInt(nullptr, 16)));
            i += 3;
            continue;
        }
        qsizetype j = i + 1;
        while (j < rtf.size() && std::isalpha(uchar(rtf[j])))
            ++j;
        const QByteArray word = rtf.mid(i + 1, j - i - 1);
        qsizetype k = j;
        if (k < rtf.size() && rtf[k] == '-')
            ++k;
        while (k < rtf.size() && std::isdigit(uchar(rtf[k])))
            ++k;
        const int param = rtf.mid(j, k - j).toInt();
        if (k < rtf.size() && rtf[k] == ' ')
            ++k;
        // Back up by one because the loop steps i again. A single blank after the word counts as
        // part of the word and is not read as text.
        i = k - 1;
        if (word == "fonttbl")
            fontTableDepth = depth;
        else if (word == "ansicpg")
            r.AnsiCodePage = param;
        else if (word == "deftab")
            r.DefTab = param;
        else if (word == "fs")
            r.FontSize = param;
        else if (word == "tab")
            *out += u'\t';
        else if (word == "par") {
            r.Lines << text;
            text.clear();
        } else if (word == "u") {
            *out += QChar(char16_t(param));
            skip = 1;
        }
    }
    r.Tail = text;
    r.Balanced = depth == 0;
    return r;
}
