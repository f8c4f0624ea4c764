#include "ui/common/WindowPlacement.h"

#include "ui/common/Dialogs.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace
{

// The form's own edit fields: exactly QLineEdit, named in the form, not inside another window and
// not the inner editor of a spin box or combo box (Qt names those "qt_...").
QList<QLineEdit *> FormEdits(QWidget *form)
{
    QList<QLineEdit *> r;
    for (QLineEdit *e : form->findChildren<QLineEdit *>()) {
        if (e->metaObject() != &QLineEdit::staticMetaObject || e->objectName().isEmpty() ||
            e->objectName().startsWith(QLatin1String("qt_")))
            continue;
        bool own = true;
        for (QWidget *w = e->parentWidget(); w && w != form; w = w->parentWidget())
            if (w->isWindow())
                own = false;
        if (own)
            r.append(e);
    }
    return r;
}

// Whether a window of this size at this position shows on some screen. In 64 bits: a stored
// position may be anything an int holds.
bool OnSomeScreen(const QPoint &topLeft, const QSize &size)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return true; // nothing to judge by
    const qint64 left = topLeft.x(), top = topLeft.y();
    const qint64 right = left + qMax(size.width(), 1), bottom = top + qMax(size.height(), 1);
    for (const QScreen *s : screens) {
        const QRect g = s->geometry();
        if (left < qint64(g.x()) + g.width() && right > g.x() && top < qint64(g.y()) + g.height() &&
            bottom > g.y())
            return true;
    }
    return false;
}

// Centred on the primary screen's work area, its top-left corner kept inside it.
QPoint OnPrimaryScreen(const QSize &size)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    return {area.x() + qMax(0, (area.width() - size.width()) / 2),
            area.y() + qMax(0, (area.height() - size.height()) / 2)};
}

} // namespace

QPoint StoredPosition(const QRect &frame, const QRect &client, const QRect &normalClient)
{
    if (!normalClient.isValid())
        return frame.topLeft();
    return normalClient.topLeft() - (client.topLeft() - frame.topLeft());
}

void KeepFramePosition(QWidget *form)
{
    if (QWindow *w = form->windowHandle(); w && form->isWindow())
        w->setFramePosition(form->pos());
}

void ReadFormSettings(QWidget *form)
{
    const TIniFile ini(SettingsFilePath());
    const QString section = form->objectName();
    QPoint p = form->pos();
    p.setY(ini.ReadInteger(section, QStringLiteral("Top"), p.y()));
    p.setX(ini.ReadInteger(section, QStringLiteral("Left"), p.x()));
    // A screen unplugged since would leave the window where no one can see it.
    const QSize size = form->frameGeometry().size();
    if (!OnSomeScreen(p, size))
        p = OnPrimaryScreen(size);
    if (p != form->pos())
        form->move(p);
    for (QLineEdit *e : FormEdits(form)) {
        const QString key = e->objectName() + QStringLiteral("_Text");
        if (ini.ValueExists(section, key))
            e->setText(ini.ReadString(section, key, QString()));
    }
}

void WriteFormSettings(QWidget *form)
{
    TIniFile ini(SettingsFilePath());
    const QString section = form->objectName();
    const Qt::WindowStates st = form->windowState();
    const int state = st.testFlag(Qt::WindowMinimized)   ? 1
                      : st.testFlag(Qt::WindowMaximized) ? 2
                                                         : 0;
    const QPoint p = StoredPosition(form->frameGeometry(), form->geometry(),
                                    state != 0 ? form->normalGeometry() : QRect());
    bool ok = ini.WriteInteger(section, QStringLiteral("WindowState"), state) &&
              ini.WriteInteger(section, QStringLiteral("Top"), p.y()) &&
              ini.WriteInteger(section, QStringLiteral("Left"), p.x());
    for (QLineEdit *e : FormEdits(form)) {
        if (!ok)
            break;
        ok = ini.WriteString(section, e->objectName() + QStringLiteral("_Text"), e->text());
    }
    if (!ok)
        Dialogs().Message(form, ini.LastError());
}
