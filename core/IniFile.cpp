// TIniFile: the settings file read and edited one key at a time.

#include "core/IniFile.h"

#include "core/FileLocations.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

QString SystemText(int error)
{
    return SystemErrorText(error);
}

const QString NotRegular = QString::fromLatin1(NotRegularFileText);

// One line of the file with its end-of-line bytes, which are kept as found.
struct TLine {
    QByteArray Text;
    QByteArray Eol;
};

struct TFileLines {
    QByteArray Bom; // a UTF-8 byte order mark an editor put first, kept but not read as text
    QList<TLine> Lines;
    // Set from the first line that ends in '\n', so added lines follow the file's own convention;
    // a file with no line ending gets CR LF.
    QByteArray Eol = "\r\n"; // used for lines we add
    QString Error;           // the name exists but is no regular file, or cannot be read
    QByteArray Target;       // where a write goes: the file itself or the file a link names
    bool Exists = false;
};

// Each line keeps its own ending: "a\r\nb" gives ("a", "\r\n") and ("b", ""), and r.Eol becomes
// "\r\n". A lone '\r' that is not before '\n' stays part of the text.
void SplitLines(const QByteArray &data, TFileLines &r)
{
    bool eolSeen = false;
    qsizetype pos = 0;
    // The mark is taken only at the very start; anywhere else it is ordinary text.
    if (data.startsWith("\xEF\xBB\xBF")) {
        r.Bom = data.left(3);
        pos = 3;
    }
    while (pos < data.size()) {
        const qsizetype nl = data.indexOf('\n', pos);
        TLine line;
        if (nl < 0) {
            line.Text = data.mid(pos);
            pos = data.size();
        } else {
            qsizetype end = nl;
            if (end > pos && data.at(end - 1) == '\r')
                --end;
            line.Text = data.mid(pos, end - pos);
            line.Eol = data.mid(end, nl + 1 - end);
            pos = nl + 1;
            if (!eolSeen) {
                r.Eol = line.Eol;
                eolSeen = true;
            }
        }
        r.Lines.append(line);
    }
}

// Opening is non-blocking and the type is checked on the open descriptor too: a FIFO would
// block open(2) for ever and a device would be read without end.
TFileLines LoadLines(const QString &path)
{
    TFileLines r;
    const QByteArray native = QFile::encodeName(path);
    r.Target = native;
    struct stat st {
    };
    // A missing file is no error: Exists stays false and the line list is empty, so reads give
    // their defaults and a write creates the file.
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            r.Error = SystemText(errno);
        return r;
    }
    // A link counts only when it leads to a regular file, and Target becomes its resolved real
    // path, so a later write goes to that file.
    if (S_ISLNK(st.st_mode)) {
        if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
            r.Error = NotRegular;
            return r;
        }
        char *real = ::realpath(native.constData(), nullptr);
        if (!real) {
            r.Error = SystemText(errno);
            return r;
        }
        r.Target = real;
        std::free(real);
    } else if (!S_ISREG(st.st_mode)) {
        r.Error = NotRegular;
        return r;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        r.Error = SystemText(errno);
        return r;
    }
    QByteArray data;
    // Checked again on the descriptor, since the name may have been replaced between lstat and
    // open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.Error = NotRegular;
    } else {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                data.append(buf, n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                r.Error = SystemText(errno);
                break;
            }
        }
    }
    ::close(fd);
    if (!r.Error.isEmpty())
        return r;
    r.Exists = true;
    SplitLines(data, r);
    return r;
}

QString Text(const QByteArray &b)
{
    return DecodeSettingsText(b);
}

// A header without ']' takes the rest of the line, so "[Main" names "Main".
bool SectionName(const QByteArray &line, QString *name)
{
    const QByteArray t = line.trimmed();
    if (!t.startsWith('['))
        return false;
    qsizetype close = t.indexOf(']');
    if (close < 0)
        close = t.size();
    *name = Text(t.mid(1, close - 1)).trimmed();
    return true;
}

bool KeyLine(const QByteArray &line, QString *key, QString *value)
{
    const QByteArray t = line.trimmed();
    // Blank lines and lines starting with ';' are comments, and a line without '=' is skipped.
    if (t.isEmpty() || t.startsWith(';'))
        return false;
    const qsizetype eq = t.indexOf('=');
    if (eq < 0)
        return false;
    *key = Text(t.left(eq)).trimmed();
    if (value) {
        QString v = Text(t.mid(eq + 1)).trimmed();
        // Only one matching pair of outer quotes is removed: 'x y' reads as x y, while 'x stays as
        // written.
        if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
            v = v.mid(1, v.size() - 2);
        *value = v;
    }
    return true;
}

bool Same(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Where a section lies: the header line and one past its last line.
struct TSectionSpan {
    qsizetype Header = -1;
    qsizetype End = -1;
};

// The span runs from the first header that matches without regard to case up to the next header of
// any name; a later header with the same name is never searched.
TSectionSpan FindSection(const QList<TLine> &lines, const QString &section)
{
    TSectionSpan s;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString name;
        if (!SectionName(lines[i].Text, &name))
            continue;
        if (s.Header >= 0) {
            s.End = i;
            return s;
        }
        if (Same(name, section))
            s.Header = i;
    }
    if (s.Header >= 0)
        s.End = lines.size();
    return s;
}

// Only the first matching key in the span counts, so a repeated key keeps its first value.
qsizetype FindKey(const QList<TLine> &lines, const TSectionSpan &s, const QString &key)
{
    for (qsizetype i = s.Header + 1; i < s.End; ++i) {
        QString k;
        if (KeyLine(lines[i].Text, &k, nullptr) && Same(k, key))
            return i;
    }
    return -1;
}

void AddOnce(QStringList &names, const QString &name)
{
    if (!names.contains(name, Qt::CaseInsensitive))
        names << name;
}

// Values that reading would alter (outer blanks, an outer pair of quotes) are quoted so they come
// back as written; line breaks would split the entry and become blanks.
QByteArray EncodeValue(QString value)
{
    // A value " a" is written with double quotes around it, and KeyLine strips exactly that pair,
    // giving " a" again.
    value.replace(u'\r', u' ').replace(u'\n', u' ');
    const bool blanks = !value.isEmpty() && (value.front().isSpace() || value.back().isSpace());
    const bool quoted = value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
                        value.back() == value.front();
    if (blanks || quoted)
        value = u'"' + value + u'"';
    return EncodeSettingsText(value);
}

bool IsEscape(char16_t c)
{
    // DecodeSettingsText maps an undecodable byte b to U+DC00 + b, so the bytes 0x80 to 0xFF land
    // in this range; 0xE9 becomes U+DCE9 and is written back as 0xE9.
    return c >= 0xDC80 && c <= 0xDCFF;
}

} // namespace

QString DecodeSettingsText(const QByteArray &bytes)
{
    // A byte order mark inside the text is text like any other.
    constexpr auto flags =
        QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;
    QStringDecoder whole(QStringConverter::System, flags);
    // Most files decode whole; only after an error is the text decoded piece by piece.
    QString s = whole.decode(bytes);
    if (!whole.hasError())
        return s;
    // Character by character: the shortest run of bytes that decodes, or one escaped byte.
    s.clear();
    for (qsizetype i = 0; i < bytes.size();) {
        bool decoded = false;
        // Tries one to four bytes, so a multi-byte character is taken whole and an invalid byte
        // costs only itself.
        for (qsizetype n = 1; n <= 4 && i + n <= bytes.size() && !decoded; ++n) {
            QStringDecoder one(QStringConverter::System, flags);
            const QString piece = one.decode(bytes.mid(i, n));
            if (!one.hasError() && !piece.isEmpty()) {
                s += piece;
                i += n;
                decoded = true;
            }
        }
        if (!decoded)
            s += QChar(char16_t(0xDC00 + uchar(bytes[i++])));
    }
    return s;
}

QByteArray EncodeSettingsText(const QString &text)
{
    QByteArray out;
    qsizetype run = 0;
    // The loop runs one past the end so that the last run of plain text is flushed: "ab", U+DCE9,
    // "c" writes "ab", then the byte 0xE9, then "c".
    for (qsizetype i = 0; i <= text.size(); ++i) {
        // A low surrogate right after a high one is half of a real character, not an escape.
        const bool escape = i < text.size() && IsEscape(text[i].unicode()) &&
                            !(i > 0 && text[i - 1].isHighSurrogate());
        if (i < text.size() && !escape)
            continue;
        out += text.mid(run, i - run).toLocal8Bit();
        if (escape)
            out += char(text[i].unicode() - 0xDC00);
        run = i + 1;
    }
    return out;
}

QString ExePath()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

QString SettingsFilePath()
{
    return FileLocations().SettingsDir() + QStringLiteral("tervalonique.ini");
}

TIniFile::TIniFile(const QString &path) : FPath(path) {}

bool TIniFile::SectionExists(const QString &section) const
{
    // Each query reloads the file, so edits made elsewhere are seen. A file that cannot be read
    // looks empty here, and ReadError reports that case.
    return FindSection(LoadLines(FPath).Lines, section).Header >= 0;
}

bool TIniFile::ValueExists(const QString &section, const QString &key) const
{
    const QList<TLine> lines = LoadLines(FPath).Lines;
    const TSectionSpan s = FindSection(lines, section);
    return s.Header >= 0 && FindKey(lines, s, key) >= 0;
}

QString TIniFile::ReadString(const QString &section, const QString &key, const QString &def) const
{
    const QList<TLine> lines = LoadLines(FPath).Lines;
    const TSectionSpan s = FindSection(lines, section);
    // A read failure, a missing section or a missing key returns def; a key that exists with an
    // empty value returns empty text, not def.
    if (s.Header < 0)
        return def;
    const qsizetype i = FindKey(lines, s, key);
    if (i < 0)
        return def;
    QString k, v;
    KeyLine(lines[i].Text, &k, &v);
    return v;
}

int TIniFile::ReadInteger(const QString &section, const QString &key, int def) const
{
    bool ok = false;
    // Base 10 only; empty, absent or non-numeric text, "true" included, gives def.
    const int v = ReadString(section, key, QString()).toInt(&ok, 10);
    return ok ? v : def;
}

bool TIniFile::ReadBool(const QString &section, const QString &key, bool def) const
{
    // Any non-zero integer is true; def passes through ReadInteger as 1 or 0.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

QStringList TIniFile::ReadSections() const
{
    QStringList names;
    for (const TLine &l : LoadLines(FPath).Lines) {
        QString name;
        if (SectionName(l.Text, &name))
            AddOnce(names, name);
    }
    return names;
}

QStringList TIniFile::ReadSection(const QString &section) const
{
    const QList<TLine> lines = LoadLines(FPath).Lines;
    const TSectionSpan s = FindSection(lines, section);
    QStringList keys;
    for (qsizetype i = s.Header + 1; s.Header >= 0 && i < s.End; ++i) {
        QString k;
        if (KeyLine(lines[i].Text, &k, nullptr))
            AddOnce(keys, k);
    }
    return keys;
}

QString TIniFile::ReadError() const
{
    const QString error = LoadLines(FPath).Error;
    if (error.isEmpty())
        return {};
    return QStringLiteral("Unable to read %1\n%2").arg(QFileInfo(FPath).absoluteFilePath(), error);
}

bool TIniFile::WriteString(const QString &section, const QString &key, const QString &value)
{
    FLastError.clear();
    TFileLines f = LoadLines(FPath);
    const auto fail = [this](const QString &reason) {
        FLastError = QStringLiteral("Unable to write to %1\n%2")
                         .arg(QFileInfo(FPath).absoluteFilePath(), reason);
        return false;
    };
    // Writing over a file we could not read would throw its other keys away.
    if (!f.Error.isEmpty())
        return fail(f.Error);
    const QByteArray entry = EncodeSettingsText(key) + '=' + EncodeValue(value);
    QList<TLine> &lines = f.Lines;
    const TSectionSpan s = FindSection(lines, section);
    // A new section is appended at the end. If the last line has no line ending, it first gets the
    // file's ending so the header starts a line of its own.
    if (s.Header < 0) {
        if (!lines.isEmpty() && lines.back().Eol.isEmpty())
            lines.back().Eol = f.Eol;
        lines.append({'[' + EncodeSettingsText(section) + ']', f.Eol});
        lines.append({entry, f.Eol});
    } else if (const qsizetype i = FindKey(lines, s, key); i >= 0) {
        const qsizetype eq = lines[i].Text.indexOf('=');
        // The key keeps its spelling and case as found in the file; only the blanks around it and
        // the old value are replaced.
        lines[i].Text = lines[i].Text.left(eq).trimmed() + '=' + EncodeValue(value);
    } else {
        // After the section's last non-blank line, so blank separators stay before the next one.
        qsizetype at = s.End;
        // A section holding a header, "x=1" and a blank line gets the entry right after "x=1". at
        // never falls below Header + 1, so lines[at - 1] is at worst the header.
        while (at - 1 > s.Header && lines[at - 1].Text.trimmed().isEmpty())
            --at;
        if (lines[at - 1].Eol.isEmpty())
            lines[at - 1].Eol = f.Eol;
        lines.insert(at, {entry, f.Eol});
    }

    // The whole file is rebuilt with its byte order mark and each line's own ending, so lines that
    // were not changed come back byte for byte.
    QByteArray content = f.Bom;
    for (const TLine &l : lines)
        content += l.Text + l.Eol;
    // Given Target, which is the resolved path when FPath is a link; a non-empty result means the
    // write failed.
    const QString error = ReplaceFile(QFile::decodeName(f.Target), content);
    return error.isEmpty() ? true : fail(error);
}

bool TIniFile::WriteInteger(const QString &section, const QString &key, int value)
{
    return WriteString(section, key, QString::number(value));
}
