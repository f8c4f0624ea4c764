#pragma once
// Helpers shared by every window: the program's folder, the settings file and window placement.

#include <QString>

class QWidget;

// The folder of the running executable, with a trailing '/'.
QString ExePath();
// "tervalonique.ini" in the settings folder: beside the executable, or the user's XDG folder
// for an installed program (FileLocations.h).
QString SettingsFilePath();

// An INI file with Windows profile semantics: sections and keys case-insensitive, values
// trimmed with one pair of surrounding quotes stripped, every other byte kept as it is. A write
// edits the one key in place (keeping every other line, comment and the key order) and saves
// the file atomically. An absent file reads as empty and comes into being with the first write.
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
    // False when the file cannot be written; LastError() then holds "Unable to write to <path>".
    bool WriteString(const QString &section, const QString &key, const QString &value);
    bool WriteInteger(const QString &section, const QString &key, int value);
    QString LastError() const { return FLastError; }

private:
    QString FPath;
    QString FLastError;
};

// Restores the placement (Top, Left) and the texts of the form's QLineEdit children from the
// section named after the form's objectName; edits use the key objectName + "_Text".
void ReadFormSettings(QWidget *form);
// Stores WindowState, the normal-state Top and Left, and the edit texts. Shows "Unable to write
// to %s" through the dialog seam when the file cannot be written.
void WriteFormSettings(QWidget *form);
