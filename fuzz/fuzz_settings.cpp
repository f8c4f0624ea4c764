// The settings-file layer on arbitrary file content: the file is read, one key written and the
// file read back. The key must read back as written; every other key and every byte outside the
// edited line must be as before. Input: section NUL key NUL value NUL file content; names keep
// only the characters the program's names are made of.

#include "core/IniFile.h"

#include <QByteArrayList>
#include <QFileInfo>
#include <QMap>
#include <QPair>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

QString Name(const QByteArray &bytes, const char *fallback)
{
    QString name;
    for (QChar c : DecodeSettingsText(bytes))
        if (c.isLetterOrNumber() || c == u'_' || c == u'-' || c == u'.' || c == u' ')
            name += c;
    name = name.trimmed();
    return name.isEmpty() ? QString::fromLatin1(fallback) : name;
}

bool WriteFile(const QByteArray &path, const QByteArray &data)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    ::close(fd);
    return ok;
}

QByteArray ReadFile(const QByteArray &path)
{
    QByteArray data;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        data.append(buf, n);
    ::close(fd);
    return data;
}

using TValues = QMap<QPair<QString, QString>, QString>;

// Every key of every section as reading sees it, under case-folded names.
TValues AllValues(const TIniFile &ini)
{
    TValues values;
    for (const QString &s : ini.ReadSections())
        for (const QString &k : ini.ReadSection(s))
            values.insert({s.toCaseFolded(), k.toCaseFolded()}, ini.ReadString(s, k, QString()));
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir(QFileInfo::exists(QStringLiteral("/dev/shm"))
                                 ? QStringLiteral("/dev/shm/fuzz_settings-XXXXXX")
                                 : QString());
    static const QString path = dir.filePath(QStringLiteral("tervalonique.ini"));
    static const QByteArray native = QFile::encodeName(path);

    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArrayList parts = input.split('\0');
    if (parts.size() < 4)
        return 0;
    const QString section = Name(parts[0], "MainForm");
    const QString key = Name(parts[1], "Edit1_Text");
    const QString value = DecodeSettingsText(parts[2]);
    const QByteArray before = input.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3);

    // The text conversion gives back every byte it was given.
    Check(EncodeSettingsText(DecodeSettingsText(before)) == before);

    Check(WriteFile(native, before));
    TIniFile ini(path);
    Check(ini.ReadError().isEmpty());
    TValues values = AllValues(ini);
    (void)ini.ReadInteger(section, key, 0);

    Check(ini.WriteString(section, key, value));
    Check(ini.LastError().isEmpty());

    // Line breaks cannot be part of a value: they are written as blanks.
    QString expected = value;
    expected.replace(u'\r', u' ').replace(u'\n', u' ');
    Check(ini.ReadString(section, key, QStringLiteral("\x01<absent>")) == expected);
    values.insert({section.toCaseFolded(), key.toCaseFolded()}, expected);
    Check(AllValues(ini) == values);

    // Outside the one line edited or added (and the line end given to a last line without one),
    // the bytes are the same.
    const QByteArray after = ReadFile(native);
    qsizetype prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix])
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    const QByteArray removed = before.mid(prefix, before.size() - prefix - suffix);
    const QByteArray added = after.mid(prefix, after.size() - prefix - suffix);
    Check(!removed.contains('\n'));
    Check(added.count('\n') <= 3);
    return 0;
}
