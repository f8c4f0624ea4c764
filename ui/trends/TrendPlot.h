#pragma once
// TTrendPlot: the trend panes, one per unit, stacked over one shared time range. The legend
// chooses which series show; each pane draws the store's decimated view at its own width, so a
// redraw costs the same for a minute of history as for a week.

#include "ui/trends/TrendPane.h"

#include <QSet>
#include <QWidget>
#include <optional>

class QLabel;
class QVBoxLayout;
class TTrendStore;

class TTrendPlot : public QWidget
{
    Q_OBJECT
public:
    explicit TTrendPlot(QWidget *parent = nullptr);

    void SetStore(const TTrendStore *store) { FStore = store; }
    void SetHidden(const QSet<int> &ids) { FHidden = ids; }
    const QSet<int> &Hidden() const { return FHidden; }
    void SetRange(qint64 t0, qint64 t1);
    qint64 T0() const { return FT0; }
    qint64 T1() const { return FT1; }
    // Lays the panes out for the series with data that are not hidden and draws them.
    void Rebuild();
    void SetCursorTime(std::optional<qint64> t);

    // The panes shown, top to bottom, and the one showing a series.
    QList<TTrendPane *> Panes() const;
    TTrendPane *PaneOf(int id) const;

    // Fixed per series, so legend and lines agree; distinct among the series of one unit (one
    // pane), and a channel's own wherever it is free.
    static QColor SeriesColour(const TTrendStore &store, int id);
    // Panes stack in this order of their units; unknown units follow.
    static int UnitRank(const QString &unit);
    // Time labels that suit a range of this length.
    static QString TimeFormat(qint64 spanMs);

signals:
    void ZoomRequested(qint64 t0, qint64 t1);
    void CursorMoved(qint64 t);
    void CursorLeft();
    void ResetRequested();

protected:
    void resizeEvent(QResizeEvent *e) override;

private:
    TTrendPane *PaneFor(const QString &unit, bool states);

    const TTrendStore *FStore = nullptr;
    QSet<int> FHidden;
    qint64 FT0 = 0, FT1 = 60'000;
    std::optional<qint64> FCursor;
    QVBoxLayout *FLayout;
    QLabel *FEmpty;
    QList<TTrendPane *> FAll;
    bool FRebuildQueued = false;
};
