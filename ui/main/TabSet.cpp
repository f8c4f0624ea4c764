/*
 * Keeps the tabs as checkable buttons in an exclusive button group whose ids are their positions,
 * so the checked id is the current index. currentChanged carries the index of the tab turned on,
 * or -1 when the selection is dropped.
 */
#include "ui/main/TabSet.h"

#include <QButtonGroup>
#include <QEvent>
#include <QPushButton>

TTabSet::TTabSet(QWidget *parent) : QWidget(parent), FGroup(new QButtonGroup(this))
{
    FGroup->setExclusive(true);
    // Only the tab turning on is reported; the one turning off in the same switch is ignored.
    connect(FGroup, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        if (on)
            emit currentChanged(id);
    });
}

int TTabSet::count() const
{
    return int(FTabs.size());
}

QString TTabSet::tabText(int i) const
{
    return i >= 0 && i < count() ? FTabs[i]->text() : QString();
}

void TTabSet::addTab(const QString &text)
{
    auto *b = new QPushButton(text, this);
    b->setCheckable(true);
    b->setFocusPolicy(Qt::TabFocus);
    // The id is the new tab's position, taken before it joins FTabs.
    FGroup->addButton(b, count());
    FTabs << b;
    b->show();
    LayOutTabs();
}

void TTabSet::clear()
{
    const bool hadSelection = currentIndex() >= 0;
    qDeleteAll(FTabs);
    FTabs.clear();
    if (hadSelection)
        emit currentChanged(-1);
}

int TTabSet::currentIndex() const
{
    return FGroup->checkedId();
}

void TTabSet::setCurrentIndex(int i)
{
    if (i >= 0 && i < count()) {
        FTabs[i]->setChecked(true);
    } else if (QAbstractButton *b = FGroup->checkedButton()) {
        // An exclusive group will not let its checked button be unchecked, so exclusivity is
        // lifted around it.
        FGroup->setExclusive(false);
        b->setChecked(false);
        FGroup->setExclusive(true);
        emit currentChanged(-1);
    }
}

void TTabSet::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    LayOutTabs();
}

void TTabSet::changeEvent(QEvent *e)
{
    QWidget::changeEvent(e);
    if (e->type() == QEvent::FontChange)
        LayOutTabs();
}

// As many tabs per row as the width takes, rows from the top, each as high as the text needs.
void TTabSet::LayOutTabs()
{
    // Example: a width of 470 fits 3 tabs of 150 per row, so tab index 4 sits in row two at x 150;
    // any width under 150 still gets one tab per row.
    const int perRow = qMax(1, width() / FTabWidth);
    const int rowHeight = fontMetrics().height() + 12;
    for (int i = 0; i < count(); ++i)
        FTabs[i]->setGeometry((i % perRow) * FTabWidth, (i / perRow) * rowHeight, FTabWidth,
                              rowHeight);
}
