#pragma once
// Test fixture: the power adjustment dialog over a real driver talking to sldsim, with the lines
// the driver sends and every operator message recorded.

#include "core/ProgramSession.h"
#include "tests/support/SeamDouble.h"
#include "tests/support/SimRig.h"
#include "ui/service/PowerAdjustmentDialog.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

// The power adjustment dialog over the common rig's driver, through the program's session; the
// driver's messages and the
// dialog's reach the operator through the seam, in order.
struct TPowerRig {
    TSeamDouble Seam;
    TSimRig Rig;
    TDriver &Drv = Rig.Drv;
    TSimProcess &Sim = Rig.Sim;
    // The program's session on the rig's driver, its cycle on this thread and not polling: the
    // dialog's exchanges run at once.
    TProgramSession Session{Drv, TProgramSession::TThreading::Caller};
    QStringList &Messages = Seam.Messages; // the driver's and the dialog's, in order
    std::unique_ptr<TPowerAdjustmentDialog> Form;

    explicit TPowerRig(const QString &type, const QStringList &faults = {})
        : Rig(QStringList{QStringLiteral("--type"), type, QStringLiteral("--remote")} + faults,
              TSimRig::OpenLater)
    {
        Seam.RealModals = true; // the tests show the dialog modally, as the main window does
        QObject::connect(&Drv, &TDriver::Message,
                         [](const QString &m) { Dialogs().Message(nullptr, m); });
        Rig.Open();
        Drv.Transact(QStringLiteral("UC?")); // the channel modes the levels depend on
        Form = std::make_unique<TPowerAdjustmentDialog>(Session);
        Forget();
    }
    ~TPowerRig() { Form.reset(); }

    // Runs act from the event loop once no exchange is on the line: an operator acting inside
    // a modal showing, after the levels were read.
    void WhenIdle(std::function<void()> act)
    {
        QTimer::singleShot(0, Form.get(), [this, act] {
            if (Drv.Busy())
                WhenIdle(act);
            else
                act();
        });
    }

    // Forgets the lines sent and the messages so far.
    void Forget()
    {
        Rig.Mark();
        Messages.clear();
    }

    // The command lines the driver has sent since the last Forget.
    QStringList Sent() const { return Rig.Sent(); }

    template <typename T> T *Get(const char *name) const
    {
        T *c = Form->findChild<T *>(QLatin1String(name));
        if (!c)
            qFatal("no control %s", name);
        return c;
    }
    QSlider *Track(int i) const
    {
        return Get<QSlider>(QStringLiteral("LevelSlider%1").arg(i).toLatin1().constData());
    }
    QSpinBox *Spin(int i) const
    {
        return Get<QSpinBox>(QStringLiteral("LevelSpinBox%1").arg(i).toLatin1().constData());
    }
    // The spin edit's text field, where the operator types.
    QLineEdit *Edit(int i) const { return Spin(i)->findChild<QLineEdit *>(); }
    // The slider's position.
    int Level(int i) const { return Track(i)->value(); }
    QGroupBox *Box(int i) const
    {
        return Get<QGroupBox>(QStringLiteral("LevelGroupBox%1").arg(i).toLatin1().constData());
    }
    // The unit beside channel i's field, and the warning under it.
    QLabel *Unit(int i) const { return Box(i)->findChild<QLabel *>("LevelUnitLabel"); }
    QLabel *Warning(int i) const { return Box(i)->findChild<QLabel *>("LevelWarningLabel"); }
    // Set parameter p of channel i as the instrument holds it now, asked afresh.
    int Held(int i, int p)
    {
        Drv.Transact(QStringLiteral("UP%1%2").arg(i).arg(p));
        return Drv.Model().Channels[i].SetParams[p].Value;
    }
};
