/*
 * Runs the trends window: a plot drawing the recorder's store, a legend tree of series with check
 * boxes and values, span buttons, pause and zoom, a sampler, and export. A timer running only
 * while the window is shown calls Tick, which redraws through Refresh when the view follows the
 * newest values and has moved about a pixel. Refresh takes WantedRange, adds new series to the
 * legend, sets the plot's range, rebuilds it and updates the readout. Zoom always implies pause:
 * ZoomTo sets FZoom and then pauses, and unpausing drops the zoom. The legend's check states set
 * the plot's hidden series and choose the series the CSV export writes over ViewRange.
 */
#include "ui/trends/TrendsWindow.h"
#include "ui_TrendsWindow.h"

#include "core/ProgramSession.h"
#include "core/TrendCsv.h"
#include "core/TrendRecorder.h"
#include "core/TrendSampler.h"
#include "ui/common/Dialogs.h"
#include "ui/trends/TrendPlot.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QProgressDialog>
#include <QSaveFile>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace
{

// The room for a window on a screen's work area: the window manager's frame not yet known,
// some is left for it.
QSize Room(const QRect &area)
{
    // A 1920x1040 work area leaves 1904x1000.
    return area.size() - QSize(16, 40);
}

QIcon Swatch(const QColor &c)
{
    // A 12x4 bar, 5 pixels down, on a transparent 14x14 pixmap: a short line in the series colour.
    QPixmap pm(14, 14);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.fillRect(QRect(1, 5, 12, 4), c);
    return QIcon(pm);
}

} // namespace

// The sampler hands each record to session.RunWhenFree; the lambda holds session by reference, so
// the session has to outlive this window.
TTrendsWindow::TTrendsWindow(TTrendRecorder *recorder, TProgramSession &session, QWidget *parent)
    : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TTrendsWindow>()), FRec(recorder),
      FSampler(new TTrendSampler(
          &session.Driver(),
          [&session](std::function<void()> record) { session.RunWhenFree(std::move(record)); },
          this)),
      FRefresh(new QTimer(this)), FLastDir(QDir::homePath())
{
    ui->setupUi(this);
    ui->Plot->SetStore(&FRec->Store());
    // The panes scroll up and down, never sideways: the legend gives way first.
    ui->PlotScrollArea->setMinimumWidth(
        ui->Plot->minimumWidth() + ui->PlotScrollArea->verticalScrollBar()->sizeHint().width());
    // The plot side takes any extra width; 800 and 300 only set the first split.
    ui->Splitter->setStretchFactor(0, 1);
    ui->Splitter->setSizes({800, 300});
    // The designed size where it fits: the screen it opens on may be small, or scaled. Panes
    // that do not fit the height scroll.
    const QWidget *over = parentWidget() ? parentWidget()->window() : this;
    // Before the first show the frame is unknown, so Room's allowance stands in for it.
    resize(size().boundedTo(Room(over->screen()->availableGeometry())));

    // 0 marks AllButton, the whole history, as SetSpan and WantedRange read it.
    const std::pair<QPushButton *, qint64> spans[] = {
        {ui->OneMinuteButton, Minute},
        {ui->TenMinutesButton, 10 * Minute},
        {ui->OneHourButton, 60 * Minute},
        {ui->EightHoursButton, 480 * Minute},
        {ui->AllButton, 0},
    };
    // The lambda copies ms through an init-capture because structured bindings cannot be captured
    // before C++20.
    for (const auto &[button, ms] : spans)
        connect(button, &QPushButton::clicked, this, [this, ms = ms] { SetSpan(ms); });
    connect(ui->PauseButton, &QPushButton::clicked, this, &TTrendsWindow::SetPaused);
    connect(ui->ResetZoomButton, &QPushButton::clicked, this, &TTrendsWindow::ResetZoom);
    connect(ui->ExportCsvButton, &QPushButton::clicked, this, &TTrendsWindow::ExportCsv);
    connect(ui->ExportPngButton, &QPushButton::clicked, this, &TTrendsWindow::ExportPng);
    connect(ui->SampleCheckBox, &QCheckBox::toggled, FSampler, &TTrendSampler::SetEnabled);
    connect(ui->SampleSpinBox, &QSpinBox::valueChanged, FSampler,
            &TTrendSampler::SetIntervalSeconds);
    // valueChanged fires only on a change, so the starting value is passed on here.
    FSampler->SetIntervalSeconds(ui->SampleSpinBox->value());
    connect(ui->LegendTree, &QTreeWidget::itemChanged, this, &TTrendsWindow::LegendChanged);
    connect(ui->Plot, &TTrendPlot::ZoomRequested, this, &TTrendsWindow::ZoomTo);
    connect(ui->Plot, &TTrendPlot::ResetRequested, this, &TTrendsWindow::ResetZoom);
    connect(ui->Plot, &TTrendPlot::CursorMoved, this, [this](qint64 t) { SetCursorTime(t); });
    connect(ui->Plot, &TTrendPlot::CursorLeft, this, [this] { SetCursorTime(std::nullopt); });

    // Not started here: showEvent starts it and hideEvent stops it.
    FRefresh->setInterval(RefreshMs);
    connect(FRefresh, &QTimer::timeout, this, &TTrendsWindow::Tick);
}

TTrendsWindow::~TTrendsWindow() {}

TTrendPlot *TTrendsWindow::Plot() const
{
    return ui->Plot;
}

void TTrendsWindow::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    // Only the first show places the window; later shows keep where the user left it.
    if (!FPlaced) {
        FPlaced = true;
        // Wherever the window manager puts it, all of it on the screen's work area.
        const QRect area = screen()->availableGeometry();
        const QSize frame = frameGeometry().size() - size();
        // QSize::isEmpty is true when the frame adds no width or no height, taken as not yet
        // known.
        const QSize room = frame.isEmpty() ? Room(area) : area.size() - frame;
        // Never smaller than the layout's minimum, even if that overflows the work area.
        resize(size().boundedTo(room).expandedTo(minimumSizeHint()));
        const QRect g = frameGeometry();
        // The max keeps the upper bound from dropping below the start when the window is wider
        // than the area: with the area spanning 0..1919 and a width of 2000, the bound is max(0,
        // -80), so the left edge goes to 0.
        const QPoint at(
            std::clamp(g.left(), area.left(), std::max(area.left(), area.right() - g.width() + 1)),
            std::clamp(g.top(), area.top(), std::max(area.top(), area.bottom() - g.height() + 1)));
        if (at != g.topLeft())
            move(at);
    }
    // Draw at once rather than after the first 500 ms tick.
    FRefresh->start();
    Refresh();
}

void TTrendsWindow::hideEvent(QHideEvent *e)
{
    // Nothing to draw for; recording and sampling go on.
    FRefresh->stop();
    QWidget::hideEvent(e);
}

std::pair<qint64, qint64> TTrendsWindow::WantedRange() const
{
    // A zoom wins over span and pause alike.
    if (FZoom)
        return *FZoom;
    const qint64 end = FPaused ? FPausedAt : FRec->Now();
    if (FSpanMs > 0)
        return {end - FSpanMs, end};
    const auto span = FRec->Store().TimeSpan();
    // The earliest sample, but at least one second before the end; with an empty store, the last
    // minute.
    const qint64 start = span ? std::min(span->first, end - 1000) : end - Minute;
    return {start, end};
}

std::pair<qint64, qint64> TTrendsWindow::ViewRange() const
{
    return {ui->Plot->T0(), ui->Plot->T1()};
}

void TTrendsWindow::Refresh()
{
    // Restarted for Tick's pacing.
    FLastDraw.start();
    const auto [t0, t1] = WantedRange();
    UpdateLegend();
    ui->Plot->SetRange(t0, t1);
    ui->Plot->Rebuild();
    // After the plot's range is set, since the readout falls back to T1.
    UpdateReadout();
}

void TTrendsWindow::Tick()
{
    if (FPaused || FZoom) {
        UpdateLegend(); // the view holds still; new series still join the legend
        return;
    }
    // A long span moves less than a pixel per tick: draw when it has moved about one.
    const auto [t0, t1] = ViewRange();
    // 8 hours over 800 px is 36 000 ms per pixel, clamped to 5000; 10 minutes gives 750; one
    // minute gives 75, raised to 500.
    const qint64 due =
        std::clamp<qint64>((t1 - t0) / std::max(1, ui->Plot->width()), RefreshMs, MaxRefreshMs);
    // The half-tick allowance keeps timer jitter from skipping a draw: with due 500, an elapsed
    // time of 499 still draws.
    if (!FLastDraw.isValid() || FLastDraw.elapsed() >= due - RefreshMs / 2)
        Refresh();
}

void TTrendsWindow::SetSpan(qint64 ms)
{
    FSpanMs = ms;
    FZoom.reset();
    for (QPushButton *b : {ui->OneMinuteButton, ui->TenMinutesButton, ui->OneHourButton,
                           ui->EightHoursButton, ui->AllButton})
        b->setChecked(false);
    // A span not in the table leaves every button unchecked.
    QPushButton *chosen = ms == Minute         ? ui->OneMinuteButton
                          : ms == 10 * Minute  ? ui->TenMinutesButton
                          : ms == 60 * Minute  ? ui->OneHourButton
                          : ms == 480 * Minute ? ui->EightHoursButton
                          : ms == 0            ? ui->AllButton
                                               : nullptr;
    if (chosen)
        chosen->setChecked(true);
    Refresh();
}

void TTrendsWindow::SetPaused(bool paused)
{
    // Only the first pause sets the end; pausing while zoomed keeps the zoom's end, so a later
    // SetSpan that clears the zoom while still paused ends where the zoom did.
    if (paused && !FPaused)
        FPausedAt = FZoom ? FZoom->second : FRec->Now();
    FPaused = paused;
    // Following and a zoom never coexist.
    if (!paused)
        FZoom.reset();
    ui->PauseButton->setChecked(paused);
    ui->PauseButton->setText(paused ? QStringLiteral("Follow") : QStringLiteral("Pause"));
    Refresh();
}

void TTrendsWindow::ZoomTo(qint64 t0, qint64 t1)
{
    // Empty or reversed drags are ignored.
    if (t1 <= t0)
        return;
    FZoom = {t0, t1};
    SetPaused(true);
}

void TTrendsWindow::ResetZoom()
{
    FZoom.reset();
    SetPaused(false);
}

void TTrendsWindow::UpdateLegend()
{
    const TTrendStore &st = FRec->Store();
    QTreeWidget *tree = ui->LegendTree;
    // Keeps setCheckState and insertions from reaching LegendChanged.
    const QSignalBlocker block(tree);
    // Items are only ever added, one per id, so the item count is the next id to add.
    for (int id = tree->topLevelItemCount(); id < st.SeriesCount(); ++id) {
        const TTrendSeriesInfo &info = st.Info(id);
        auto *item = new QTreeWidgetItem;
        item->setText(0, info.Name);
        item->setIcon(0, Swatch(TTrendPlot::SeriesColour(st, id)));
        item->setData(0, Qt::UserRole, id);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Checked);
        // In the panes' order: by unit, then as they came.
        int at = 0;
        const int rank = TTrendPlot::UnitRank(info.Unit);
        // Inserting after every item of rank up to its own keeps series of one unit in arrival
        // order, and puts unknown units, which share one rank, last in arrival order, as the
        // plot's stable sort does.
        while (at < tree->topLevelItemCount() &&
               TTrendPlot::UnitRank(
                   st.Info(tree->topLevelItem(at)->data(0, Qt::UserRole).toInt()).Unit) <= rank)
            ++at;
        tree->insertTopLevelItem(at, item);
        tree->resizeColumnToContents(0);
    }
}

void TTrendsWindow::LegendChanged(QTreeWidgetItem *item, int column)
{
    if (column != 0)
        return;
    // Starts from the plot's set so other series keep their state.
    QSet<int> hidden = ui->Plot->Hidden();
    const int id = item->data(0, Qt::UserRole).toInt();
    if (item->checkState(0) == Qt::Checked)
        hidden.remove(id);
    else
        hidden.insert(id);
    ui->Plot->SetHidden(hidden);
    ui->Plot->Rebuild();
}

QList<int> TTrendsWindow::ShownSeries() const
{
    QList<int> ids;
    for (int i = 0; i < ui->LegendTree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = ui->LegendTree->topLevelItem(i);
        if (item->checkState(0) == Qt::Checked)
            ids << item->data(0, Qt::UserRole).toInt();
    }
    return ids;
}

QString TTrendsWindow::ValueText(int id, float v) const
{
    const TTrendSeriesInfo &info = FRec->Store().Info(id);
    // A NaN value, such as a time with no sample, shows as a dash.
    if (std::isnan(v))
        return QStringLiteral("–");
    if (info.Step)
        return v != 0 ? QStringLiteral("on") : QStringLiteral("off");
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator); // as the main window writes numbers
    // Six significant digits: 12.3456789 in mA reads "12.3457 mA".
    return loc.toString(double(v), 'g', 6) + u' ' + info.Unit;
}

void TTrendsWindow::SetCursorTime(std::optional<qint64> t)
{
    FCursor = t;
    ui->Plot->SetCursorTime(t);
    UpdateReadout();
}

void TTrendsWindow::UpdateReadout()
{
    // Under the cursor, or the newest values in view.
    const qint64 t = FCursor.value_or(ui->Plot->T1());
    // The time shows only while the cursor is over a pane.
    ui->CursorLabel->setText(FCursor ? QDateTime::fromMSecsSinceEpoch(t).toString(
                                           QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
                                     : QString());
    const TTrendStore &st = FRec->Store();
    for (int i = 0; i < ui->LegendTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = ui->LegendTree->topLevelItem(i);
        const int id = item->data(0, Qt::UserRole).toInt();
        const QString text = ValueText(id, st.ValueAt(id, t));
        // Writing only changed text avoids needless repaints each tick.
        if (item->text(1) != text) {
            const QSignalBlocker block(ui->LegendTree);
            item->setText(1, text);
        }
    }
}

QString TTrendsWindow::AskPath(const QString &caption, const QString &filter, const QString &suffix)
{
    // Suggests trends.png or trends.csv in the last folder used; a cancelled dialog keeps that
    // folder.
    const QString path = Dialogs().SaveFileName(
        this, caption, QDir(FLastDir).filePath(QStringLiteral("trends.") + suffix), filter, suffix);
    if (!path.isEmpty())
        FLastDir = QFileInfo(path).path();
    return path;
}

void TTrendsWindow::ExportPng()
{
    const QString path = AskPath(QStringLiteral("Export PNG"),
                                 QStringLiteral("PNG image (*.png);;All files (*)"), "png");
    if (path.isEmpty())
        return;
    // The plot widget as a whole, not the scroll area's visible part.
    const QPixmap shot = ui->Plot->grab();
    // QSaveFile writes aside and replaces the target only on commit, so a failed export leaves an
    // existing file as it was.
    QSaveFile f(path);
    if (f.open(QIODevice::WriteOnly) && shot.save(&f, "PNG") && f.commit())
        return;
    Dialogs().Message(this, QStringLiteral("Unable to write to %1\n%2")
                                .arg(QDir::toNativeSeparators(path), f.errorString()));
}

void TTrendsWindow::ExportCsv()
{
    const QString path =
        AskPath(QStringLiteral("Export CSV"), QStringLiteral("CSV (*.csv);;All files (*)"), "csv");
    if (path.isEmpty())
        return;
    const auto [t0, t1] = ViewRange();
    // Progress runs 0 to 1000 and appears only if writing takes over 500 ms.
    QProgressDialog progress(QStringLiteral("Writing %1…").arg(QFileInfo(path).fileName()),
                             QStringLiteral("Cancel"), 0, 1000, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    QString error;
    const bool ok =
        SaveTrendCsv(FRec->Store(), ShownSeries(), t0, t1, path, &error, [&](double done) {
            progress.setValue(int(done * 1000));
            // Lets the dialog paint and take the Cancel click; returning false asks SaveTrendCsv
            // to stop.
            QCoreApplication::processEvents();
            return !progress.wasCanceled();
        });
    progress.reset();
    // Only a failure that filled error gets a message.
    if (!ok && !error.isEmpty())
        Dialogs().Message(this, error);
}
