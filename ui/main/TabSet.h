#pragma once
// TTabSet: a row-wrapping set of tabs drawn as buttons, one of them selected, each of a fixed
// width. Used to pick the parameter the main window shows in large type.

#include <QStringList>
#include <QWidget>

class QButtonGroup;
class QPushButton;

class TTabSet : public QWidget
{
    Q_OBJECT
public:
    explicit TTabSet(QWidget *parent = nullptr);

    int count() const;
    QString tabText(int i) const;
    void addTab(const QString &text);
    void clear();
    // The selected tab, from 0; -1 when none is selected.
    int currentIndex() const;
    void setCurrentIndex(int i);

signals:
    void currentChanged(int index);

protected:
    void resizeEvent(QResizeEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    void LayOutTabs();

    QButtonGroup *FGroup;
    QList<QPushButton *> FTabs;
    static constexpr int FTabWidth = 150; // the design's tab width
};
