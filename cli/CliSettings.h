#pragma once
// The settings sldctl takes from the program's settings file (SettingsFilePath, IniFile.h):
// the port, the power-on delay, the service access code and the error-log switch. Read only;
// sldctl never writes the file.

#include <QString>

struct TCliSettings {
    QString PortName;             // [COMPORT] NAME; empty when not set
    QString AccessCode = "~~~~";  // [SERVICE] ACCESSCODE
    int PowerOnDelay = 3000;      // [SETTINGS] POWERONDELAY, ms
    bool ErrLog = false;          // [SERVICE] ERRLOG
    QString ShareGroup;           // [SHARING] GROUP: also served by sldctl serve
    bool SwitchOffOnStop = false; // [SETTINGS] SWITCHOFFONSTOP: serve ends with every SLD off
};

TCliSettings ReadCliSettings(const QString &path);
