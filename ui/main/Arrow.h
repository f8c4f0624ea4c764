#pragma once
// TArrow: a small control that draws a triangular arrow outline, used beside the SLD labels of
// the main window to show which buttons belong to which channel.

#include <QBrush>
#include <QPen>
#include <QWidget>
#include <array>

enum TArrowDir { atLeft, atRight, atTop, atBottom };

// The three corners of the outline for a control of width w and height h drawn with a pen of
// penWidth pixels (halves truncated).
std::array<QPoint, 3> ArrowPoints(TArrowDir dir, int w, int h, int penWidth);

class TArrow : public QWidget
{
    Q_OBJECT
public:
    explicit TArrow(QWidget *parent = nullptr);

    const QPen &Pen() const { return FPen; }
    void SetPen(const QPen &pen);
    const QBrush &Brush() const { return FBrush; }
    void SetBrush(const QBrush &brush);
    TArrowDir ArrowDir() const { return FDir; }
    void SetArrowDir(TArrowDir dir);

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    void StyleChanged() { update(); }

    QPen FPen;
    QBrush FBrush;
    TArrowDir FDir = atLeft;
};
