/*
 * Computes the arrow's three corners from the control's size and pen width, and paints them as a
 * closed outline. Each setter of pen, brush or direction triggers a repaint.
 */
#include "ui/main/Arrow.h"

#include <QPainter>

std::array<QPoint, 3> ArrowPoints(TArrowDir dir, int w, int h, int penWidth)
{
    // The shape is inset by half the pen so the stroke stays inside the control. Example: 25×9
    // with pen 1 gives x0 = y0 = 0, W = 24, H = 8, so atLeft gives (0,4), (24,8) and (24,0).
    const int x0 = penWidth / 2;
    const int y0 = penWidth / 2;
    const int W = w - penWidth;
    const int H = h - penWidth;
    switch (dir) {
    case atLeft:
        return {QPoint(x0, y0 + H / 2), QPoint(x0 + W, y0 + H), QPoint(x0 + W, y0)};
    case atRight:
        return {QPoint(x0, y0), QPoint(x0, y0 + H), QPoint(x0 + W, y0 + H / 2)};
    case atTop:
        return {QPoint(x0 + W / 2, y0), QPoint(x0, y0 + H), QPoint(x0 + W, y0 + H)};
    case atBottom:
        break;
    }
    return {QPoint(x0, y0), QPoint(x0 + W / 2, y0 + H), QPoint(x0 + W, y0)};
}

TArrow::TArrow(QWidget *parent) : QWidget(parent)
{
    resize(25, 9);
    FPen.setColor(palette().color(QPalette::ButtonText));
    FPen.setWidth(1);
    // A pen of width 1 must stay one pixel wide whatever the scale.
    FPen.setCosmetic(true);
}

void TArrow::SetPen(const QPen &pen)
{
    FPen = pen;
    StyleChanged();
}

void TArrow::SetBrush(const QBrush &brush)
{
    FBrush = brush;
    StyleChanged();
}

void TArrow::SetArrowDir(TArrowDir dir)
{
    if (dir == FDir)
        return;
    FDir = dir;
    update();
}

void TArrow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(FPen);
    p.setBrush(Qt::NoBrush);
    const auto pts = ArrowPoints(FDir, width(), height(), qMax(1, FPen.width()));
    // The first corner is repeated to close the triangle, since a polyline is left open.
    const QPoint outline[4] = {pts[0], pts[1], pts[2], pts[0]};
    p.drawPolyline(outline, 4);
}
