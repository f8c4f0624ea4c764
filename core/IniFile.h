#pragma once
// The settings-file layer: the program's folder, where its settings file lies, and the INI
// reader and writer. No widgets, so every front end reads the same settings the same way.

#include "device/RecordFile.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <sys/types.h>

// The folder of the running executable, with a trailing '/'.
QString ExePath();
// "tervalonique.ini" in the settings folder: beside the executable, or the user's XDG folder
// for an installed program (FileLocations.h).
QString SettingsFilePath();

// An INI file with Windows profile semantics: sections and keys case-insensitive, values
// trimmed with one pair of surrounding quotes stripped, every other byte kept as it is. A write
// edits the one key in place (keeping every other line, comment and the key order) and replaces
// the file only once the whole new content is written and flushed. An absent file reads as empty
// and comes into being with the first write. Only a regular file (or a link to one) is read or
// written; anything else in its place reads as empty and is never written to.
// The text is in the system's 8-bit encoding; bytes that do not decode come back unchanged when
// the text read is written again (see DecodeSettingsText).
class TIniFile
{
public:
    explicit TIniFile(const QString &path);

    QString FileName() const { return FPath; }
    bool SectionExists(const QString &section) const;
    bool ValueExists(const QString &section, const QString &key) const;
    QString ReadString(const QString &section, const QString &key, const QString &def) const;
    // The default when the key is absent or its value is not a decimal integer.
    int ReadInteger(const QString &section, const QString &key, int def) const;
    bool ReadBool(const QString &section, const QString &key, bool def) const;
    // The names of the sections, and of the keys of one section, each once, in file order.
    QStringList ReadSections() const;
    QStringList ReadSection(const QString &section) const;
    // Empty when the file is missing or readable; otherwise "Unable to read <path>" and the
    // reason on a second line.
    QString ReadError() const;
    // False when the file cannot be written; LastError() then holds "Unable to write to <path>"
    // and the system's reason on a second line, and the file is as it was.
    bool WriteString(const QString &section, const QString &key, const QString &value);
    bool WriteInteger(const QString &section, const QString &key, int value);
    QString LastError() const { return FLastError; }

private:
    QString FPath;
    QString FLastError;
};

// The settings file's text in the system's 8-bit encoding. A byte that does not decode becomes
// the lone surrogate U+DC00 + byte, which encoding turns back into that byte.
QString DecodeSettingsText(const QByteArray &bytes);
QByteArray EncodeSettingsText(const QString &text);

// The system calls a settings write goes through (RecordFile.h): tests act out a full or
// failing disk with them.
using TIniFileIo = TFileIo;
inline void SetIniFileIo(TIniFileIo io)
{
    SetFileIo(std::move(io));
}
