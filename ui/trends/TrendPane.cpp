#include "ui/trends/TrendPane.h"

#include <QCategoryAxis>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QGraphicsLayout>
#include <QLineSeries>
#include <QMouseEvent>
#include <QRubberBand>
#include <QValueAxis>
#include <cmath>
#include <limits>

namespace
{
// A drag shorter than this is a click, not a zoom.
constexpr int MinDragPixels = 4;
// Vertical room a value label needs.
constexpr double MinTickPixels = 26;
} // namespace

TTrendPane::TTrendPane(const QString &unit, bool states, QWidget *parent)
    : QChartView(new QChart, parent), FUnit(unit), FStates(states)
{
    setObjectName(QStringLiteral("TrendPane ") + unit);
    setRenderHint(QPainter::Antialiasing);
    setFrameShape(QFrame::NoFrame);
    viewport()->setMouseTracking(true);

    QChart *c = chart();
    c->legend()->hide();
    c->setBackgroundRoundness(0);
    c->setMargins({0, 0, 0, 0});
    c->layout()->setContentsMargins(0, 0, 0, 0);

    FTimeAxis = new QDateTimeAxis;
    FTimeAxis->setTickCount(MaxTimeTicks);
    c->addAxis(FTimeAxis, Qt::AlignBottom);
    if (states) {
        FStateAxis = new QCategoryAxis;
        FStateAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionCenter);
        FStateAxis->setGridLineVisible(true);
        c->addAxis(FStateAxis, Qt::AlignLeft);
    } else {
        FValueAxis = new QValueAxis;
        FValueAxis->setTitleText(unit);
        FValueAxis->setLabelFormat(QStringLiteral("%g"));
        FValueAxis->setTickType(QValueAxis::TicksDynamic);
        c->addAxis(FValueAxis, Qt::AlignLeft);
    }
    // The widest label of any format, at either end of the axis; then tick, padding and text.
    const QFontMetrics fm(FTimeAxis->labelsFont());
    FRightMargin =
        std::max(FRightMargin, fm.horizontalAdvance(QStringLiteral("00.00. 00:00")) / 2 + 8);
    FTimeLabelsHeight = std::max(FTimeLabelsHeight, fm.height() + 12);
    UpdateMinimumHeight();
    LayOutPlotArea();
}

void TTrendPane::UpdateMinimumHeight()
{
    int plot = MinValueHeight;
    if (FStateAxis) {
        // A band lower than its label (with the label's own margins) shows it elided to "…".
        const int bands = std::max<int>(1, int(FLines.size()));
        plot = bands * 2 * QFontMetrics(FStateAxis->labelsFont()).height();
    }
    setMinimumHeight(TopMargin + plot + (FTimeLabels ? FTimeLabelsHeight : BottomMargin));
}

void TTrendPane::SetSeries(const QList<int> &ids, const QList<QColor> &colours,
                           const QStringList &names)
{
    if (ids == Series())
        return;
    chart()->removeAllSeries();
    FLines.clear();
    for (int i = 0; i < ids.size(); ++i)
        FLines.append(TLine{ids[i], colours.value(i), {}});
    if (FStateAxis) {
        for (const QString &l : FStateAxis->categoriesLabels())
            FStateAxis->remove(l);
        FStateAxis->setStartValue(0);
        // Bands count from the bottom; the first series gets the top one.
        for (qsizetype b = 0; b < names.size(); ++b)
            FStateAxis->append(names[names.size() - 1 - b], double(b + 1));
        FStateAxis->setRange(0, std::max<qsizetype>(1, names.size()));
    }
    UpdateMinimumHeight();
}

QList<int> TTrendPane::Series() const
{
    QList<int> ids;
    for (const TLine &l : FLines)
        ids << l.Id;
    return ids;
}

QLineSeries *TTrendPane::NewPart(const QColor &colour)
{
    auto *s = new QLineSeries;
    QPen pen(colour);
    pen.setWidthF(1.5);
    s->setPen(pen);
    s->setMarkerSize(5);
    chart()->addSeries(s);
    s->attachAxis(FTimeAxis);
    s->attachAxis(FStateAxis ? static_cast<QAbstractAxis *>(FStateAxis) : FValueAxis);
    return s;
}

void TTrendPane::Place(TLine &line, const TTrendSegments &segs)
{
    while (line.Parts.size() < segs.size())
        line.Parts << NewPart(line.Colour);
    for (qsizetype i = 0; i < line.Parts.size(); ++i) {
        QLineSeries *part = line.Parts[i];
        if (i < segs.size()) {
            part->replace(segs[i]);
        } else if (part->count() > 0) {
            part->clear();
        }
        // A lone sample has no line to draw: mark it.
        const bool lone = i < segs.size() && segs[i].size() == 1;
        if (part->pointsVisible() != lone)
            part->setPointsVisible(lone);
    }
}

TTrendSegments TTrendPane::ToBand(TTrendSegments segs, int k) const
{
    for (auto &seg : segs)
        for (QPointF &p : seg)
            p.setY(k + 0.2 + 0.6 * p.y());
    return segs;
}

void TTrendPane::Rebuild(const TTrendStore &store, qint64 t0, qint64 t1, const QString &format)
{
    const int columns = Columns();
    QList<TTrendSegments> lines;
    for (int k = 0; k < FLines.size(); ++k) {
        TTrendSegments segs = store.Decimate(FLines[k].Id, t0, t1, columns);
        lines << (FStates ? ToBand(std::move(segs), int(FLines.size()) - 1 - k) : segs);
    }
    Draw(t0, t1, format, lines);
}

void TTrendPane::Draw(qint64 t0, qint64 t1, const QString &format,
                      const QList<TTrendSegments> &lines)
{
    // A chart maps all its points anew on every axis change: empty the lines, set the axes,
    // then hand the points over, so that each is mapped once.
    for (TLine &l : FLines)
        for (QLineSeries *part : l.Parts)
            if (part->count() > 0)
                part->clear();
    FT0 = t0;
    FT1 = t1;
    FTimeAxis->setFormat(format);
    FitTimeTicks();
    FTimeAxis->setRange(QDateTime::fromMSecsSinceEpoch(t0), QDateTime::fromMSecsSinceEpoch(t1));
    if (FValueAxis) {
        // Scale to what lies in view; the neighbours outside only carry lines in.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const TTrendSegments &segs : lines)
            for (const auto &seg : segs)
                for (const QPointF &p : seg)
                    if (p.x() >= double(t0) && p.x() <= double(t1)) {
                        lo = std::min(lo, p.y());
                        hi = std::max(hi, p.y());
                    }
        FitValueAxis(lo, hi);
    }
    for (int k = 0; k < FLines.size(); ++k)
        Place(FLines[k], lines.value(k));
}

void TTrendPane::FitValueAxis(double lo, double hi)
{
    if (lo > hi) {
        // Nothing in view: keep the scale the last data had.
        return;
    }
    const double span = hi - lo;
    // Room above and below the data for half a label, so a tick label near the edge fits.
    const double height = chart()->plotArea().height();
    const double pad = span > 1e-9 * std::max(1.0, std::fabs(hi))
                           ? span * std::max(0.06, 9.0 / std::max(height - 18.0, 18.0))
                           : std::max(std::fabs(hi) * 0.05, 0.05);
    lo -= pad;
    hi += pad;
    // Ticks on round values, no more than fit the height: the axis elides crowded labels.
    const int most = std::clamp(int(height / MinTickPixels), 1, 6);
    const double mag = std::pow(10.0, std::floor(std::log10((hi - lo) / most)));
    double step = 10 * mag;
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (std::floor(hi / (m * mag)) - std::ceil(lo / (m * mag)) <= most) {
            step = m * mag;
            break;
        }
    }
    // The axis makes a graphics item for every tick at each change: were the range set first
    // under the old interval (or a fine interval first under the old range), a leap from 0.05
    // to 30 mW would make thousands of them on the way. The coarser interval of the two goes
    // first, then the range, then the interval that belongs to it.
    FValueAxis->setTickAnchor(0);
    FValueAxis->setTickInterval(std::max(step, FValueAxis->tickInterval()));
    FValueAxis->setRange(lo, hi);
    FValueAxis->setTickInterval(step);
}

void TTrendPane::SetTimeLabelsVisible(bool visible)
{
    if (FTimeLabels == visible)
        return;
    FTimeLabels = visible;
    FTimeAxis->setLabelsVisible(visible);
    UpdateMinimumHeight();
    LayOutPlotArea();
}

int TTrendPane::Columns() const
{
    return std::max(1, int(chart()->plotArea().width()));
}

int TTrendPane::PointCount(int i) const
{
    int n = 0;
    for (const QLineSeries *s : FLines[i].Parts)
        n += s->count();
    return n;
}

int TTrendPane::PolylineCount(int i) const
{
    int n = 0;
    for (const QLineSeries *s : FLines[i].Parts)
        n += s->count() > 0;
    return n;
}

std::pair<double, double> TTrendPane::ValueRange() const
{
    if (FValueAxis)
        return {FValueAxis->min(), FValueAxis->max()};
    return {FStateAxis->min(), FStateAxis->max()};
}

void TTrendPane::LayOutPlotArea()
{
    const int bottom = FTimeLabels ? FTimeLabelsHeight : BottomMargin;
    chart()->setPlotArea(QRectF(LeftMargin, TopMargin,
                                std::max(1, width() - LeftMargin - FRightMargin),
                                std::max(1, height() - TopMargin - bottom)));
}

void TTrendPane::resizeEvent(QResizeEvent *e)
{
    // The chart lays its axes out as it is resized, for the plot area it has then.
    LayOutPlotArea();
    QChartView::resizeEvent(e);
    FitTimeTicks();
}

void TTrendPane::FitTimeTicks()
{
    // A label wider than the room between two ticks shows elided ("12:04:…"): no more ticks
    // than labels fit, with their margins and a gap.
    const QString widest =
        QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)).toString(FTimeAxis->format());
    const int label = QFontMetrics(FTimeAxis->labelsFont()).horizontalAdvance(widest) + 20;
    const int ticks = std::clamp(Columns() / std::max(1, label) + 1, 2, MaxTimeTicks);
    if (FTimeAxis->tickCount() != ticks)
        FTimeAxis->setTickCount(ticks);
}

std::optional<qint64> TTrendPane::TimeAt(const QPointF &viewPos) const
{
    const QRectF area = chart()->plotArea();
    const QPointF p = mapToScene(viewPos.toPoint());
    if (p.x() < area.left() || p.x() > area.right() || area.width() <= 0)
        return std::nullopt;
    return FT0 + qint64(std::llround((p.x() - area.left()) / area.width() * double(FT1 - FT0)));
}

void TTrendPane::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton || !TimeAt(e->position())) {
        QChartView::mousePressEvent(e);
        return;
    }
    FDragFrom = int(e->position().x());
    if (!FBand)
        FBand = new QRubberBand(QRubberBand::Rectangle, viewport());
    const QRectF area = chart()->plotArea();
    FBand->setGeometry(*FDragFrom, int(area.top()), 1, int(area.height()));
    FBand->show();
}

void TTrendPane::mouseMoveEvent(QMouseEvent *e)
{
    if (FDragFrom) {
        const QRectF area = chart()->plotArea();
        const int x = std::clamp(int(e->position().x()), int(area.left()), int(area.right()));
        FBand->setGeometry(std::min(x, *FDragFrom), int(area.top()), std::abs(x - *FDragFrom) + 1,
                           int(area.height()));
    }
    if (const auto t = TimeAt(e->position()))
        emit CursorMoved(*t);
    else
        emit CursorLeft();
}

void TTrendPane::mouseReleaseEvent(QMouseEvent *e)
{
    if (!FDragFrom || e->button() != Qt::LeftButton) {
        QChartView::mouseReleaseEvent(e);
        return;
    }
    const QRectF area = chart()->plotArea();
    const int from = *FDragFrom;
    const int to = std::clamp(int(e->position().x()), int(area.left()), int(area.right()));
    FDragFrom.reset();
    FBand->hide();
    if (std::abs(to - from) < MinDragPixels)
        return;
    const auto t0 = TimeAt(QPointF(std::min(from, to), area.center().y()));
    const auto t1 = TimeAt(QPointF(std::max(from, to), area.center().y()));
    if (t0 && t1 && *t1 > *t0)
        emit ZoomRequested(*t0, *t1);
}

void TTrendPane::mouseDoubleClickEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton)
        emit ResetRequested();
}

void TTrendPane::leaveEvent(QEvent *e)
{
    QChartView::leaveEvent(e);
    emit CursorLeft();
}

void TTrendPane::SetCursorTime(std::optional<qint64> t)
{
    if (FCursor == t)
        return;
    FCursor = t;
    viewport()->update();
}

void TTrendPane::drawForeground(QPainter *painter, const QRectF &rect)
{
    QChartView::drawForeground(painter, rect);
    if (!FCursor)
        return;
    if (*FCursor < FT0 || *FCursor > FT1 || FT1 <= FT0)
        return;
    const QRectF area = chart()->plotArea();
    const double x = area.left() + double(*FCursor - FT0) / double(FT1 - FT0) * area.width();
    painter->save();
    painter->setPen(QPen(QColor(80, 80, 80), 1, Qt::DashLine));
    painter->drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    painter->restore();
}
