#include "DataLogRecord.h"

#include <QLocale>

namespace DataLog
{

namespace
{

// The locale's long time format without its time-zone token ("t", "tt", ...) and the blanks
// before it; quoted literals are kept.
QString LongTimeWithoutZone(const QLocale &loc)
{
    const QString format = loc.timeFormat(QLocale::LongFormat);
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c == u'\'')
            quoted = !quoted;
        if (quoted || c != u't') {
            out += c;
            continue;
        }
        while (!out.isEmpty() && out.back().isSpace())
            out.chop(1);
        while (i + 1 < format.size() && format[i + 1] == u't')
            ++i;
    }
    return out.trimmed();
}

} // namespace

QString TimeText(const QDateTime &t)
{
    const QLocale loc;
    QString s = loc.toString(t.date(), QLocale::ShortFormat);
    if (t.time() != QTime(0, 0))
        s += u' ' + loc.toString(t.time(), LongTimeWithoutZone(loc));
    return s;
}

QString RecordText(const TRecord &r)
{
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    QString s = TimeText(r.Time) + u';';
    for (const auto &channel : r.Channels)
        for (const std::optional<QString> &v : channel)
            s += v.value_or(QString()) + u';';
    if (r.OutputPower)
        s += loc.toString(double(*r.OutputPower), 'f', 1);
    s += u';';
    if (r.Temperature)
        s += QString::number(*r.Temperature);
    s += u';';
    return s;
}

QByteArray RecordLine(const TRecord &r)
{
    return RecordText(r).toLocal8Bit() + "\r\n";
}

} // namespace DataLog
