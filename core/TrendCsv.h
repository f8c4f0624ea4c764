#pragma once
// Trend history as CSV: a header ("Time" and one column per series, named with its unit), then
// one row per distinct sample time in ISO 8601 local time with milliseconds and UTC offset.
// A cell is empty where its series has no sample at that time or a gap starts there.

#include <QList>
#include <QString>
#include <functional>

class QIODevice;
class TTrendStore;

// Told the share done (0..1) now and then; returning false cancels.
using TTrendProgress = std::function<bool(double done)>;

// Writes the samples of `series` with t0 <= T <= t1. False when cancelled or the device failed.
bool WriteTrendCsv(const TTrendStore &store, const QList<int> &series, qint64 t0, qint64 t1,
                   QIODevice &out, const TTrendProgress &progress = {});

// The same into a file, replaced only once it is complete. On failure returns false with a
// message in *error ("" when cancelled) and leaves no partial file.
bool SaveTrendCsv(const TTrendStore &store, const QList<int> &series, qint64 t0, qint64 t1,
                  const QString &path, QString *error, const TTrendProgress &progress = {});

// A time as written in the first column, e.g. "2024-05-01T12:00:03.250+02:00".
QString TrendCsvTime(qint64 ms);
