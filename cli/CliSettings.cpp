/*
 * Reads the sldctl settings from the settings file through TIniFile, one key per field. Where the
 * file lacks a key, the access code, power-on delay and the two switches keep the TCliSettings
 * defaults. The port name and share group fall back to empty strings.
 */
#include "cli/CliSettings.h"

#include "core/IniFile.h"

TCliSettings ReadCliSettings(const QString &path)
{
    // The program's own settings layer, read only.
    const TIniFile ini(path);
    TCliSettings s;
    s.PortName = ini.ReadString(QStringLiteral("COMPORT"), QStringLiteral("NAME"), QString());
    s.AccessCode =
        ini.ReadString(QStringLiteral("SERVICE"), QStringLiteral("ACCESSCODE"), s.AccessCode);
    s.PowerOnDelay =
        ini.ReadInteger(QStringLiteral("SETTINGS"), QStringLiteral("POWERONDELAY"), s.PowerOnDelay);
    s.ErrLog = ini.ReadBool(QStringLiteral("SERVICE"), QStringLiteral("ERRLOG"), s.ErrLog);
    s.ShareGroup = ini.ReadString(QStringLiteral("SHARING"), QStringLiteral("GROUP"), QString());
    s.SwitchOffOnStop = ini.ReadBool(QStringLiteral("SETTINGS"), QStringLiteral("SWITCHOFFONSTOP"),
                                     s.SwitchOffOnStop);
    return s;
}
