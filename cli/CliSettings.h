#pragma once
// The settings sldctl takes from the program's settings file: the port, the power-on delay,
// the service access code and the error-log switch. Read only; sldctl never writes the file.

#include <QString>
#include <optional>

// The program's settings file, where the program keeps it: beside sldctl while that folder is
// the user's (the build folder), else in the XDG configuration folder (an installed program).
QString CliSettingsFilePath();

// One value as the program's settings layer reads it: sections and keys case-insensitive,
// values trimmed, one pair of surrounding quotes stripped, other bytes kept (Latin-1). Empty
// when the file, the section or the key is missing.
// This is the read side of the settings-file layer (TIniFile); it lives here until that layer
// is free of widgets, and both then share one reader.
std::optional<QString> ReadIniValue(const QString &path, const QString &section,
                                    const QString &key);

struct TCliSettings {
    QString PortName;            // [COMPORT] NAME; empty when not set
    QString AccessCode = "~~~~"; // [SERVICE] ACCESSCODE
    int PowerOnDelay = 3000;     // [SETTINGS] POWERONDELAY, ms
    bool ErrLog = false;         // [SERVICE] ERRLOG
};

TCliSettings ReadCliSettings(const QString &path);
