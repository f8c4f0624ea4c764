#pragma once
// Where sldctl's output goes and how it looks: results on stdout (human or JSON), messages,
// progress and the countdown on stderr. Values are shown as the program shows them.

#include "device/DeviceModel.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

struct TChannelParameter;
class TDriver;

namespace CliOut
{

// Writes text to stdout and flushes; false when stdout is gone (a closed pipe).
bool Out(const QString &text);
// One message line on stderr, prefixed "sldctl: ".
void Err(const QString &text);
// The last line Err wrote (main thread), for the audit log's detail.
QString LastError();
// Raw text on stderr (progress, countdown), flushed.
void Progress(const QString &text);

bool StdoutIsTerminal();
bool StderrIsTerminal();

// One compact JSON object and a line end.
QString JsonLine(const QJsonObject &o);

// Left-aligned columns two blanks apart; trailing blanks dropped.
QString Table(const QList<QStringList> &rows);
// Tabs expanded to stops every `stop` columns, as the report lines up in its view; trailing
// blanks dropped.
QString ExpandTabs(const QString &line, int stop = 24);

// A parameter as the program shows it: FormatParamStr and the unit after a blank.
QString Shown(const TDeviceModel &d, int channel, int param, bool set);
// The same value as a number, rounded to the decimals of its format pattern.
double Scaled(const TChannelParameter &p);
// ... or null in JSON when it was not read.
QJsonValue JsonNumber(const TChannelParameter &p, bool read);

// The control mode: "local", "remote", "service" or "error".
QString ControlMode(const TDeviceModel &d);
// The heat-sink temperature as the program shows it.
QString TemperatureText(int celsius);
// "%.1f" in the locale, without digit grouping.
QString OneDecimal(double v);
// True when the firmware reports the output power in "UT" (version 1.x).
bool ReportsPower(const TDeviceModel &d);

// The device switches, named as the program's switch list names them, with their state.
struct TSwitch {
    int Number;   // as "US" n numbers it, 1..8
    QString Name; // "SLD1 ENABLE", ..., "POWER MONITOR"
    bool On;
};
QList<TSwitch> Switches(const TDeviceModel &d);
QJsonObject SwitchesJson(const TDeviceModel &d);

} // namespace CliOut

namespace CliOut
{
// A parameter's value for machines: '.' as the decimal point, the decimals of its pattern.
QString PlainNumber(const TChannelParameter &p);
// The present moment, local, as ISO 8601 with milliseconds and the UTC offset.
QString IsoNow(const QDateTime &t);
} // namespace CliOut
