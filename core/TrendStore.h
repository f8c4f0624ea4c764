#pragma once
// TTrendStore: the history of every value the program reads, at full resolution, in compact
// columns (a float and a 32-bit time offset per sample, chunked per series), with range queries
// and a plotting view of at most two points per pixel column that keeps each column's minimum
// and maximum. Widget-free; times are milliseconds since the epoch.

#include <QList>
#include <QPointF>
#include <QString>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

struct TTrendSeriesInfo {
    QString Key;       // stable identifier, e.g. "power" or "ch1.5" (channel 1, parameter 5)
    QString Name;      // shown in legends and export headers
    QString Unit;      // series with the same unit share an axis
    bool Step = false; // a state (0 or 1), drawn as steps
    int Channel = 0;   // the SLD channel it belongs to (1-4); 0 for the instrument's own values
};

// One sample; a value that is not a number marks a gap: no data from T until the next sample.
struct TTrendSample {
    qint64 T = 0;
    float V = 0;
    bool operator==(const TTrendSample &o) const
    {
        return T == o.T && (V == o.V || (V != V && o.V != o.V));
    }
};

// Polylines for a plot, x in ms since the epoch; a new polyline starts after every gap.
using TTrendSegments = QList<QList<QPointF>>;

class TTrendStore
{
public:
    static constexpr int ChunkSize = 4096;
    static constexpr int BlockSize = 64; // samples per min/max summary; 64 blocks per chunk
    static constexpr qint64 DefaultRetentionMs = 8LL * 24 * 3600 * 1000;
    // A sample that comes more than MissedFactor times the longest of the series' last
    // CadenceIntervals intervals after the one before means readings were missed in between: a
    // gap is marked where the next one was due, so no line bridges the time nothing was read.
    static constexpr int MissedFactor = 3;
    static constexpr int CadenceIntervals = 8;
    // How many intervals it takes to know a series' cadence; missed readings never make a gap
    // shorter than MinMissedMs (the polling's own jitter).
    static constexpr int MinCadenceIntervals = 3;
    static constexpr qint64 MinMissedMs = 1000;

    // Adds a series (or finds the one with this key) and returns its id.
    int AddSeries(const TTrendSeriesInfo &info);
    int Find(const QString &key) const; // -1 when absent
    int SeriesCount() const { return int(FSeries.size()); }
    const TTrendSeriesInfo &Info(int id) const { return FSeries[id].Info; }

    // Appends a sample. Time never runs backwards within a series: an earlier t is taken as the
    // time of the last sample. A sample long overdue by the series' cadence is preceded by a gap.
    void Append(int id, qint64 t, float v);
    // Marks a gap at t in one series / in every series that has data and is not in a gap already.
    void AppendGap(int id, qint64 t);
    void AppendGapAll(qint64 t);

    // Samples are numbered from the series' start; old ones are dropped by whole chunks once
    // they are older than the retention, so BeginIndex grows.
    qint64 BeginIndex(int id) const;
    qint64 EndIndex(int id) const { return FSeries[id].End; }
    qint64 Count(int id) const { return EndIndex(id) - BeginIndex(id); }
    // The sample with this index; BeginIndex <= index < EndIndex.
    TTrendSample At(int id, qint64 index) const;
    // First index whose time is >= t / > t (EndIndex when none).
    qint64 LowerBound(int id, qint64 t) const;
    qint64 UpperBound(int id, qint64 t) const;

    // Samples with t0 <= T <= t1, gaps included.
    std::vector<TTrendSample> Range(int id, qint64 t0, qint64 t1) const;
    // The value in force at t: the last sample at or before t; NaN before the first and in a gap.
    float ValueAt(int id, qint64 t) const;
    // First and last sample time over every series; nullopt while the store is empty.
    std::optional<std::pair<qint64, qint64>> TimeSpan() const;

    // The plot of [t0, t1] on `columns` pixel columns: per column its minimum and maximum (or
    // its samples themselves when it holds at most two), plus the nearest sample on either side
    // so lines run to the edges. Step series turn at each change.
    TTrendSegments Decimate(int id, qint64 t0, qint64 t1, int columns) const;

    // 0 keeps everything.
    void SetRetention(qint64 ms) { FRetentionMs = ms; }
    // Counts every change, so a view can tell whether to redraw.
    quint64 Revision() const { return FRevision; }
    qint64 TotalSamples() const;
    // Memory held by the samples and their summaries.
    qint64 BytesUsed() const;

private:
    struct TBlock {
        float Min = std::numeric_limits<float>::infinity();
        float Max = -std::numeric_limits<float>::infinity();
    };
    struct TChunk {
        qint64 Base = 0;  // time of the first sample
        qint64 First = 0; // index of the first sample
        std::vector<quint32> Dt;
        std::vector<float> V;
        std::vector<TBlock> Blocks;
        quint64 GapBlocks = 0; // bit b: block b holds a gap
        qint64 Last() const { return Base + Dt.back(); }
        qint64 End() const { return First + qint64(V.size()); }
    };
    // The intervals between a series' latest readings, since its last gap.
    struct TCadence {
        quint32 Intervals[CadenceIntervals] = {};
        int Count = 0; // how many of them are filled
        int Next = 0;
        void Clear() { Count = Next = 0; }
        void Add(qint64 dt);
        // The interval beyond which readings were missed; 0 while the cadence is unknown.
        qint64 MissedAfter() const;
    };
    struct TSeries {
        TTrendSeriesInfo Info;
        std::deque<TChunk> Chunks;
        qint64 End = 0;
        TCadence Cadence;
    };
    void Push(TSeries &s, qint64 t, float v);
    // Minimum and maximum of [a, b) through the summaries; false when a gap lies inside.
    struct TRangeSummary {
        float Min, Max;
    };
    // A plot walks forwards column by column: `hint` is the chunk where the last step ended.
    std::optional<TRangeSummary> Summary(const TSeries &s, qint64 a, qint64 b, size_t &hint) const;
    size_t ChunkIndex(const TSeries &s, qint64 index, size_t hint = 0) const;
    const TChunk &ChunkOf(const TSeries &s, qint64 index) const;
    qint64 Bound(const TSeries &s, qint64 t, bool upper) const;
    // First index at or after t, searching on from chunk `hint`.
    qint64 LowerBoundFrom(const TSeries &s, qint64 t, size_t &hint) const;

    std::vector<TSeries> FSeries;
    qint64 FRetentionMs = DefaultRetentionMs;
    quint64 FRevision = 0;
};
