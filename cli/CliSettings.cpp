#include "CliSettings.h"

#include "FileLocations.h"

#include <QFile>

QString CliSettingsFilePath()
{
    return FileLocations().SettingsDir() + QStringLiteral("tervalonique.ini");
}

namespace
{

bool Same(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// "[name]" with blanks around: the section's name, else nothing.
std::optional<QString> SectionName(const QString &line)
{
    const QString t = line.trimmed();
    if (!t.startsWith(u'['))
        return std::nullopt;
    qsizetype close = t.indexOf(u']');
    if (close < 0)
        close = t.size();
    return t.mid(1, close - 1).trimmed();
}

QString Unquoted(QString v)
{
    v = v.trimmed();
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return v;
}

int IntegerOr(const std::optional<QString> &v, int def)
{
    bool ok = false;
    const int n = v ? v->toInt(&ok, 10) : 0;
    return ok ? n : def;
}

} // namespace

std::optional<QString> ReadIniValue(const QString &path, const QString &section, const QString &key)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Latin-1 maps every byte to one character, so no byte of a value is altered.
    const QStringList lines = QString::fromLatin1(f.readAll()).split(u'\n');
    bool inSection = false;
    bool sectionSeen = false;
    for (const QString &raw : lines) {
        const QString line = raw.endsWith(u'\r') ? raw.chopped(1) : raw;
        if (const auto name = SectionName(line)) {
            // The first section of that name is the one read, as the program's layer does.
            if (sectionSeen)
                return std::nullopt;
            inSection = Same(*name, section);
            sectionSeen = inSection;
            continue;
        }
        if (!inSection)
            continue;
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(u';'))
            continue;
        const qsizetype eq = t.indexOf(u'=');
        if (eq >= 0 && Same(t.left(eq).trimmed(), key))
            return Unquoted(t.mid(eq + 1));
    }
    return std::nullopt;
}

TCliSettings ReadCliSettings(const QString &path)
{
    TCliSettings s;
    s.PortName =
        ReadIniValue(path, QStringLiteral("COMPORT"), QStringLiteral("NAME")).value_or(QString());
    s.AccessCode = ReadIniValue(path, QStringLiteral("SERVICE"), QStringLiteral("ACCESSCODE"))
                       .value_or(QStringLiteral("~~~~"));
    s.PowerOnDelay = IntegerOr(
        ReadIniValue(path, QStringLiteral("SETTINGS"), QStringLiteral("POWERONDELAY")), 3000);
    s.ErrLog =
        IntegerOr(ReadIniValue(path, QStringLiteral("SERVICE"), QStringLiteral("ERRLOG")), 0) != 0;
    return s;
}
