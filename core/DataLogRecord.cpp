/*
 * Builds data-log records from the values the driver's model holds after a read, formats them as
 * semicolon-closed lines and appends them to the file. ReadRecord asks the instrument through the
 * given exchange and notes in a TRead which queries answered. MakeRecord turns that into a TRecord
 * whose unanswered values stay empty, and RecordText and RecordLine render it for Append.
 */
#include "core/DataLogRecord.h"

#include "core/FileLocations.h"
#include "device/Commands.h"
#include "device/Driver.h"
#include "device/LocalTime.h"
#include "device/RecordFile.h"

#include <QDir>
#include <QLocale>

namespace DataLog
{

QString TimeText(const QDateTime &t)
{
    const QLocale loc;
    QString s = loc.toString(t.date(), QLocale::ShortFormat);
    // At exactly 00:00:00 only the date is written, with no blank and no time after it.
    if (t.time() != QTime(0, 0))
        s += u' ' + LongTimeText(t.time(), loc);
    return s;
}

QString RecordText(const TRecord &r)
{
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    QString s = TimeText(r.Time) + u';';
    // Every channel gives four fields whether or not each value was read, so the field count is
    // fixed per device.
    for (const auto &channel : r.Channels)
        for (const std::optional<QString> &v : channel)
            s += v.value_or(QString()) + u';';
    // One decimal, the locale's separator and no grouping: 1234.5 mW becomes "1234.5" or "1234,5".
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

bool ReportsPower(const TDeviceModel &model)
{
    return model.Version.startsWith(u'1');
}

TRecord MakeRecord(const TDeviceModel &model, const QDateTime &time, const TRead &read)
{
    TRecord r;
    r.Time = time;
    // Channels are numbered from 1 for FormatParamStr, while the TRead list is indexed from 0.
    for (int c = 1; c <= read.Channels.size(); ++c) {
        std::array<std::optional<QString>, 4> values;
        for (size_t i = 0; i < ChannelParams.size(); ++i)
            if (read.Channels[c - 1][i])
                values[i] = model.FormatParamStr(c, ChannelParams[i]);
        r.Channels << values;
    }
    if (read.Temperature) {
        r.OutputPower = ReportsPower(model) ? model.OutputPower : 0.0f;
        r.Temperature = model.RadiatorTemperature;
    }
    return r;
}

TRecord ReadRecord(const TDeviceModel &model, const std::function<bool(const QString &)> &exchange)
{
    // Taken before the first exchange, so the record carries the time its reading began.
    const QDateTime time = QDateTime::currentDateTime();
    TRead read;
    for (int c = 1; c <= model.ChannelCount; ++c) {
        std::array<bool, 4> answered{};
        for (size_t i = 0; i < ChannelParams.size(); ++i)
            answered[i] = exchange(Commands::Measured(c, ChannelParams[i]));
        read.Channels << answered;
    }
    read.Temperature = exchange(Commands::Temperature());
    return MakeRecord(model, time, read);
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
