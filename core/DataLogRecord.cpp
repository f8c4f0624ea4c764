#include "DataLogRecord.h"

#include "Commands.h"
#include "FileLocations.h"
#include "LocalTime.h"
#include "RecordFile.h"
#include "uSLDriverUnit.h"

#include <QDir>
#include <QLocale>

namespace DataLog
{

QString TimeText(const QDateTime &t)
{
    const QLocale loc;
    QString s = loc.toString(t.date(), QLocale::ShortFormat);
    if (t.time() != QTime(0, 0))
        s += u' ' + LongTimeText(t.time(), loc);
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

TRecord ReadRecord(const TSLDriver &drv, const std::function<bool(const QString &)> &exchange)
{
    TRecord r;
    r.Time = QDateTime::currentDateTime();
    for (int c = 1; c <= drv.ChannelCount; ++c) {
        std::array<std::optional<QString>, 4> values;
        for (size_t i = 0; i < ChannelParams.size(); ++i)
            if (exchange(Commands::Measured(c, ChannelParams[i])))
                values[i] = drv.FormatParamStr(c, ChannelParams[i]);
        r.Channels << values;
    }
    if (exchange(Commands::Temperature())) {
        r.OutputPower = drv.OutputPower;
        r.Temperature = drv.RadiatorTemperature;
    }
    return r;
}

QString FilePath()
{
    return FileLocations().LogDir() + QStringLiteral("Tervalonique.dat");
}

bool Append(const QString &path, const TRecord &r, QString *error)
{
    // The record whole or not at all: a full disk never leaves half a record.
    TRecordFile f(path);
    if (f.Append(RecordLine(r)))
        return true;
    if (error)
        *error = QStringLiteral("Unable to write to %1\n%2")
                     .arg(QDir::toNativeSeparators(path), f.Error());
    return false;
}

} // namespace DataLog
