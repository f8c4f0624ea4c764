/*
 * Sends results to stdout and messages to stderr, and formats device values for both. Err keeps
 * its last text so LastError can hand it to the audit log. Shown, Scaled and PlainNumber read the
 * same parameter: the first is text with its unit, and the others round to the decimals of the
 * parameter's Mask.
 */
#include "cli/CliOutput.h"

#include "core/DataLogRecord.h"
#include "device/Driver.h"

#include <QJsonDocument>
#include <QLocale>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace CliOut
{

bool Out(const QString &text)
{
    const QByteArray b = text.toLocal8Bit();
    // Succeeds only when every byte was written and the flush worked; a short write or a closed
    // pipe gives false.
    return std::fwrite(b.constData(), 1, size_t(b.size()), stdout) == size_t(b.size()) &&
           std::fflush(stdout) == 0;
}

namespace
{
QString LastErrorText;
} // namespace

void Err(const QString &text)
{
    // Kept before writing, so LastError returns this text even if stderr is gone.
    LastErrorText = text;
    Progress(QStringLiteral("sldctl: ") + text + u'\n');
}

QString LastError()
{
    return LastErrorText;
}

void Progress(const QString &text)
{
    const QByteArray b = text.toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
    std::fflush(stderr);
}

bool StdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool StderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

QString JsonLine(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + u'\n';
}

QString Table(const QList<QStringList> &rows)
{
    QList<qsizetype> widths;
    for (const QStringList &r : rows)
        for (qsizetype i = 0; i < r.size(); ++i) {
            if (widths.size() <= i)
                widths << 0;
            // Each column is as wide as its longest cell across all rows, and rows may have
            // different cell counts.
            widths[i] = std::max(widths[i], r[i].size());
        }
    QString out;
    for (const QStringList &r : rows) {
        QString line;
        for (qsizetype i = 0; i < r.size(); ++i)
            line += i + 1 < r.size() ? r[i].leftJustified(widths[i] + 2) : r[i];
        while (line.endsWith(u' '))
            line.chop(1);
        out += line + u'\n';
    }
    return out;
}

QString ExpandTabs(const QString &line, int stop)
{
    QString out;
    for (const QChar c : line) {
        if (c != u'\t') {
            out += c;
            continue;
        }
        // A tab always adds at least one blank and then pads to the next multiple of stop. With
        // stop 24, "ab\tc" puts c at column 24, and a tab at column 24 adds 24 blanks. stop must
        // not be zero.
        do
            out += u' ';
        while (out.size() % stop != 0);
    }
    while (out.endsWith(u' '))
        out.chop(1);
    return out;
}

QString Shown(const TDeviceModel &d, int channel, int param, bool set)
{
    const TSLDChannel &ch = d.Channels[channel];
    const TChannelParameter &p = set ? ch.SetParams[param] : ch.Params[param];
    const QString v = d.FormatParamStr(channel, param, set);
    return p.Unit.isEmpty() ? v : v + u' ' + p.Unit;
}

double Scaled(const TChannelParameter &p)
{
    const qsizetype dot = p.Mask.indexOf(u'.');
    const int decimals = dot < 0 ? 0 : int(p.Mask.size() - dot - 1);
    const double scale = std::pow(10.0, decimals);
    // Decimals are the characters after the first '.' in Mask. With Mask "0.00", Value 1234 and
    // Factor 0.001: 1.234 × 100 = 123.4, which rounds to 123 and gives 1.23.
    return std::round(double(p.Value) * p.Factor * scale) / scale;
}

QJsonValue JsonNumber(const TChannelParameter &p, bool read)
{
    return read ? QJsonValue(Scaled(p)) : QJsonValue(QJsonValue::Null);
}

QString ControlMode(const TDeviceModel &d)
{
    // Error outranks service, and service outranks remote or local.
    if (d.ErrorMode)
        return QStringLiteral("error");
    if (d.ServiceMode)
        return QStringLiteral("service");
    return d.Remote ? QStringLiteral("remote") : QStringLiteral("local");
}

QString TemperatureText(int celsius)
{
    // -128 is shown as "No temperature sensor"; any other value is shown as whole degrees.
    return celsius == -128 ? QStringLiteral("No temperature sensor")
                           : QStringLiteral("%1 C").arg(celsius);
}

QString OneDecimal(double v)
{
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    return loc.toString(v, 'f', 1);
}

bool ReportsPower(const TDeviceModel &d)
{
    return DataLog::ReportsPower(d);
}

QList<TSwitch> Switches(const TDeviceModel &d)
{
    QList<TSwitch> out;
    for (int n : SwitchNumbers(d.ChannelCount))
        out << TSwitch{n, QString::fromLatin1(SwitchName(n)), SwitchIsOn(d.SwitchesState, n)};
    return out;
}

QJsonObject SwitchesJson(const TDeviceModel &d)
{
    QJsonObject o;
    for (const TSwitch &s : Switches(d))
        o.insert(s.Name, s.On);
    return o;
}

} // namespace CliOut

namespace CliOut
{

QString PlainNumber(const TChannelParameter &p)
{
    const qsizetype dot = p.Mask.indexOf(u'.');
    // QString::number always uses '.', unlike OneDecimal, which follows the locale.
    return QString::number(Scaled(p), 'f', dot < 0 ? 0 : int(p.Mask.size() - dot - 1));
}

QString IsoNow(const QDateTime &t)
{
    // Re-expressed at its own fixed offset, so the ISO text carries that UTC offset.
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

} // namespace CliOut
