/*
 * Gives the program's paths and a small INI reader and writer that works on the file's raw lines.
 * Each call loads the whole file and finds the section and key by case-insensitive name. A write
 * rewrites every line through QSaveFile, so comments, order and each line's end bytes stay as
 * found. ReadFormSettings and WriteFormSettings use it to restore and store a form's position,
 * window state and named edit fields under a section named after the form.
 */
#include "Usful.h"

#include "Dialogs.h"
#include "FileLocations.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSaveFile>
#include <QWidget>

QString ExePath()
{
    // The trailing slash lets a file name be appended directly.
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

QString SettingsFilePath()
{
    return FileLocations().SettingsDir() + QStringLiteral("tervalonique.ini");
}

namespace
{

// One line of the file with its end-of-line bytes, which are kept as found.
struct TLine {
    QByteArray Text;
    QByteArray Eol;
};

struct TFileLines {
    QList<TLine> Lines;
    QByteArray Eol = "\r\n"; // used for lines we add
    bool Readable = true;    // false: the file exists but could not be read
};

// A missing file gives no lines and stays Readable, so a first write creates it; a file that
// exists but cannot be opened is marked unreadable.
TFileLines LoadLines(const QString &path)
{
    TFileLines r;
    QFile f(path);
    if (!f.exists())
        return r;
    if (!f.open(QIODevice::ReadOnly)) {
        r.Readable = false;
        return r;
    }
    const QByteArray data = f.readAll();
    bool eolSeen = false;
    qsizetype pos = 0;
    while (pos < data.size()) {
        qsizetype nl = data.indexOf('\n', pos);
        TLine line;
        // The last line without a newline keeps an empty Eol; a CR right before the LF goes into
        // Eol, so CRLF and LF lines both come back byte for byte.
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
            // The first line end found is the one used for added lines; a file with none keeps
            // CRLF.
            if (!eolSeen) {
                r.Eol = line.Eol;
                eolSeen = true;
            }
        }
        r.Lines.append(line);
    }
    return r;
}

// Latin-1 maps every byte to one character and back, so no byte of the file is altered.
QString Text(const QByteArray &b)
{
    return QString::fromLatin1(b);
}

bool SectionName(const QByteArray &line, QString *name)
{
    const QByteArray t = line.trimmed();
    if (!t.startsWith('['))
        return false;
    // The name runs to the first ']', or to the line's end when there is none.
    qsizetype close = t.indexOf(']');
    if (close < 0)
        close = t.size();
    *name = Text(t.mid(1, close - 1)).trimmed();
    return true;
}

bool KeyLine(const QByteArray &line, QString *key, QString *value)
{
    const QByteArray t = line.trimmed();
    // Blank lines, ';' comments and lines without '=' are not keys.
    if (t.isEmpty() || t.startsWith(';'))
        return false;
    const qsizetype eq = t.indexOf('=');
    if (eq < 0)
        return false;
    *key = Text(t.left(eq)).trimmed();
    if (value) {
        QString v = Text(t.mid(eq + 1)).trimmed();
        // One outer pair of matching quotes is dropped, so Name=" a " reads as a with a blank on
        // each side.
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

TSectionSpan FindSection(const QList<TLine> &lines, const QString &section)
{
    TSectionSpan s;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString name;
        if (!SectionName(lines[i].Text, &name))
            continue;
        // Once the wanted header is found, the next header of any name ends the section, so only
        // the first section of that name is ever used; when none matches, both fields stay -1.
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

qsizetype FindKey(const QList<TLine> &lines, const TSectionSpan &s, const QString &key)
{
    // The first matching key in the section wins.
    for (qsizetype i = s.Header + 1; i < s.End; ++i) {
        QString k;
        if (KeyLine(lines[i].Text, &k, nullptr) && Same(k, key))
            return i;
    }
    return -1;
}

// Values that reading would alter (outer blanks, an outer pair of quotes) are quoted so they come
// back as written; line breaks would split the entry and become blanks.
QByteArray EncodeValue(QString value)
{
    value.replace(u'\r', u' ').replace(u'\n', u' ');
    const bool blanks = !value.isEmpty() && (value.front().isSpace() || value.back().isSpace());
    const bool quoted = value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
                        value.back() == value.front();
    // Example: " x" is written as " x" wrapped in double quotes, and "a" with its quotes is
    // wrapped again, so each reads back as given.
    if (blanks || quoted)
        value = u'"' + value + u'"';
    return value.toLatin1();
}

} // namespace

TIniFile::TIniFile(const QString &path) : FPath(path) {}

bool TIniFile::SectionExists(const QString &section) const
{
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
    // A missing key reads as an empty string, which does not parse, so def is returned, as it is
    // for any non-integer text.
    const int v = ReadString(section, key, QString()).toInt(&ok, 10);
    return ok ? v : def;
}

bool TIniFile::ReadBool(const QString &section, const QString &key, bool def) const
{
    // Any non-zero integer is true.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool TIniFile::WriteString(const QString &section, const QString &key, const QString &value)
{
    FLastError.clear();
    const QString failure =
        QStringLiteral("Unable to write to %1").arg(QFileInfo(FPath).absoluteFilePath());
    TFileLines f = LoadLines(FPath);
    // Writing over a file we could not read would throw its other keys away.
    if (!f.Readable) {
        FLastError = failure;
        return false;
    }
    // The key is written as given, without quoting.
    const QByteArray entry = key.toLatin1() + '=' + EncodeValue(value);
    QList<TLine> &lines = f.Lines;
    const TSectionSpan s = FindSection(lines, section);
    if (s.Header < 0) {
        // A last line without a line end gets one, so the new header starts its own line.
        if (!lines.isEmpty() && lines.back().Eol.isEmpty())
            lines.back().Eol = f.Eol;
        lines.append({'[' + section.toLatin1() + ']', f.Eol});
        lines.append({entry, f.Eol});
    } else if (const qsizetype i = FindKey(lines, s, key); i >= 0) {
        const qsizetype eq = lines[i].Text.indexOf('=');
        // Only the text before '=' is kept, trimmed, so the old value and blanks around the key
        // go; the line keeps its own end bytes.
        lines[i].Text = lines[i].Text.left(eq).trimmed() + '=' + EncodeValue(value);
    } else {
        // After the section's last non-blank line, so blank separators stay before the next one.
        qsizetype at = s.End;
        // Example: header at 3, keys at 4 and 5, a blank at 6 and the next header at 7 give End 7;
        // at stops at 6, so the entry goes in ahead of the blank. A header-only section puts it
        // right after the header.
        while (at - 1 > s.Header && lines[at - 1].Text.trimmed().isEmpty())
            --at;
        if (lines[at - 1].Eol.isEmpty())
            lines[at - 1].Eol = f.Eol;
        lines.insert(at, {entry, f.Eol});
    }

    // QSaveFile replaces the file only on commit, so a failed write leaves the old file whole.
    QSaveFile out(FPath);
    if (!out.open(QIODevice::WriteOnly)) {
        FLastError = failure;
        return false;
    }
    for (const TLine &l : lines)
        out.write(l.Text + l.Eol);
    if (!out.commit()) {
        FLastError = failure;
        return false;
    }
    return true;
}

bool TIniFile::WriteInteger(const QString &section, const QString &key, int value)
{
    return WriteString(section, key, QString::number(value));
}

namespace
{

// The form's own edit fields: exactly QLineEdit, named in the form, not inside another window and
// not the inner editor of a spin box or combo box (Qt names those "qt_...").
QList<QLineEdit *> FormEdits(QWidget *form)
{
    QList<QLineEdit *> r;
    for (QLineEdit *e : form->findChildren<QLineEdit *>()) {
        // The exact meta-object check leaves out subclasses of QLineEdit.
        if (e->metaObject() != &QLineEdit::staticMetaObject || e->objectName().isEmpty() ||
            e->objectName().startsWith(QLatin1String("qt_")))
            continue;
        bool own = true;
        // Any window between the edit and the form, such as a dialog made its child, excludes the
        // edit.
        for (QWidget *w = e->parentWidget(); w && w != form; w = w->parentWidget())
            if (w->isWindow())
                own = false;
        if (own)
            r.append(e);
    }
    return r;
}

} // namespace

void ReadFormSettings(QWidget *form)
{
    const TIniFile ini(SettingsFilePath());
    const QString section = form->objectName();
    // A missing or non-numeric Top or Left keeps the current coordinate; the form moves only when
    // something changed.
    QPoint p = form->pos();
    p.setY(ini.ReadInteger(section, QStringLiteral("Top"), p.y()));
    p.setX(ini.ReadInteger(section, QStringLiteral("Left"), p.x()));
    if (p != form->pos())
        form->move(p);
    for (QLineEdit *e : FormEdits(form)) {
        const QString key = e->objectName() + QStringLiteral("_Text");
        // Only stored keys overwrite a field, so an edit without an entry keeps its text, while a
        // stored empty value clears it.
        if (ini.ValueExists(section, key))
            e->setText(ini.ReadString(section, key, QString()));
    }
}

void WriteFormSettings(QWidget *form)
{
    TIniFile ini(SettingsFilePath());
    const QString section = form->objectName();
    const Qt::WindowStates st = form->windowState();
    // Stored as 0 normal, 1 minimized, 2 maximized.
    const int state = st.testFlag(Qt::WindowMinimized)   ? 1
                      : st.testFlag(Qt::WindowMaximized) ? 2
                                                         : 0;
    // normalGeometry() is the client area of the normal state; Top/Left are the frame's.
    QPoint p = form->pos();
    if (state != 0) {
        const QRect normal = form->normalGeometry();
        if (normal.isValid())
            p = normal.topLeft() - (form->geometry().topLeft() - form->pos());
    }
    // Writing stops at the first failure, and each write reloads and rewrites the whole file.
    bool ok = ini.WriteInteger(section, QStringLiteral("WindowState"), state) &&
              ini.WriteInteger(section, QStringLiteral("Top"), p.y()) &&
              ini.WriteInteger(section, QStringLiteral("Left"), p.x());
    for (QLineEdit *e : FormEdits(form)) {
        if (!ok)
            break;
        ok = ini.WriteString(section, e->objectName() + QStringLiteral("_Text"), e->text());
    }
    // The message shown is the error of the write that failed.
    if (!ok)
        Dialogs().Message(form, ini.LastError());
}
