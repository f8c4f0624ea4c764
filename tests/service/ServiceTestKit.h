#pragma once
// Shared by the service window's tests: the simulated instrument in service mode on the common
// rig, whose driver the window talks to, and the window shown.

#include "core/ProgramSession.h"
#include "tests/support/SeamDouble.h"
#include "tests/support/SimRig.h"
#include "ui/service/ServiceWindow.h"

#include <QFont>
#include <QTest>
#include <memory>

class TServiceRig
{
public:
    // The driver's messages reach the operator through the seam, as the program's do; the seam
    // counts what the window sends inside a message's own event loop.
    TServiceRig(const QStringList &simArgs, TSeamDouble &seam)
        : Rig(QStringList(simArgs) << QStringLiteral("--remote"), TSimRig::OpenLater)
    {
        QFont::insertSubstitutions("Tahoma", {"Liberation Sans", "Arial"});
        QObject::connect(&Drv, &TDriver::Message,
                         [](const QString &t) { Dialogs().Message(nullptr, t); });
        Rig.Open();
        Drv.Transact(QStringLiteral("MS~~~~"));
        if (!Drv.Model().Connected || !Drv.Model().ServiceMode)
            qFatal("the simulated instrument did not enter service mode");
        Form = std::make_unique<TServiceWindow>(Session);
        seam.Wire = &Rig.Wire;
        Form->show();
    }
    ~TServiceRig() { Form.reset(); }

    // SentLines() reports only what was sent after the mark.
    void Mark() { Rig.Mark(); }
    // Command lines the driver wrote since the mark, without their CR LF.
    QStringList SentLines() const { return Rig.Sent(); }
    // The driver's error log.
    QString LogText() const { return Rig.Log(); }

    // Waits until the engine is idle: nothing pending and no reply awaited.
    bool WaitIdle(int ms = 5000)
    {
        return QTest::qWaitFor(
            [this] { return Form->PendingLine().isEmpty() && !Form->Awaiting(); }, ms);
    }

    TSimRig Rig;
    TSimProcess &Sim = Rig.Sim;
    TDriver &Drv = Rig.Drv;
    // The program's session on the rig's driver, its cycle on this thread and not polling: the
    // window's cycle runs here too.
    TProgramSession Session{Drv, TProgramSession::TThreading::Caller};
    std::unique_ptr<TServiceWindow> Form;
};
