/*
 * Writes trend samples as CSV by merging the chosen series in time order. WriteTrendCsv builds the
 * header from each series' name and unit. It then repeatedly takes the earliest time under any
 * series' cursor and writes one row with every series' sample at that time. TTimeFormatter turns
 * times into local ISO text and reuses the formatted second across rows. SaveTrendCsv runs the
 * same writer into a QSaveFile, so the target is replaced only on commit.
 */
#include "core/TrendCsv.h"

#include "core/TrendStore.h"

#include <QDateTime>
#include <QDir>
#include <QSaveFile>
#include <charconv>
#include <cmath>

namespace
{

// Quotes a field only when it holds a comma, a double quote or a line break, and doubles inner
// quotes: a"b becomes "a""b".
QByteArray Quoted(const QString &field)
{
    QByteArray b = field.toUtf8();
    if (!b.contains(',') && !b.contains('"') && !b.contains('\n') && !b.contains('\r'))
        return b;
    b.replace('"', "\"\"");
    return '"' + b + '"';
}

// Formatting a date is slow; rows share their second with their neighbours.
class TTimeFormatter
{
public:
    QByteArray Format(qint64 ms)
    {
        // Floor division keeps the millisecond part non-negative before the epoch: ms = -1 gives
        // second -1 and milliseconds 999.
        const qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        // The empty prefix catches the first call, where FSecond's initial 0 would otherwise match
        // second 0.
        if (sec != FSecond || FPrefix.isEmpty()) {
            FSecond = sec;
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(sec * 1000);
            const QDateTime fixed = local.toOffsetFromUtc(local.offsetFromUtc());
            const QString iso = fixed.toString(Qt::ISODate); // ...T12:00:03+02:00 or ...Z
            // 'T' plus hh:mm:ss is 9 characters, so the prefix ends right after the seconds and
            // the suffix is the offset; only the milliseconds go between them.
            const int tz = iso.indexOf(u'T') + 9;
            FPrefix = iso.left(tz).toLatin1();
            FSuffix = iso.mid(tz).toLatin1();
        }
        const int milli = int(ms - FSecond * 1000);
        char buf[5] = {'.', char('0' + milli / 100), char('0' + milli / 10 % 10),
                       char('0' + milli % 10), 0};
        return FPrefix + buf + FSuffix;
    }

private:
    qint64 FSecond = 0;
    QByteArray FPrefix, FSuffix;
};

void AppendValue(QByteArray &row, float v)
{
    char buf[32];
    // std::to_chars gives the shortest text that reads back to the same float, with a point as
    // decimal separator whatever the locale.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    row.append(buf, int(r.ptr - buf));
}

} // namespace

QString TrendCsvTime(qint64 ms)
{
    TTimeFormatter f;
    return QString::fromLatin1(f.Format(ms));
}

bool WriteTrendCsv(const TTrendStore &store, const QList<int> &series, qint64 t0, qint64 t1,
                   QIODevice &out, const TTrendProgress &progress)
{
    QByteArray header = "Time";
    for (int id : series) {
        const TTrendSeriesInfo &info = store.Info(id);
        header +=
            ',' + Quoted(info.Unit.isEmpty() ? info.Name
                                             : info.Name + QStringLiteral(" [") + info.Unit + u']');
    }
    if (out.write(header + "\r\n") < 0)
        return false;

    // A merge of the series in time order; each cursor is a sample index.
    const qsizetype n = series.size();
    // next[k] and end[k] are the indices bounding series k to [t0, t1]; total is the sum of their
    // spans and is the base of the progress share.
    QList<qint64> next(n), end(n);
    qint64 total = 0, done = 0;
    for (qsizetype k = 0; k < n; ++k) {
        next[k] = store.LowerBound(series[k], t0);
        end[k] = store.UpperBound(series[k], t1);
        total += end[k] - next[k];
    }
    TTimeFormatter times;
    QByteArray block, row;
    qint64 sinceProgress = 0;
    for (;;) {
        qint64 t = std::numeric_limits<qint64>::max();
        for (qsizetype k = 0; k < n; ++k) {
            // Old samples may have been dropped meanwhile (progress lets the program run on).
            next[k] = std::max(next[k], store.BeginIndex(series[k]));
            // Indices are numbered from the series' start, so end[k] stays valid after old chunks
            // are dropped.
            if (next[k] < end[k])
                t = std::min(t, store.At(series[k], next[k]).T);
        }
        if (t == std::numeric_limits<qint64>::max())
            break;
        row = times.Format(t);
        bool any = false;
        // Every series gets its comma so columns stay aligned; only cursors whose sample lies
        // exactly at t advance.
        for (qsizetype k = 0; k < n; ++k) {
            row += ',';
            if (next[k] >= end[k])
                continue;
            const TTrendSample s = store.At(series[k], next[k]);
            if (s.T != t)
                continue;
            ++next[k];
            ++done;
            // A gap sample is consumed and counted but leaves its cell empty; a row with only
            // empty cells is dropped.
            if (!std::isnan(s.V)) {
                AppendValue(row, s.V);
                any = true;
            }
        }
        if (any)
            block += row + "\r\n";
        if (block.size() > (1 << 16)) {
            if (out.write(block) < 0)
                return false;
            block.clear();
        }
        // Progress is reported every 20000 rows; with no samples at all the share is 1.
        if (progress && ++sinceProgress >= 20000) {
            sinceProgress = 0;
            if (!progress(total ? double(done) / double(total) : 1.0))
                return false;
        }
    }
    return out.write(block) >= 0;
}

bool SaveTrendCsv(const TTrendStore &store, const QList<int> &series, qint64 t0, qint64 t1,
                  const QString &path, QString *error, const TTrendProgress &progress)
{
    QSaveFile f(path);
    bool cancelled = false;
    // Remembers a false answer from progress, so a cancel leaves *error empty instead of a device
    // message.
    const TTrendProgress watch = [&](double done) {
        cancelled = progress && !progress(done);
        return !cancelled;
    };
    if (f.open(QIODevice::WriteOnly) && WriteTrendCsv(store, series, t0, t1, f, watch) &&
        f.commit())
        return true;
    if (error)
        *error = cancelled ? QString()
                           : QStringLiteral("Unable to write to %1\n%2")
                                 .arg(QDir::toNativeSeparators(path), f.errorString());
    // Discards the unfinished output so no partial file remains.
    f.cancelWriting();
    return false;
}
