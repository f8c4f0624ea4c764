#pragma once
// TShape: a small indicator rectangle with a thin dark outline whose fill colour carries a state
// (remote, interlock, current limit). Its resting fill is the button-face colour.

#include <QColor>
#include <QWidget>

class TShape : public QWidget
{
    Q_OBJECT
public:
    explicit TShape(QWidget *parent = nullptr);

    QColor Color() const { return FColor; }
    void SetColor(const QColor &c);

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QColor FColor;
};
