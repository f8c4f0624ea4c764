#pragma once
// TTrendPane: the plot of one unit's series: a chart with a time axis and a value axis (or the
// SLD names for on/off states), one colour per series, lines broken at gaps. It reports the
// time under the mouse, and a horizontal drag as a zoom request.

#include "core/TrendStore.h"

#include <QChartView>
#include <QList>
#include <optional>

class QCategoryAxis;
class QDateTimeAxis;
class QLineSeries;
class QRubberBand;
class QValueAxis;

class TTrendPane : public QChartView
{
    Q_OBJECT
public:
    // Margins around the plot area, the same in every pane so that their time axes line up; the
    // right one holds half of the widest time label, and the bottom one the labels themselves.
    static constexpr int LeftMargin = 84, TopMargin = 10, BottomMargin = 10;
    int RightMargin() const { return FRightMargin; }
    int TimeLabelsHeight() const { return FTimeLabelsHeight; }
    // The plot area's least height: room for a few value ticks / one label per band of states.
    static constexpr int MinValueHeight = 72;
    static constexpr int MaxTimeTicks = 7;

    TTrendPane(const QString &unit, bool states, QWidget *parent = nullptr);

    QString Unit() const { return FUnit; }
    // The series shown with their colours; names label the bands of states, top to bottom.
    void SetSeries(const QList<int> &ids, const QList<QColor> &colours, const QStringList &names);
    QList<int> Series() const;
    // Draws [t0, t1] from the store's decimated view (time labels in `format`): the cost
    // follows the pane's width, not the history's length.
    void Rebuild(const TTrendStore &store, qint64 t0, qint64 t1, const QString &format);
    // Draws the given polylines, one set per series, as they are.
    void Draw(qint64 t0, qint64 t1, const QString &format, const QList<TTrendSegments> &lines);
    void SetTimeLabelsVisible(bool visible);
    void SetCursorTime(std::optional<qint64> t);

    // Width of the plot area in pixels: the number of columns asked of the store.
    int Columns() const;
    // Points drawn for series i, over all its polylines / the polylines themselves.
    int PointCount(int i) const;
    int PolylineCount(int i) const;
    // The value axis' range.
    std::pair<double, double> ValueRange() const;
    // Time at a position in the view; nullopt outside the plot area.
    std::optional<qint64> TimeAt(const QPointF &viewPos) const;

signals:
    void ZoomRequested(qint64 t0, qint64 t1);
    void CursorMoved(qint64 t);
    void CursorLeft();
    void ResetRequested();

protected:
    void resizeEvent(QResizeEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void leaveEvent(QEvent *e) override;
    void drawForeground(QPainter *painter, const QRectF &rect) override;

private:
    struct TLine {
        int Id = -1;
        QColor Colour;
        QList<QLineSeries *> Parts; // one per polyline; spare ones are kept empty
    };
    void Place(TLine &line, const TTrendSegments &segs);
    QLineSeries *NewPart(const QColor &colour);
    void LayOutPlotArea();
    void UpdateMinimumHeight();
    void FitTimeTicks();
    void FitValueAxis(double lo, double hi);
    // States are drawn in bands, one per series: value v of series k sits at k + 0.2 + 0.6 v.
    TTrendSegments ToBand(TTrendSegments segs, int k) const;

    QString FUnit;
    bool FStates;
    bool FTimeLabels = true;
    int FRightMargin = 32;
    int FTimeLabelsHeight = 26;
    QDateTimeAxis *FTimeAxis;
    qint64 FT0 = 0, FT1 = 1;
    QValueAxis *FValueAxis = nullptr;
    QCategoryAxis *FStateAxis = nullptr;
    QList<TLine> FLines;
    std::optional<qint64> FCursor;
    QRubberBand *FBand = nullptr;
    std::optional<int> FDragFrom;
};
