// The trend store: appends, gaps, range queries at the edges, the min/max view per pixel column,
// memory per sample, and the CSV export.

#include "core/TrendCsv.h"
#include "core/TrendStore.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>

using TSamples = QList<TTrendSample>;
// Registers the sample type with Qt's meta-type system, so TSamples can be a column type in the
// _data functions and travel through QFETCH.
Q_DECLARE_METATYPE(TTrendSample)

namespace
{

// Marks a gap in a series. NaN never equals itself, so single values are checked with std::isnan
// rather than compared.
const float Gap = std::numeric_limits<float>::quiet_NaN();

// Formats a sample list as "(t, v) " pairs for failure messages. The string comes from qstrdup
// because QTest frees what toString returns with delete[].
char *Text(const TSamples &s)
{
    QByteArray b;
    for (const TTrendSample &x : s)
        b += '(' + QByteArray::number(x.T) + ", " + QByteArray::number(x.V) + ") ";
    return qstrdup(b.constData());
}

// Range hands back a std::vector; copying it into a QList lets QCOMPARE set it against the
// expected TSamples rows and print both through the toString below.
TSamples List(const std::vector<TTrendSample> &v)
{
    return TSamples(v.begin(), v.end());
}

// One series filled with the samples given.
struct TOne {
    // The store under test, owned by the fixture, so each test row starts from an empty store.
    TTrendStore Store;
    int Id;
    // The series is added before any append, so Id is valid throughout the constructor body. The
    // step flag selects the staircase drawing checked in decimateSteps.
    explicit TOne(const TSamples &samples = {}, bool step = false)
        : Id(Store.AddSeries({"s", "S", "u", step}))
    {
        // With retention 0 the tests get every appended sample back, including
        // longPauseStartsChunk's sixty days, which is far longer than the default retention kept
        // elsewhere.
        Store.SetRetention(0);
        for (const TTrendSample &s : samples)
            Store.Append(Id, s.T, s.V);
    }
};

// Every point of every segment.
QList<QPointF> Points(const TTrendSegments &segs)
{
    // Joins all segments into one list, for tests that check only which points are drawn and not
    // where the line breaks.
    QList<QPointF> all;
    for (const auto &s : segs)
        all += s;
    return all;
}

} // namespace

namespace QTest
{
// Lets a failing QCOMPARE of two TSamples print both lists instead of only reporting that they
// differ.
template <> char *toString(const TSamples &s)
{
    return Text(s);
}
} // namespace QTest

// Each slot builds its own store, so no state carries over between test functions or data rows.
class TstTrendStore : public QObject
{
    Q_OBJECT
private slots:
    void appendAndRange_data();
    void appendAndRange();
    void chunkEdges();
    void longPauseStartsChunk();
    void valueAt_data();
    void valueAt();
    void gapsInEverySeriesOnce();
    void retentionDropsWholeChunks();
    void decimateKeepsEachColumnsExtremes_data();
    void decimateKeepsEachColumnsExtremes();
    void spikeInAMillionIsDrawn_data();
    void spikeInAMillionIsDrawn();
    void decimateBreaksAtGaps_data();
    void decimateBreaksAtGaps();
    void overdueReadingBreaksTheLine_data();
    void overdueReadingBreaksTheLine();
    void spikeNextToAnOverdueReading();
    void decimateEdges_data();
    void decimateEdges();
    void decimateSteps();
    void compactColumns();
    void csv_data();
    void csv();
    void csvTimes_data();
    void csvTimes();
    void csvSaveFailsCleanly();
};

void TstTrendStore::appendAndRange_data()
{
    QTest::addColumn<TSamples>("appended");
    QTest::addColumn<qint64>("t0");
    QTest::addColumn<qint64>("t1");
    QTest::addColumn<TSamples>("expected");
    const TSamples four{{0, 1}, {10, 2}, {20, 3}, {30, 4}};
    QTest::newRow("inside") << four << qint64(5) << qint64(25) << TSamples{{10, 2}, {20, 3}};
    QTest::newRow("edges are inclusive")
        << four << qint64(10) << qint64(20) << TSamples{{10, 2}, {20, 3}};
    QTest::newRow("one instant") << four << qint64(30) << qint64(30) << TSamples{{30, 4}};
    QTest::newRow("whole") << four << qint64(-100) << qint64(100) << four;
    QTest::newRow("before the first") << four << qint64(-10) << qint64(-1) << TSamples{};
    QTest::newRow("after the last") << four << qint64(31) << qint64(100) << TSamples{};
    QTest::newRow("between two samples") << four << qint64(11) << qint64(19) << TSamples{};
    // A range whose start lies after its end selects nothing, even though both ends fall among the
    // samples.
    QTest::newRow("reversed range") << four << qint64(20) << qint64(10) << TSamples{};
    QTest::newRow("empty series") << TSamples{} << qint64(0) << qint64(100) << TSamples{};
    // Samples with equal times are both stored, in append order, and a one-instant range at that
    // time returns both.
    QTest::newRow("equal times both kept")
        << TSamples{{0, 1}, {10, 2}, {10, 3}, {20, 4}} << qint64(10) << qint64(10)
        << TSamples{{10, 2}, {10, 3}};
    // A time earlier than the last is stored at the last time rather than being rejected or
    // reordered, so times in a series never decrease. Here 15 becomes 20.
    QTest::newRow("an earlier time is taken as the last")
        << TSamples{{0, 1}, {20, 2}, {15, 3}} << qint64(0) << qint64(100)
        << TSamples{{0, 1}, {20, 2}, {20, 3}};
    QTest::newRow("gap kept") << TSamples{{0, 1}, {5, Gap}, {10, 2}} << qint64(0) << qint64(10)
                              << TSamples{{0, 1}, {5, Gap}, {10, 2}};
    // An infinite value is stored as a gap, just like NaN.
    QTest::newRow("infinity is a gap")
        << TSamples{{0, 1}, {5, std::numeric_limits<float>::infinity()}} << qint64(0) << qint64(10)
        << TSamples{{0, 1}, {5, Gap}};
    QTest::newRow("negative times")
        << TSamples{{-20, 1}, {-10, 2}} << qint64(-15) << qint64(0) << TSamples{{-10, 2}};
}

void TstTrendStore::appendAndRange()
{
    QFETCH(TSamples, appended);
    QFETCH(qint64, t0);
    QFETCH(qint64, t1);
    QFETCH(TSamples, expected);
    TOne o(appended);
    QCOMPARE(List(o.Store.Range(o.Id, t0, t1)), expected);
    // Nothing appended is discarded, even when its time was clamped or its value turned into a
    // gap.
    QCOMPARE(o.Store.Count(o.Id), appended.size());
}

void TstTrendStore::chunkEdges()
{
    // Three full chunks and a few more, one sample a second.
    const int n = 3 * TTrendStore::ChunkSize + 5;
    TSamples all;
    for (int i = 0; i < n; ++i)
        all << TTrendSample{qint64(i) * 1000, float(i)};
    TOne o(all);
    const int c = TTrendStore::ChunkSize;
    for (int edge : {c - 1, c, 2 * c - 1, 2 * c, 3 * c}) {
        const qint64 t = qint64(edge) * 1000;
        // LowerBound is the first index whose time is at or after t, and UpperBound the first
        // index strictly after t. For edge = c, time c·1000 gives c and c+1, and time c·1000 − 1
        // gives c for both.
        QCOMPARE(o.Store.LowerBound(o.Id, t), edge);
        QCOMPARE(o.Store.UpperBound(o.Id, t), edge + 1);
        QCOMPARE(o.Store.LowerBound(o.Id, t - 1), edge);
        QCOMPARE(o.Store.UpperBound(o.Id, t - 1), edge);
        QCOMPARE(o.Store.At(o.Id, edge), (TTrendSample{t, float(edge)}));
        // A one-second range ending on the edge returns samples edge−1 and edge, which sit in
        // different chunks when edge is a multiple of ChunkSize.
        QCOMPARE(List(o.Store.Range(o.Id, t - 1000, t)), all.mid(edge - 1, 2));
    }
    QCOMPARE(List(o.Store.Range(o.Id, 0, qint64(n) * 1000)), all);
    QCOMPARE(o.Store.UpperBound(o.Id, qint64(n) * 1000), n);
    QCOMPARE(o.Store.LowerBound(o.Id, -1), 0);
    // TimeSpan spans from the first sample's time to the last's: 0 to (n−1)·1000.
    QCOMPARE(o.Store.TimeSpan(), (std::pair<qint64, qint64>{0, qint64(n - 1) * 1000}));
}

void TstTrendStore::longPauseStartsChunk()
{
    // Sixty days between two samples do not fit a chunk's 32-bit millisecond offsets.
    const qint64 day = 24LL * 3600 * 1000;
    // Sixty days is 5,184,000,000 ms, more than a signed 32-bit offset can hold (about 24.8 days),
    // so the second sample must start a new chunk.
    TOne o({{0, 1}, {60 * day, 2}, {60 * day + 5, 3}});
    QCOMPARE(List(o.Store.Range(o.Id, 0, 61 * day)),
             (TSamples{{0, 1}, {60 * day, 2}, {60 * day + 5, 3}}));
    // With only three readings no cadence is known (see overdueReadingBreaksTheLine), so no gap is
    // marked and the value 1 stays in force through the pause.
    QCOMPARE(o.Store.ValueAt(o.Id, 30 * day), 1.0f);
}

void TstTrendStore::valueAt_data()
{
    QTest::addColumn<qint64>("t");
    QTest::addColumn<float>("expected");
    QTest::newRow("before the first") << qint64(-1) << Gap;
    QTest::newRow("at a sample") << qint64(10) << 2.0f;
    QTest::newRow("between samples: the earlier") << qint64(15) << 2.0f;
    QTest::newRow("at a gap") << qint64(20) << Gap;
    QTest::newRow("inside a gap") << qint64(25) << Gap;
    QTest::newRow("after the gap") << qint64(30) << 4.0f;
    QTest::newRow("after the last") << qint64(1000) << 4.0f;
}

void TstTrendStore::valueAt()
{
    QFETCH(qint64, t);
    QFETCH(float, expected);
    // ValueAt gives the value of the last sample at or before t. Before the first sample, and from
    // a gap until the next sample, it gives NaN.
    TOne o({{0, 1}, {10, 2}, {20, Gap}, {30, 4}});
    const float v = o.Store.ValueAt(o.Id, t);
    if (std::isnan(expected))
        QVERIFY(std::isnan(v));
    else
        QCOMPARE(v, expected);
}

void TstTrendStore::gapsInEverySeriesOnce()
{
    TTrendStore st;
    const int a = st.AddSeries({"a", "A", "mW"});
    const int b = st.AddSeries({"b", "B", "mW"});
    const int empty = st.AddSeries({"c", "C", "mW"});
    // Adding a series whose key already exists returns the existing id instead of a new series.
    QCOMPARE(st.AddSeries({"a", "other", "x"}), a); // found by key
    QCOMPARE(st.Find("c"), empty);
    QCOMPARE(st.Find("none"), -1);
    st.Append(a, 0, 1);
    st.Append(b, 5, 2);
    const quint64 rev = st.Revision();
    st.AppendGapAll(10);
    // Every series with data already ends in a gap, so this call adds nothing; the ranges below
    // show a single gap at 10.
    st.AppendGapAll(12); // already in a gap: nothing more
    // Revision rises when the gaps are appended, so a reader holding an older revision can tell
    // that the data changed.
    QVERIFY(st.Revision() > rev);
    QCOMPARE(List(st.Range(a, 0, 100)), (TSamples{{0, 1}, {10, Gap}}));
    QCOMPARE(List(st.Range(b, 0, 100)), (TSamples{{5, 2}, {10, Gap}}));
    // A series with no samples receives no gap from AppendGapAll.
    QCOMPARE(st.Count(empty), 0); // a series without data has nothing to break
    st.Append(a, 20, 3);
    st.AppendGap(a, 30);
    QCOMPARE(List(st.Range(a, 0, 100)), (TSamples{{0, 1}, {10, Gap}, {20, 3}, {30, Gap}}));
}

void TstTrendStore::retentionDropsWholeChunks()
{
    TTrendStore st;
    st.SetRetention(60'000);
    const int id = st.AddSeries({"s", "S", ""});
    const int c = TTrendStore::ChunkSize;
    // 10 ms apart: a chunk holds about 41 s, so 3 chunks hold more than the minute kept.
    for (int i = 0; i < 3 * c; ++i)
        st.Append(id, qint64(i) * 10, float(i));
    // Indices keep counting from the series' first sample after a chunk is dropped. The first kept
    // index is c, not 0, and LowerBound of an earlier time returns it.
    QCOMPARE(st.BeginIndex(id), c); // the first chunk ended more than a minute before the last
    QCOMPARE(st.EndIndex(id), 3 * c);
    QCOMPARE(st.LowerBound(id, 0), c);
    QCOMPARE(st.At(id, c), (TTrendSample{qint64(c) * 10, float(c)}));
    // Just before the first kept sample, ValueAt behaves as it does before the first sample ever
    // appended.
    QVERIFY(std::isnan(st.ValueAt(id, qint64(c) * 10 - 1)));
    // Only sample c lies in [0, c·10]; everything earlier was dropped.
    QCOMPARE(st.Range(id, 0, qint64(c) * 10).size(), size_t(1));
    QCOMPARE(st.TimeSpan()->first, qint64(c) * 10);
    // The newest minute is always there.
    QCOMPARE(st.Range(id, qint64(3 * c - 1) * 10 - 60'000, qint64(3 * c) * 10).size(),
             size_t(6001));
}

void TstTrendStore::decimateKeepsEachColumnsExtremes_data()
{
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("columns");
    QTest::addColumn<qint64>("t0");
    QTest::addColumn<qint64>("t1");
    QTest::newRow("dense") << 20000 << 313 << qint64(0) << qint64(20'000'000);
    QTest::newRow("dense, range inside") << 20000 << 500 << qint64(1'234'567) << qint64(9'876'543);
    QTest::newRow("sparse: samples themselves") << 300 << 1000 << qint64(0) << qint64(300'000);
    QTest::newRow("about two a column") << 2000 << 1000 << qint64(0) << qint64(2'000'000);
}

void TstTrendStore::decimateKeepsEachColumnsExtremes()
{
    QFETCH(int, samples);
    QFETCH(int, columns);
    QFETCH(qint64, t0);
    QFETCH(qint64, t1);
    // A fixed seed produces the same data on every run, so a failure can be reproduced.
    QRandomGenerator rng(7);
    TSamples all;
    for (int i = 0; i < samples; ++i)
        all << TTrendSample{qint64(i) * 1000 + rng.bounded(900), float(rng.bounded(1000.0))};
    TOne o(all);
    const TTrendSegments segs = o.Store.Decimate(o.Id, t0, t1, columns);
    QCOMPARE(segs.size(), 1);
    const QList<QPointF> pts = segs[0];
    // At most a minimum and a maximum per column, plus one neighbour on each side carrying the
    // line to the range edges, as decimateEdges shows.
    QVERIFY(pts.size() <= 2 * columns + 2);
    for (int i = 1; i < pts.size(); ++i)
        QVERIFY(pts[i].x() >= pts[i - 1].x());

    // Every pixel column's minimum and maximum are drawn within that column.
    const double w = double(t1 - t0) / columns;
    for (int k = 0; k < columns; ++k) {
        const double lo = t0 + k * w, hi = t0 + (k + 1) * w;
        float mn = INFINITY, mx = -INFINITY;
        for (const TTrendSample &s : all)
            if (s.T >= lo && (s.T < hi || (k + 1 == columns && s.T <= t1))) {
                mn = std::min(mn, s.V);
                mx = std::max(mx, s.V);
            }
        // An empty column (possible in the sparse rows) has no extremes to find.
        if (mn > mx)
            continue;
        float dmn = INFINITY, dmx = -INFINITY;
        for (const QPointF &p : pts)
            if (p.x() >= lo && (p.x() < hi || (k + 1 == columns && p.x() <= t1))) {
                dmn = std::min(dmn, float(p.y()));
                dmx = std::max(dmx, float(p.y()));
            }
        // The drawn extremes must equal the data's exactly, so the store draws real sample values,
        // not averages.
        QCOMPARE(dmn, mn);
        QCOMPARE(dmx, mx);
    }
}

void TstTrendStore::spikeInAMillionIsDrawn_data()
{
    QTest::addColumn<int>("at");
    QTest::addColumn<float>("spike");
    // The rows put the spike at both ends of the series and at indices built from whole multiples
    // of ChunkSize and BlockSize.
    const int c = TTrendStore::ChunkSize, b = TTrendStore::BlockSize;
    QTest::newRow("first sample") << 0 << 50.0f;
    QTest::newRow("last sample") << 999'999 << 50.0f;
    QTest::newRow("middle, downwards") << 500'001 << -50.0f;
    QTest::newRow("first of a chunk") << 100 * c << 50.0f;
    QTest::newRow("last of a block") << 77 * c + 5 * b - 1 << -50.0f;
}

void TstTrendStore::spikeInAMillionIsDrawn()
{
    QFETCH(int, at);
    QFETCH(float, spike);
    TTrendStore st;
    // A million one-second samples span about 11.6 days. Without retention 0, the default
    // retention of at least a week (checked in compactColumns) could drop the start.
    st.SetRetention(0); // more than eleven days
    const int id = st.AddSeries({"s", "S", ""});
    for (int i = 0; i < 1'000'000; ++i)
        st.Append(id, qint64(i) * 1000, i == at ? spike : float(std::sin(i / 5000.0)));
    // 997 columns do not divide the range evenly, and 3 columns pack about 333,333 samples each.
    for (int columns : {1000, 997, 3}) {
        const QList<QPointF> pts = Points(st.Decimate(id, 0, 999'999'000, columns));
        QVERIFY(pts.size() <= 2 * columns + 2);
        const auto hit =
            std::find_if(pts.begin(), pts.end(), [&](const QPointF &p) { return p.y() == spike; });
        QVERIFY2(hit != pts.end(), qPrintable(QString("%1 columns").arg(columns)));
        // Drawn in the column that holds it.
        const double w = 999'999'000.0 / columns;
        // For at = 500,001 and 3 columns, w = 333,333,000 and 500,001,000 / w ≈ 1.5, so column 1.
        // The min keeps the last sample in range: 999,999,000 / w equals columns exactly, which
        // belongs to column columns−1.
        QCOMPARE(int(hit->x() / w), std::min(columns - 1, int(qint64(at) * 1000 / w)));
    }
}

void TstTrendStore::decimateBreaksAtGaps_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<QList<int>>("gapsAfter"); // a gap 500 ms after these samples
    QTest::addColumn<int>("segments");
    QTest::newRow("sparse, one gap") << 1000 << QList<int>{40} << 2;
    // With 10 columns, each is 9,900 ms wide. The gap at 40,500 falls inside column 4 among many
    // samples, yet it still splits the line.
    QTest::newRow("dense, one gap inside a column") << 10 << QList<int>{40} << 2;
    QTest::newRow("dense, two gaps in one column") << 10 << QList<int>{40, 45} << 3;
    // The gap at 99,500 lies after t1 = 99,000, so the drawn range holds one unbroken segment.
    QTest::newRow("gap after the last sample") << 100 << QList<int>{99} << 1;
    // Gaps at 40,500 and 41,500 leave sample 41 alone between them, as a segment of its own.
    QTest::newRow("a lone sample between gaps") << 1000 << QList<int>{40, 41} << 3;
}

void TstTrendStore::decimateBreaksAtGaps()
{
    QFETCH(int, columns);
    QFETCH(QList<int>, gapsAfter);
    QFETCH(int, segments);
    TOne o;
    for (int i = 0; i < 100; ++i) {
        o.Store.Append(o.Id, qint64(i) * 1000, float(i % 7));
        if (gapsAfter.contains(i))
            o.Store.AppendGap(o.Id, qint64(i) * 1000 + 500);
    }
    const TTrendSegments segs = o.Store.Decimate(o.Id, 0, 99'000, columns);
    QCOMPARE(segs.size(), segments);
    // No segment runs from a pixel column before a gap's to one after it.
    const auto column = [&](double x) { return int(x / (99'000.0 / columns)); };
    for (const auto &seg : segs)
        for (int g : gapsAfter)
            QVERIFY(!(column(seg.first().x()) < column(g * 1000 + 500) &&
                      column(seg.last().x()) > column(g * 1000 + 500)));
}

void TstTrendStore::overdueReadingBreaksTheLine_data()
{
    QTest::addColumn<QList<qint64>>("times");
    QTest::addColumn<QList<qint64>>("gaps"); // where the store marks a gap
    QTest::addColumn<int>("segments");
    const auto every = [](qint64 from, qint64 step, int n) {
        QList<qint64> t;
        for (int i = 0; i < n; ++i)
            t << from + i * step;
        return t;
    };
    // Sampled every second, then not read for three minutes: the current that dropped at once
    // is no three-minute ramp.
    QTest::newRow("every second, then three minutes unread")
        << every(0, 1000, 10) + every(189'000, 1000, 5) << QList<qint64>{12'000} << 2;
    // Each pause gets its own gap, three intervals after its last reading: 4000 + 3000 and 104,000
    // + 3000.
    QTest::newRow("two such pauses")
        << every(0, 1000, 5) + every(100'000, 1000, 5) + every(300'000, 1000, 5)
        << QList<qint64>{7000, 107'000} << 3;
    QTest::newRow("a data log every minute is its cadence")
        << every(0, 60'000, 10) << QList<qint64>{} << 1;
    // Only the first slow step breaks the line (at 4000 + 3000). After that the 60 s spacing is
    // taken as the cadence, and no further gaps are marked.
    QTest::newRow("a slower cadence from then on: one gap where it changed")
        << every(0, 1000, 5) + every(64'000, 60'000, 5) << QList<qint64>{7000} << 2;
    QTest::newRow("readings taking turns, 20 ms and 980 ms apart")
        << QList<qint64>{0, 20, 1000, 1020, 2000, 2020, 3000, 3020, 4000, 4020, 5000}
        << QList<qint64>{} << 1;
    // 6900 comes 2900 ms after 4000, inside three one-second intervals, so no gap is marked.
    QTest::newRow("late, but within three intervals")
        << every(0, 1000, 5) + QList<qint64>{6900, 7900} << QList<qint64>{} << 1;
    QTest::newRow("polling's jitter under a second is no gap")
        << QList<qint64>{0, 100, 200, 300, 400, 1300, 1400} << QList<qint64>{} << 1;
    QTest::newRow("too few readings to know a cadence")
        << QList<qint64>{0, 1000, 200'000} << QList<qint64>{} << 1;
}

void TstTrendStore::overdueReadingBreaksTheLine()
{
    QFETCH(QList<qint64>, times);
    QFETCH(QList<qint64>, gaps);
    QFETCH(int, segments);
    TOne o;
    for (int i = 0; i < times.size(); ++i)
        o.Store.Append(o.Id, times[i], float(i % 2 ? 150 : 0));
    QList<qint64> marked;
    for (const TTrendSample &s : o.Store.Range(o.Id, 0, times.last()))
        if (std::isnan(s.V))
            marked << s.T;
    QCOMPARE(marked, gaps);
    for (int columns : {1000, 7})
        QCOMPARE(o.Store.Decimate(o.Id, 0, times.last(), columns).size(), segments);
    // Between the last reading before a gap and the next one, no value is in force.
    for (qint64 g : gaps) {
        // Up to the gap's time the last reading stays in force; from the gap on, ValueAt is NaN.
        QVERIFY(!std::isnan(o.Store.ValueAt(o.Id, g - 1)));
        QVERIFY(std::isnan(o.Store.ValueAt(o.Id, g)));
    }
}

void TstTrendStore::spikeNextToAnOverdueReading()
{
    // A second's cadence through many blocks, a spike, then a pause: min/max columns keep it.
    TOne o;
    // Twenty blocks at one-second cadence, so the spike is the final sample of a long run, right
    // before the 600 s pause.
    const int n = 20 * TTrendStore::BlockSize;
    for (int i = 0; i < n; ++i)
        o.Store.Append(o.Id, qint64(i) * 1000, i == n - 1 ? 50.0f : 1.0f);
    for (int i = 0; i < n; ++i)
        o.Store.Append(o.Id, qint64(n + 600 + i) * 1000, 2.0f);
    // Ten columns over (2n + 600) s. The spike shares its column with many samples of value 1, and
    // only the max keeps it.
    const TTrendSegments segs = o.Store.Decimate(o.Id, 0, qint64(2 * n + 600) * 1000, 10);
    QCOMPARE(segs.size(), 2);
    QVERIFY(
        std::any_of(segs[0].begin(), segs[0].end(), [](const QPointF &p) { return p.y() == 50; }));
    QVERIFY(
        std::all_of(segs[1].begin(), segs[1].end(), [](const QPointF &p) { return p.y() == 2; }));
}

void TstTrendStore::decimateEdges_data()
{
    QTest::addColumn<TSamples>("samples");
    QTest::addColumn<qint64>("t0");
    QTest::addColumn<qint64>("t1");
    QTest::addColumn<QList<QPointF>>("points");
    const TSamples s{{0, 1}, {100, 2}, {200, 3}};
    QTest::newRow("neighbours carry the line to the edges")
        << s << qint64(50) << qint64(150) << QList<QPointF>{{0, 1}, {100, 2}, {200, 3}};
    // With no sample inside the range, the neighbours on both sides still draw the line across it.
    QTest::newRow("nothing inside: a line across")
        << s << qint64(110) << qint64(190) << QList<QPointF>{{100, 2}, {200, 3}};
    QTest::newRow("after the last: the last sample only")
        << s << qint64(300) << qint64(400) << QList<QPointF>{{200, 3}};
    QTest::newRow("before the first: the first sample only")
        << s << qint64(-100) << qint64(-50) << QList<QPointF>{{0, 1}};
    QTest::newRow("range ends on samples")
        << s << qint64(0) << qint64(200) << QList<QPointF>{{0, 1}, {100, 2}, {200, 3}};
    // A gap between the left neighbour and the range start means nothing is carried in from the
    // left.
    QTest::newRow("a gap before the range: no line from the left")
        << TSamples{{0, 1}, {50, Gap}, {100, 2}} << qint64(60) << qint64(150)
        << QList<QPointF>{{100, 2}};
}

void TstTrendStore::decimateEdges()
{
    QFETCH(TSamples, samples);
    QFETCH(qint64, t0);
    QFETCH(qint64, t1);
    QFETCH(QList<QPointF>, points);
    TOne o(samples);
    QCOMPARE(Points(o.Store.Decimate(o.Id, t0, t1, 100)), points);
    // Zero columns, or a reversed range, draw nothing at all.
    QVERIFY(o.Store.Decimate(o.Id, t0, t1, 0).isEmpty());
    QVERIFY(o.Store.Decimate(o.Id, t1, t0, 100).isEmpty());
}

void TstTrendStore::decimateSteps()
{
    // A step series holds each value until the next sample and then jumps: the point (100, 0)
    // comes before (100, 1), and (300, 1) before (300, 0).
    TOne o({{0, 0}, {100, 1}, {200, 1}, {300, 0}}, true);
    QCOMPARE(Points(o.Store.Decimate(o.Id, 0, 300, 100)),
             (QList<QPointF>{{0, 0}, {100, 0}, {100, 1}, {200, 1}, {300, 1}, {300, 0}}));
}

void TstTrendStore::compactColumns()
{
    TTrendStore st;
    st.SetRetention(0);
    const int id = st.AddSeries({"s", "S", ""});
    for (int i = 0; i < 1'000'000; ++i)
        st.Append(id, qint64(i) * 1000, float(i));
    QCOMPARE(st.TotalSamples(), 1'000'000);
    const double perSample = double(st.BytesUsed()) / double(st.TotalSamples());
    // On average at most 16 bytes per sample, store overhead included, so a million samples take
    // at most about 16 MB.
    QVERIFY2(perSample <= 16, qPrintable(QString::number(perSample)));
    // A week of one-second samples stays within the default retention.
    QVERIFY(TTrendStore::DefaultRetentionMs >= 7LL * 24 * 3600 * 1000);
}

void TstTrendStore::csv_data()
{
    QTest::addColumn<qint64>("t0");
    QTest::addColumn<qint64>("t1");
    QTest::addColumn<QByteArray>("expected");
    // 2024-01-15 12:00:00 CET is 1705316400000.
    const QByteArray header = "Time,Output power [mW],\"Name, with comma\",SLD1 [on/off]\r\n";
    QTest::newRow("all") << qint64(0) << std::numeric_limits<qint64>::max()
                         << header + "2024-01-15T12:00:00.000+01:00,12.3,,1\r\n"
                                     "2024-01-15T12:00:00.250+01:00,,-0.5,\r\n"
                                     "2024-01-15T12:00:01.000+01:00,12.4,,\r\n"
                                     "2024-01-15T12:00:01.000+01:00,12.5,,\r\n"
                                     "2024-01-15T12:00:03.999+01:00,,1e-05,0\r\n";
    QTest::newRow("edges inclusive") << qint64(1705316400250) << qint64(1705316401000)
                                     << header + "2024-01-15T12:00:00.250+01:00,,-0.5,\r\n"
                                                 "2024-01-15T12:00:01.000+01:00,12.4,,\r\n"
                                                 "2024-01-15T12:00:01.000+01:00,12.5,,\r\n";
    // A range containing no samples still produces the header line.
    QTest::newRow("nothing in range") << qint64(0) << qint64(1000) << header;
}

void TstTrendStore::csv()
{
    QFETCH(qint64, t0);
    QFETCH(qint64, t1);
    QFETCH(QByteArray, expected);
    const qint64 t = 1705316400000;
    TTrendStore st;
    const int power = st.AddSeries({"power", "Output power", "mW"});
    const int other = st.AddSeries({"x", "Name, with comma", ""});
    const int sld = st.AddSeries({"sld1", "SLD1", "on/off", true});
    st.Append(power, t, 12.3f);
    st.Append(sld, t, 1);
    st.Append(other, t + 250, -0.5f);
    st.Append(power, t + 1000, 12.4f);
    st.Append(power, t + 1000, 12.5f); // two samples at one time: two rows
    // This time holds only gaps, so its row is left out; the next row shows the SLD's 0 at 3999.
    st.AppendGapAll(t + 2000);         // a row of gaps only is left out
    st.Append(other, t + 3999, 1e-5f);
    st.Append(sld, t + 3999, 0);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QVERIFY(WriteTrendCsv(st, {power, other, sld}, t0, t1, out));
    QCOMPARE(out.data(), expected);
}

void TstTrendStore::csvTimes_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("winter") << qint64(1705316400000) << "2024-01-15T12:00:00.000+01:00";
    QTest::newRow("summer") << qint64(1720000000123) << "2024-07-03T11:46:40.123+02:00";
    QTest::newRow("last millisecond of a second")
        << qint64(1705316400999) << "2024-01-15T12:00:00.999+01:00";
    // One millisecond before the epoch is written as .999 of the previous second, so negative
    // times round down, not toward zero.
    QTest::newRow("before 1970") << qint64(-1) << "1970-01-01T00:59:59.999+01:00";
}

void TstTrendStore::csvTimes()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(TrendCsvTime(ms), text);
}

void TstTrendStore::csvSaveFailsCleanly()
{
    TTrendStore st;
    const int id = st.AddSeries({"s", "S", ""});
    for (int i = 0; i < 50'000; ++i)
        st.Append(id, qint64(i) * 1000, float(i));
    QTemporaryDir dir;
    QString error;
    // The target directory does not exist, so the save fails. The error names the path and no file
    // is created.
    QVERIFY(!SaveTrendCsv(st, {id}, 0, 1LL << 40, dir.filePath("missing/x.csv"), &error));
    QVERIFY(error.contains("missing"));
    QVERIFY(!QFile::exists(dir.filePath("missing/x.csv")));

    // Cancelled on the first progress report: the older file stays as it was.
    const QString path = dir.filePath("x.csv");
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    int reports = 0;
    // The callback returns whether to go on. It is called once, so the first report's fraction is
    // not negative and the callback returns false, which cancels the save.
    QVERIFY(!SaveTrendCsv(st, {id}, 0, 1LL << 40, path, &error, [&](double done) {
        ++reports;
        return done < 0; // refuses at once
    }));
    QCOMPARE(reports, 1);
    // A cancel leaves the error empty, which tells it apart from a failed write.
    QVERIFY(error.isEmpty());
    QVERIFY(old.open(QIODevice::ReadOnly));
    // The earlier content survives a cancelled save unchanged.
    QCOMPARE(old.readAll(), QByteArray("old"));
    old.close();

    QVERIFY(SaveTrendCsv(st, {id}, 0, 1LL << 40, path, &error, [](double) { return true; }));
    QVERIFY(old.open(QIODevice::ReadOnly));
    // 50,001 lines: the header plus one row per sample.
    QCOMPARE(old.readAll().count('\n'), 50'001);
}

QTEST_GUILESS_MAIN(TstTrendStore)
#include "tst_trendstore.moc"
