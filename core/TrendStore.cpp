/*
 * Keeps each series as a deque of chunks of up to 4096 samples, each a 32-bit millisecond offset
 * from the chunk's Base plus a float, with a global index that survives the dropping of old
 * chunks. Append clamps time, stores non-finite values as NaN gap markers and inserts a gap when a
 * reading is overdue by the series' cadence. Push then stores the sample and keeps a min/max per
 * 64-sample block plus one gap bit per block. Queries find chunks by binary search on their last
 * time or index. Decimate reduces a time range to at most two points per pixel column through
 * TPlotBuilder, breaking polylines at gaps.
 */
#include "core/TrendStore.h"

#include <algorithm>
#include <cmath>

namespace
{

// The largest offset a chunk's 32-bit Dt can hold, so one chunk spans at most about 49.7 days.
constexpr qint64 MaxOffset = std::numeric_limits<quint32>::max();

// Collects plot points into polylines.
class TPlotBuilder
{
public:
    explicit TPlotBuilder(bool step) : FStep(step) {}

    void Point(double x, double y)
    {
        if (!FOpen) {
            FOut.append(QList<QPointF>{{x, y}});
            FOpen = true;
            return;
        }
        QList<QPointF> &seg = FOut.back();
        // A state holds until it changes: run level to the change, then turn.
        if (FStep && seg.back().y() != y)
            seg.append({x, seg.back().y()});
        // With step on, a last point (10, 0) and a new (20, 1) give (20, 0) and then (20, 1).
        seg.append({x, y});
    }
    void Break() { FOpen = false; }
    // A column of more than two samples: both extremes at the column's centre, the one nearer
    // the column's last value second, so the line leaves the column where the data does.
    void Column(double x, float mn, float mx, float last)
    {
        if (mn == mx) {
            Point(x, mn);
        } else if (std::fabs(last - mx) <= std::fabs(last - mn)) {
            Point(x, mn);
            Point(x, mx);
        } else {
            Point(x, mx);
            Point(x, mn);
        }
    }
    TTrendSegments Take() { return std::move(FOut); }

private:
    bool FStep;
    bool FOpen = false;
    TTrendSegments FOut;
};

// The finite samples between two gaps within one column.
struct TRun {
    int N = 0;
    TTrendSample First[2];
    float Min = 0, Max = 0, Last = 0;

    void Add(qint64 t, float v)
    {
        if (N < 2)
            First[N] = {t, v};
        Min = N == 0 ? v : std::min(Min, v);
        Max = N == 0 ? v : std::max(Max, v);
        Last = v;
        ++N;
    }
    void FlushTo(TPlotBuilder &out, double x)
    {
        // Up to two samples are drawn at their own times; more collapse into a column at x from
        // Min, Max and Last.
        if (N > 2)
            out.Column(x, Min, Max, Last);
        else
            for (int i = 0; i < N; ++i)
                out.Point(double(First[i].T), First[i].V);
        N = 0;
    }
};

} // namespace

int TTrendStore::AddSeries(const TTrendSeriesInfo &info)
{
    const int found = Find(info.Key);
    if (found >= 0)
        return found;
    FSeries.push_back(TSeries{info, {}, 0, {}});
    ++FRevision;
    return int(FSeries.size()) - 1;
}

int TTrendStore::Find(const QString &key) const
{
    for (size_t i = 0; i < FSeries.size(); ++i)
        if (FSeries[i].Info.Key == key)
            return int(i);
    return -1;
}

void TTrendStore::TCadence::Add(qint64 dt)
{
    // Two readings at one instant (polling and sampling meeting) say nothing about the cadence.
    if (dt <= 0)
        return;
    // Clamped to what 32 bits hold and kept in a ring of the last 8; Count stops at 8.
    Intervals[Next] = quint32(std::min(dt, MaxOffset));
    Next = (Next + 1) % CadenceIntervals;
    Count = std::min(Count + 1, CadenceIntervals);
}

qint64 TTrendStore::TCadence::MissedAfter() const
{
    if (Count < MinCadenceIntervals)
        return 0;
    // The longest recent interval, not a typical one: readings that take turns (polling,
    // sampling, the data log) come at uneven intervals, and none of those is a missed one.
    const quint32 longest = *std::max_element(Intervals, Intervals + Count);
    // Example: a longest interval of 5000 ms gives 15000; 250 ms gives 750, which is raised to
    // 1000.
    return std::max<qint64>(MissedFactor * qint64(longest), MinMissedMs);
}

void TTrendStore::Append(int id, qint64 t, float v)
{
    TSeries &s = FSeries[id];
    if (!std::isfinite(v))
        v = std::numeric_limits<float>::quiet_NaN();
    if (!s.Chunks.empty()) {
        const TChunk &c = s.Chunks.back();
        const qint64 last = c.Last();
        // An earlier time is moved up to the last sample's, keeping every chunk's offsets sorted
        // for the binary searches.
        t = std::max(t, last);
        // A gap on either side starts the cadence over.
        if (std::isnan(v) || std::isnan(c.V.back())) {
            s.Cadence.Clear();
        } else if (const qint64 missed = s.Cadence.MissedAfter(); missed > 0 && t - last > missed) {
            Push(s, last + missed, std::numeric_limits<float>::quiet_NaN());
            s.Cadence.Clear();
        } else {
            s.Cadence.Add(t - last);
        }
    }
    Push(s, t, v);
}

void TTrendStore::Push(TSeries &s, qint64 t, float v)
{
    // A new chunk starts when none exists, when the last one is full, or when t's offset from its
    // Base would not fit 32 bits; its First continues the series' index.
    if (s.Chunks.empty() || s.Chunks.back().V.size() == size_t(ChunkSize) ||
        t - s.Chunks.back().Base > MaxOffset) {
        TChunk c;
        c.Base = t;
        c.First = s.End;
        c.Dt.reserve(ChunkSize);
        c.V.reserve(ChunkSize);
        c.Blocks.reserve(ChunkSize / BlockSize);
        s.Chunks.push_back(std::move(c));
    }
    TChunk &c = s.Chunks.back();
    const size_t off = c.V.size();
    c.Dt.push_back(quint32(t - c.Base));
    c.V.push_back(v);
    const size_t blk = off / BlockSize;
    // Every 64th sample opens a block summary; 4096 samples make at most 64 blocks, one bit each
    // in GapBlocks.
    if (off % BlockSize == 0)
        c.Blocks.emplace_back();
    // A NaN only flags its block, so Min and Max cover the finite values alone.
    if (std::isnan(v)) {
        c.GapBlocks |= quint64(1) << blk;
    } else {
        c.Blocks[blk].Min = std::min(c.Blocks[blk].Min, v);
        c.Blocks[blk].Max = std::max(c.Blocks[blk].Max, v);
    }
    ++s.End;
    ++FRevision;
    // Only whole chunks go and the newest always stays; the remaining indices are unchanged.
    if (FRetentionMs > 0)
        while (s.Chunks.size() > 1 && s.Chunks.front().Last() < t - FRetentionMs)
            s.Chunks.pop_front();
}

void TTrendStore::AppendGap(int id, qint64 t)
{
    const TSeries &s = FSeries[id];
    // Nothing happens for an empty series or one already in a gap, so a gap is one NaN however
    // often it is marked.
    if (s.Chunks.empty() || std::isnan(s.Chunks.back().V.back()))
        return;
    Append(id, t, std::numeric_limits<float>::quiet_NaN());
}

void TTrendStore::AppendGapAll(qint64 t)
{
    for (int id = 0; id < SeriesCount(); ++id)
        AppendGap(id, t);
}

qint64 TTrendStore::BeginIndex(int id) const
{
    const TSeries &s = FSeries[id];
    return s.Chunks.empty() ? s.End : s.Chunks.front().First;
}

size_t TTrendStore::ChunkIndex(const TSeries &s, qint64 index, size_t hint) const
{
    // A forward walk finds it in the hinted chunk or the next one.
    for (size_t k = hint; k < s.Chunks.size() && k <= hint + 1; ++k)
        if (s.Chunks[k].First <= index && index < s.Chunks[k].End())
            return k;
    const auto it = std::partition_point(s.Chunks.begin(), s.Chunks.end(),
                                         [index](const TChunk &c) { return c.End() <= index; });
    return size_t(it - s.Chunks.begin());
}

qint64 TTrendStore::LowerBoundFrom(const TSeries &s, qint64 t, size_t &hint) const
{
    // Chunks before the hint end before an earlier bound, so before t.
    size_t k = hint;
    // Skips chunks that end before t; the hint moves only when a chunk is found, and EndIndex
    // comes back when none is.
    while (k < s.Chunks.size() && s.Chunks[k].Last() < t)
        ++k;
    if (k == s.Chunks.size())
        return s.End;
    hint = k;
    const TChunk &c = s.Chunks[k];
    const qint64 rel = t - c.Base;
    // A chunk that starts after t begins with the bound; otherwise rel is at most the chunk's last
    // offset, so the cast cannot wrap.
    if (rel < 0)
        return c.First;
    return c.First + (std::lower_bound(c.Dt.begin(), c.Dt.end(), quint32(rel)) - c.Dt.begin());
}

const TTrendStore::TChunk &TTrendStore::ChunkOf(const TSeries &s, qint64 index) const
{
    return s.Chunks[ChunkIndex(s, index)];
}

TTrendSample TTrendStore::At(int id, qint64 index) const
{
    const TChunk &c = ChunkOf(FSeries[id], index);
    const size_t off = size_t(index - c.First);
    return {c.Base + c.Dt[off], c.V[off]};
}

qint64 TTrendStore::Bound(const TSeries &s, qint64 t, bool upper) const
{
    const auto it = std::partition_point(s.Chunks.begin(), s.Chunks.end(), [&](const TChunk &c) {
        // Example: samples at 100 and 200 in one chunk and 300 in the next; UpperBound(200) skips
        // the first chunk, rel is -100 in the second, giving that chunk's First.
        return upper ? c.Last() <= t : c.Last() < t;
    });
    if (it == s.Chunks.end())
        return s.End;
    const qint64 rel = t - it->Base;
    if (rel < 0)
        return it->First;
    // The chunk ends at or after t, so rel fits its offsets.
    const auto o = upper ? std::upper_bound(it->Dt.begin(), it->Dt.end(), quint32(rel))
                         : std::lower_bound(it->Dt.begin(), it->Dt.end(), quint32(rel));
    return it->First + (o - it->Dt.begin());
}

qint64 TTrendStore::LowerBound(int id, qint64 t) const
{
    return Bound(FSeries[id], t, false);
}

qint64 TTrendStore::UpperBound(int id, qint64 t) const
{
    return Bound(FSeries[id], t, true);
}

std::vector<TTrendSample> TTrendStore::Range(int id, qint64 t0, qint64 t1) const
{
    std::vector<TTrendSample> out;
    if (t1 < t0)
        return out;
    const qint64 a = LowerBound(id, t0), b = UpperBound(id, t1);
    out.reserve(size_t(b - a));
    for (qint64 i = a; i < b;) {
        const TChunk &c = ChunkOf(FSeries[id], i);
        for (; i < b && i < c.End(); ++i) {
            const size_t off = size_t(i - c.First);
            out.push_back({c.Base + c.Dt[off], c.V[off]});
        }
    }
    return out;
}

float TTrendStore::ValueAt(int id, qint64 t) const
{
    // The last sample with T <= t; its V is NaN when t lies in a gap.
    const qint64 i = UpperBound(id, t) - 1;
    if (i < BeginIndex(id))
        return std::numeric_limits<float>::quiet_NaN();
    return At(id, i).V;
}

std::optional<std::pair<qint64, qint64>> TTrendStore::TimeSpan() const
{
    std::optional<std::pair<qint64, qint64>> span;
    for (const TSeries &s : FSeries) {
        if (s.Chunks.empty())
            continue;
        const qint64 first = s.Chunks.front().Base, last = s.Chunks.back().Last();
        span = span ? std::pair{std::min(span->first, first), std::max(span->second, last)}
                    : std::pair{first, last};
    }
    return span;
}

std::optional<TTrendStore::TRangeSummary> TTrendStore::Summary(const TSeries &s, qint64 a, qint64 b,
                                                               size_t &hint) const
{
    TRangeSummary r{std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()};
    while (a < b) {
        hint = ChunkIndex(s, a, hint);
        const TChunk &c = s.Chunks[hint];
        const size_t hi = size_t(std::min(b, c.End()) - c.First);
        size_t off = size_t(a - c.First);
        while (off < hi) {
            const size_t blk = off / BlockSize;
            const size_t blkEnd = (blk + 1) * BlockSize;
            const bool gap = (c.GapBlocks >> blk) & 1;
            // A whole block inside the range uses its stored summary unless its gap bit is set; a
            // partial block is scanned, and only flagged blocks can hold a NaN.
            if (off == blk * BlockSize && blkEnd <= hi) {
                if (gap)
                    return std::nullopt;
                r.Min = std::min(r.Min, c.Blocks[blk].Min);
                r.Max = std::max(r.Max, c.Blocks[blk].Max);
                off = blkEnd;
                continue;
            }
            const size_t end = std::min(hi, blkEnd);
            for (; off < end; ++off) {
                const float v = c.V[off];
                if (gap && std::isnan(v))
                    return std::nullopt;
                r.Min = std::min(r.Min, v);
                r.Max = std::max(r.Max, v);
            }
        }
        a = c.First + qint64(hi);
    }
    return r;
}

TTrendSegments TTrendStore::Decimate(int id, qint64 t0, qint64 t1, int columns) const
{
    const TSeries &s = FSeries[id];
    if (columns < 1 || t1 <= t0 || s.Chunks.empty())
        return {};
    TPlotBuilder out(s.Info.Step);
    const qint64 i0 = Bound(s, t0, false), iEnd = Bound(s, t1, true);
    // The neighbours outside the range carry the lines to the plot's edges.
    if (i0 > BeginIndex(id)) {
        const TTrendSample p = At(id, i0 - 1);
        if (!std::isnan(p.V))
            out.Point(double(p.T), p.V);
    }
    const double w = double(t1 - t0) / columns;
    size_t bound = i0 < s.End ? ChunkIndex(s, i0) : s.Chunks.size() - 1;
    size_t walk = bound;
    qint64 a = i0;
    for (int k = 0; k < columns && a < iEnd; ++k) {
        // Column k ends at the first sample at or after ceil(t0 + (k+1)w), and the last column
        // takes all up to iEnd. Example: t0 0, t1 1000, 4 columns give w 250; column 0 holds T <
        // 250, drawn at x 125.
        const qint64 b =
            k + 1 == columns
                ? iEnd
                : std::min(iEnd,
                           LowerBoundFrom(s, qint64(std::ceil(double(t0) + (k + 1) * w)), bound));
        // An empty column adds no point, so the line runs straight across it.
        if (b <= a)
            continue;
        const double x = double(t0) + (k + 0.5) * w;
        // More than two samples with no gap become one column from the block summaries, ordered by
        // the column's last sample.
        if (b - a > 2) {
            if (const auto sum = Summary(s, a, b, walk)) {
                const TChunk &c = s.Chunks[ChunkIndex(s, b - 1, walk)];
                out.Column(x, sum->Min, sum->Max, c.V[size_t(b - 1 - c.First)]);
                a = b;
                continue;
            }
        }
        // Few samples, or a gap inside: sample by sample, breaking the line at each gap.
        TRun run;
        for (qint64 i = a; i < b;) {
            walk = ChunkIndex(s, i, walk);
            const TChunk &c = s.Chunks[walk];
            for (; i < b && i < c.End(); ++i) {
                const size_t off = size_t(i - c.First);
                const float v = c.V[off];
                if (std::isnan(v)) {
                    run.FlushTo(out, x);
                    out.Break();
                } else {
                    run.Add(c.Base + c.Dt[off], v);
                }
            }
        }
        run.FlushTo(out, x);
        a = b;
    }
    // The first sample after t1 carries the line to the right edge, unless it is a gap.
    if (iEnd < s.End) {
        const TTrendSample p = At(id, iEnd);
        if (!std::isnan(p.V))
            out.Point(double(p.T), p.V);
    }
    return out.Take();
}

qint64 TTrendStore::TotalSamples() const
{
    qint64 n = 0;
    for (int id = 0; id < SeriesCount(); ++id)
        n += Count(id);
    return n;
}

qint64 TTrendStore::BytesUsed() const
{
    qint64 bytes = 0;
    // Counts capacity, so each chunk counts its reservation from creation: at least 4096 offsets,
    // 4096 floats and 64 blocks.
    for (const TSeries &s : FSeries)
        for (const TChunk &c : s.Chunks)
            bytes += qint64(sizeof(TChunk) + c.Dt.capacity() * sizeof(quint32) +
                            c.V.capacity() * sizeof(float) + c.Blocks.capacity() * sizeof(TBlock));
    return bytes;
}
