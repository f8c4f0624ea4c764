// bench_trends: whether a trend redraw costs what the plot's width costs, not what the history's
// length does. Eight series of 10^6 one-second samples (about eleven and a half days) in the
// store; the time to rebuild a plot 1000 pixels wide (decimate, hand the points to the charts,
// render) for the whole history and for the last hour, beside eight series of 2,000 samples
// handed to the same charts directly and rendered (the floor). Also the store's bytes per sample.

#include "core/TrendStore.h"
#include "ui/trends/TrendPlot.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{

constexpr int SeriesCount = 8;
constexpr int Samples = 1'000'000;
constexpr int FloorSamples = 2000;
constexpr int Columns = 1000;
constexpr int Runs = 21;
constexpr qint64 Start = 1'700'000'000'000;

double Median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Runs each piece of work once per round, interleaved, so that a machine busy with other work
// for a while weighs on all of them alike; the median time of each in ms.
std::vector<double> MedianMs(const std::vector<std::function<void()>> &work)
{
    std::vector<std::vector<double>> ms(work.size());
    for (int round = -1; round < Runs; ++round) // round -1 warms up
        for (size_t k = 0; k < work.size(); ++k) {
            QElapsedTimer t;
            t.start();
            work[k]();
            if (round >= 0)
                ms[k].push_back(double(t.nsecsElapsed()) / 1e6);
        }
    std::vector<double> out;
    for (const auto &m : ms)
        out.push_back(Median(m));
    return out;
}

// A drifting, noisy value with a settling start, like a TEC reading.
std::vector<float> Signal(int n, quint32 seed)
{
    QRandomGenerator rng(seed);
    std::vector<float> v(static_cast<size_t>(n));
    double level = 20;
    for (int i = 0; i < n; ++i) {
        level += (rng.generateDouble() - 0.5) * 0.05;
        v[size_t(i)] = float(level + 5 * std::exp(-i / 600.0) + (rng.generateDouble() - 0.5) * 0.2);
    }
    return v;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    TTrendStore store;
    store.SetRetention(0);
    const char *const units[] = {"mW", "°C", "Ohm", "mA"};
    QElapsedTimer fill;
    fill.start();
    for (int s = 0; s < SeriesCount; ++s) {
        const int id = store.AddSeries({QString("s%1").arg(s), QString("Series %1").arg(s + 1),
                                        QString::fromUtf8(units[s / 2]), false});
        const std::vector<float> v = Signal(Samples, quint32(s + 1));
        for (int i = 0; i < Samples; ++i)
            store.Append(id, Start + qint64(i) * 1000, v[size_t(i)]);
    }
    const double fillMs = double(fill.nsecsElapsed()) / 1e6;
    const double perSample = double(store.BytesUsed()) / double(store.TotalSamples());
    std::printf("store: %d series x %d samples, filled in %.0f ms (%.0f ns per sample)\n",
                SeriesCount, Samples, fillMs, fillMs * 1e6 / (SeriesCount * double(Samples)));
    std::printf("bytes per sample: %.2f (target <= 16)\n", perSample);

    // Four panes of two series, each with a plot area 1000 pixels wide.
    TTrendPlot plot;
    plot.SetStore(&store);
    plot.resize(Columns + TTrendPane::LeftMargin + 32, 4 * 170);
    plot.show();
    QApplication::processEvents();
    QImage canvas(plot.size(), QImage::Format_ARGB32_Premultiplied);
    const auto render = [&] {
        QPainter p(&canvas);
        plot.render(&p);
    };
    constexpr qint64 last = Start + qint64(Samples - 1) * 1000;
    const auto redraw = [&](qint64 t0, qint64 t1) {
        plot.SetRange(t0, t1);
        plot.Rebuild();
        render();
    };
    redraw(Start, last);
    // The right margin follows the time labels' font.
    if (!plot.Panes().isEmpty()) {
        plot.resize(plot.width() + Columns - plot.Panes().first()->Columns(), plot.height());
        QApplication::processEvents();
        redraw(Start, last);
    }
    if (plot.Panes().size() != 4 || plot.Panes().first()->Columns() != Columns) {
        std::fprintf(stderr, "unexpected layout: %d panes, %d columns\n", int(plot.Panes().size()),
                     plot.Panes().isEmpty() ? 0 : plot.Panes().first()->Columns());
        return 1;
    }
    const auto points = [&] {
        int n = 0;
        for (TTrendPane *p : plot.Panes())
            for (int i = 0; i < p->Series().size(); ++i)
                n += p->PointCount(i);
        return n / SeriesCount;
    };

    // The floor: the same charts, handed 2,000 samples a series as they are.
    std::vector<TTrendSegments> direct;
    for (int s = 0; s < SeriesCount; ++s) {
        const std::vector<float> v = Signal(FloorSamples, quint32(100 + s));
        QList<QPointF> pts;
        for (int i = 0; i < FloorSamples; ++i)
            pts.append(QPointF(double(Start + qint64(i) * 1000), v[size_t(i)]));
        direct.push_back({pts});
    }
    const qint64 floorEnd = Start + qint64(FloorSamples - 1) * 1000;
    const auto drawDirectly = [&] {
        for (TTrendPane *p : plot.Panes()) {
            QList<TTrendSegments> lines;
            for (int id : p->Series())
                lines << direct[size_t(id)];
            p->Draw(Start, floorEnd, TTrendPlot::TimeFormat(floorEnd - Start), lines);
        }
        render();
    };
    const qint64 hourAgo = last - 3600'000;
    const auto decimate = [&](qint64 t0) {
        return [&store, t0] {
            for (int id = 0; id < SeriesCount; ++id)
                store.Decimate(id, t0, last, Columns);
        };
    };
    int wholePoints = 0, hourPoints = 0, floorPoints = 0;
    const std::vector<double> ms = MedianMs({
        [&] {
            redraw(Start, last);
            wholePoints = points();
        },
        [&] {
            redraw(hourAgo, last);
            hourPoints = points();
        },
        [&] {
            drawDirectly();
            floorPoints = points();
        },
        decimate(Start),
        decimate(hourAgo),
    });
    std::printf("whole history (1000 px): redraw %6.2f ms (decimation %5.2f ms), %d points a "
                "series\n",
                ms[0], ms[3], wholePoints);
    std::printf("last hour     (1000 px): redraw %6.2f ms (decimation %5.2f ms), %d points a "
                "series\n",
                ms[1], ms[4], hourPoints);
    std::printf("floor: %d series x %d samples drawn directly: %.2f ms, %d points a series\n",
                SeriesCount, FloorSamples, ms[2], floorPoints);
    const double worst = std::max(ms[0], ms[1]), floor = ms[2];
    std::printf("redraw/floor: %.2f\n", worst / floor);
    return 0;
}
