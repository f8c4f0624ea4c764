// Program start: the driver first, then the six windows in order, then the message loop.

#include "AppGlobals.h"
#include "Dialogs.h"
#include "MainFormOpticalUnit.h"
#include "MainUnit.h"
#include "PowerAdjustmentUnit1.h"
#include "SelfTestUnit.h"
#include "SendReportUnit.h"
#include "SettingsUnit.h"
#include "SignalClose.h"
#include "uSLDriverUnit.h"

#include <QApplication>
#include <QSessionManager>
#include <QTimer>
#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tervalonique");
    QApplication::setApplicationVersion(TERVALONIQUE_VERSION);
    // The program ends when the main window closes, not when its last dialog does.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallFontSubstitutes();

    SldDrv = new TSLDriver;
    SldDrv->SetMessageHook([](const QString &text) { Dialogs().Message(AppForms.MainForm, text); });
    SldDrv->SetProcessEventsHook([] { QCoreApplication::processEvents(); });

    // Declared in creation order: destroyed in reverse, so the main window goes last and frees
    // the driver after every other window is gone.
    auto mainForm = std::make_unique<TMainForm>();
    AppForms.MainForm = mainForm.get();
    auto settingsForm = std::make_unique<TSettingsForm>(mainForm.get());
    AppForms.SettingsForm = settingsForm.get();
    auto sendReportForm = std::make_unique<TSendReportForm>(mainForm.get());
    AppForms.SendReportForm = sendReportForm.get();
    auto selfTestForm = std::make_unique<TSelfTestForm>(mainForm.get());
    AppForms.SelfTestForm = selfTestForm.get();
    auto form1 = std::make_unique<TForm1>(mainForm.get());
    AppForms.Form1 = form1.get();
    auto powerForm = std::make_unique<TPowerAdjustmentForm>(mainForm.get());
    AppForms.PowerAdjustmentForm = powerForm.get();

    QObject::connect(mainForm.get(), &TMainForm::Closed, &app, &QCoreApplication::quit);
    InstallSignalClose(&app, [] { AppForms.MainForm->SystemClose(); });
#ifndef QT_NO_SESSIONMANAGER
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [](QSessionManager &) { AppForms.MainForm->SystemClose(); });
#endif
    // Whatever ends the loop, the instrument goes back to local control and the placement is
    // stored.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] {
        if (!AppForms.MainForm->WasClosed())
            AppForms.MainForm->close();
    });

    // Shown from inside the loop, so that a close during start-up can end the loop.
    QTimer::singleShot(0, mainForm.get(), &QWidget::show);
    const int rc = app.exec();
    AppForms = {};
    return rc;
}
