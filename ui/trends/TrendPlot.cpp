#include "ui/trends/TrendPlot.h"

#include "core/TrendStore.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace
{

const char *const UnitOrder[] = {"mW", "°C", "on/off", "A", "Ohm", "mA", "uA"};

// The first four are the channels' own: SLDn keeps Palette[n - 1] in every pane where no other
// series of that channel took it first. The rest go to the instrument's own values and to a
// channel's second series in a pane.
constexpr int ChannelColours = 4;
const QColor Palette[] = {
    {31, 119, 180},  {214, 39, 40},   {44, 160, 44},   {255, 127, 14},
    {148, 103, 189}, {140, 86, 75},   {227, 119, 194}, {23, 190, 207},
    {188, 189, 34},  {127, 127, 127}, {0, 0, 128},     {128, 0, 0},
    {0, 100, 0},     {184, 134, 11},  {75, 0, 130},    {0, 128, 128},
};
constexpr int PaletteSize = int(std::size(Palette));

} // namespace

TTrendPlot::TTrendPlot(QWidget *parent) : QWidget(parent)
{
    FLayout = new QVBoxLayout(this);
    FLayout->setContentsMargins(0, 0, 0, 0);
    FLayout->setSpacing(0);
    FEmpty = new QLabel(QStringLiteral("Nothing read yet."), this);
    FEmpty->setAlignment(Qt::AlignCenter);
    FLayout->addWidget(FEmpty);
    setMinimumWidth(400);
}

QColor TTrendPlot::SeriesColour(const TTrendStore &store, int id)
{
    // Series share a pane by unit: each takes its preferred colour unless one of its pane that
    // came before holds it, then the first free one. Later series never change an earlier one's.
    const QString &unit = store.Info(id).Unit;
    bool taken[PaletteSize] = {};
    int colour = 0;
    for (int other = 0; other <= id; ++other) {
        const TTrendSeriesInfo &info = store.Info(other);
        if (info.Unit != unit)
            continue;
        const int preferred =
            info.Channel >= 1 && info.Channel <= ChannelColours
                ? info.Channel - 1
                : ChannelColours + UnitRank(unit) % (PaletteSize - ChannelColours);
        colour = preferred;
        // Others' channel colours last: their own series may join the pane later.
        for (int k = 0; taken[colour] && k < PaletteSize; ++k)
            colour = (ChannelColours + k) % PaletteSize;
        if (taken[colour]) // more series in one pane than colours
            colour = other % PaletteSize;
        taken[colour] = true;
    }
    return Palette[colour];
}

int TTrendPlot::UnitRank(const QString &unit)
{
    for (size_t i = 0; i < std::size(UnitOrder); ++i)
        if (unit == QString::fromUtf8(UnitOrder[i]))
            return int(i);
    return int(std::size(UnitOrder));
}

QString TTrendPlot::TimeFormat(qint64 spanMs)
{
    if (spanMs <= 15 * 60'000)
        return QStringLiteral("hh:mm:ss");
    if (spanMs <= 36 * 3600'000LL)
        return QStringLiteral("hh:mm");
    return QStringLiteral("dd.MM. hh:mm");
}

void TTrendPlot::SetRange(qint64 t0, qint64 t1)
{
    FT0 = t0;
    FT1 = std::max(t1, t0 + 1);
}

TTrendPane *TTrendPlot::PaneFor(const QString &unit, bool states)
{
    for (TTrendPane *p : FAll)
        if (p->Unit() == unit)
            return p;
    auto *p = new TTrendPane(unit, states, this);
    p->hide();
    connect(p, &TTrendPane::ZoomRequested, this, &TTrendPlot::ZoomRequested);
    connect(p, &TTrendPane::CursorMoved, this, &TTrendPlot::CursorMoved);
    connect(p, &TTrendPane::CursorLeft, this, &TTrendPlot::CursorLeft);
    connect(p, &TTrendPane::ResetRequested, this, &TTrendPlot::ResetRequested);
    FAll << p;
    return p;
}

void TTrendPlot::Rebuild()
{
    FRebuildQueued = false;
    if (!FStore)
        return;
    // Units in pane order, each with its series in the order they first came.
    QList<QString> units;
    QHash<QString, QList<int>> ids;
    for (int id = 0; id < FStore->SeriesCount(); ++id) {
        if (FHidden.contains(id) || FStore->Count(id) == 0)
            continue;
        const QString &u = FStore->Info(id).Unit;
        if (!ids.contains(u))
            units << u;
        ids[u] << id;
    }
    std::stable_sort(units.begin(), units.end(),
                     [](const QString &a, const QString &b) { return UnitRank(a) < UnitRank(b); });

    for (TTrendPane *p : FAll)
        if (!ids.contains(p->Unit()))
            p->hide();
    FEmpty->setVisible(units.isEmpty());
    QList<TTrendPane *> shown;
    for (int i = 0; i < units.size(); ++i) {
        const QList<int> &list = ids[units[i]];
        TTrendPane *p = PaneFor(units[i], FStore->Info(list.first()).Step);
        QList<QColor> colours;
        QStringList names;
        for (int id : list) {
            colours << SeriesColour(*FStore, id);
            names << FStore->Info(id).Name;
        }
        p->SetSeries(list, colours, names);
        if (FLayout->indexOf(p) != i + 1) {
            FLayout->removeWidget(p);
            // States need less height than values.
            FLayout->insertWidget(i + 1, p, p->Unit() == QStringLiteral("on/off") ? 2 : 3);
        }
        p->SetTimeLabelsVisible(i + 1 == units.size());
        p->show();
        shown << p;
    }
    // Sizes first: each pane asks the store for as many columns as it is wide.
    FLayout->activate();
    const QString format = TimeFormat(FT1 - FT0);
    for (TTrendPane *p : shown) {
        p->Rebuild(*FStore, FT0, FT1, format);
        p->SetCursorTime(FCursor);
    }
}

void TTrendPlot::SetCursorTime(std::optional<qint64> t)
{
    FCursor = t;
    for (TTrendPane *p : FAll)
        p->SetCursorTime(t);
}

QList<TTrendPane *> TTrendPlot::Panes() const
{
    QList<TTrendPane *> out;
    for (int i = 0; i < FLayout->count(); ++i)
        if (auto *p = qobject_cast<TTrendPane *>(FLayout->itemAt(i)->widget()))
            if (!p->isHidden())
                out << p;
    return out;
}

TTrendPane *TTrendPlot::PaneOf(int id) const
{
    for (TTrendPane *p : Panes())
        if (p->Series().contains(id))
            return p;
    return nullptr;
}

void TTrendPlot::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    // Other widths mean other columns; once the layout has settled.
    if (!FRebuildQueued) {
        FRebuildQueued = true;
        QTimer::singleShot(0, this, &TTrendPlot::Rebuild);
    }
}
