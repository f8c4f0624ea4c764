/*
 * Paints the current fill inside a dark grey outline; SetColor repaints only when the colour
 * really changes.
 */
#include "ui/main/Shape.h"

#include <QPainter>

TShape::TShape(QWidget *parent) : QWidget(parent), FColor(palette().color(QPalette::Button)) {}

void TShape::SetColor(const QColor &c)
{
    if (c == FColor)
        return;
    FColor = c;
    update();
}

void TShape::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(QColor(64, 64, 64));
    p.setBrush(FColor);
    p.drawRect(0, 0, width() - 1, height() - 1);
}
