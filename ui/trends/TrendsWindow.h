#pragma once
// TTrendsWindow: the "Trends" window. Plots everything the recorder has taken from the driver
// since the program started, per unit, over a chosen span (following the newest values, or
// paused, or zoomed by dragging); a legend that shows and hides series and reads the values
// under the cursor; CSV and PNG export of what is in view; and the option to sample every
// channel's data-log quantities itself.

#include <QElapsedTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QTreeWidgetItem;
class TProgramSession;
class TTrendPlot;
class TTrendRecorder;
class TTrendSampler;
namespace Ui
{
class TTrendsWindow;
}

class TTrendsWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr qint64 Minute = 60'000;
    // The view following the newest values redraws every RefreshMs, or as often as it moves a
    // pixel for long spans, at least every MaxRefreshMs.
    static constexpr int RefreshMs = 500;
    static constexpr int MaxRefreshMs = 5000;

    // session: the program's instrument; the sampling option's records are read by its cycle,
    // at the next tick the line is free.
    TTrendsWindow(TTrendRecorder *recorder, TProgramSession &session, QWidget *parent = nullptr);
    ~TTrendsWindow() override;
    TTrendSampler *Sampler() const { return FSampler; }
    TTrendPlot *Plot() const;

    // The span followed, in ms; 0 for the whole history.
    void SetSpan(qint64 ms);
    qint64 Span() const { return FSpanMs; }
    void SetPaused(bool paused);
    bool Paused() const { return FPaused; }
    void ZoomTo(qint64 t0, qint64 t1);
    // Back to the chosen span, following.
    void ResetZoom();
    bool Zoomed() const { return FZoom.has_value(); }
    // The time range drawn last.
    std::pair<qint64, qint64> ViewRange() const;
    // Redraws now.
    void Refresh();
    void SetCursorTime(std::optional<qint64> t);

    void ExportCsv();
    void ExportPng();

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;

private:
    void Tick();
    std::pair<qint64, qint64> WantedRange() const;
    void UpdateLegend();
    void UpdateReadout();
    void LegendChanged(QTreeWidgetItem *item, int column);
    QList<int> ShownSeries() const;
    QString ValueText(int id, float v) const;
    QString AskPath(const QString &caption, const QString &filter, const QString &suffix);

    std::unique_ptr<Ui::TTrendsWindow> ui;
    TTrendRecorder *FRec;
    TTrendSampler *FSampler;
    QTimer *FRefresh;
    qint64 FSpanMs = 10 * Minute;
    bool FPaused = false;
    qint64 FPausedAt = 0;
    std::optional<std::pair<qint64, qint64>> FZoom;
    std::optional<qint64> FCursor;
    QString FLastDir;
    QElapsedTimer FLastDraw;
    bool FPlaced = false;
};
