#pragma once
// Every command line the Tango server sends, in one place, so the server can move to the device
// layer's builders without touching its logic.

#include <QString>

namespace SLDCommands
{

inline QString Identify()
{
    return QStringLiteral("I");
}
inline QString ModeQuery()
{
    return QStringLiteral("M?");
}
// A type whose fourth character is "D" takes computer control with "MC", every other "MU".
inline QString Remote(const QString &deviceType)
{
    return deviceType.size() >= 4 && deviceType[3] == u'D' ? QStringLiteral("MC")
                                                           : QStringLiteral("MU");
}
inline QString Local()
{
    return QStringLiteral("ML");
}
inline QString ChannelQuery()
{
    return QStringLiteral("UC?");
}
// Toggles SLD n; n = 9 switches all on when none is on, all off when any is on.
inline QString ToggleSld(int n)
{
    return QStringLiteral("UC") + QString::number(n);
}
inline QString SwitchQuery()
{
    return QStringLiteral("US?");
}
inline QString ToggleSwitch(int n)
{
    return QStringLiteral("US") + QString::number(n);
}
inline QString StoreSwitches()
{
    return QStringLiteral("USS");
}
inline QString Temperature()
{
    return QStringLiteral("UT");
}
inline QString Measured(int c, int p)
{
    return QStringLiteral("UM") + QString::number(c) + QString::number(p);
}
inline QString SetParam(int c, int p)
{
    return QStringLiteral("UP") + QString::number(c) + QString::number(p);
}

constexpr int AllSlds = 9;
// Measured and set parameter numbers the server reads.
constexpr int ParamITec = 1, ParamTReal = 5, ParamIReal = 6, ParamIpdReal = 7;
constexpr int SetParamISet = 4;

} // namespace SLDCommands
