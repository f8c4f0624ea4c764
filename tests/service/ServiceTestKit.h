#pragma once
// Shared by the service window's tests: the simulated instrument in service mode on the common
// rig, whose driver stands in as the program's SldDrv, and the window shown.

#include "tests/support/SeamDouble.h"
#include "tests/support/SimRig.h"
#include "ui/common/AppGlobals.h"
#include "ui/service/MainFormOpticalUnit.h"

#include <QFont>
#include <QTest>
#include <memory>

class TServiceRig
{
public:
    // The driver's messages reach the operator through the seam, as the program's do; the seam
    // counts what the window sends inside a message's own event loop.
    TServiceRig(const QStringList &simArgs, TSeamDouble &seam)
        : Rig(QStringList(simArgs) << QStringLiteral("--remote"), TSimRig::OpenLater),
          Program(Rig.Drv)
    {
        QFont::insertSubstitutions("Tahoma", {"Liberation Sans", "Arial"});
        Drv.SetMessageHook([](const QString &t) { Dialogs().Message(nullptr, t); });
        Rig.Open();
        Drv.ProceedComand(QStringLiteral("MS~~~~"));
        if (!Drv.Connected || !Drv.ServiceMode)
            qFatal("the simulated instrument did not enter service mode");
        FOuterForm = AppForms.Form1;
        Form = std::make_unique<TForm1>();
        AppForms.Form1 = Form.get();
        seam.Wire = &Rig.Wire;
        Form->show();
    }
    ~TServiceRig()
    {
        Form.reset();
        AppForms.Form1 = FOuterForm;
    }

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
    TAsProgramDriver Program;
    TSimProcess &Sim = Rig.Sim;
    TSLDriver &Drv = Rig.Drv;
    std::unique_ptr<TForm1> Form;

private:
    // A rig made while another is in use hands the window back when it goes.
    TForm1 *FOuterForm = nullptr;
};
