// Program start: the driver and the session first, then the six windows in order, then the
// message loop.

#include "core/FileLocations.h"
#include "core/ProgramSession.h"
#include "device/Driver.h"
#include "ui/common/Dialogs.h"
#include "ui/main/MainWindow.h"
#include "ui/main/SignalClose.h"
#include "ui/selftest/ReportFileDialog.h"
#include "ui/selftest/SelfTestWindow.h"
#include "ui/service/PowerAdjustmentDialog.h"
#include "ui/service/ServiceWindow.h"
#include "ui/settings/PortDialog.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QSessionManager>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// --help and --version answer without a display; any other start opens the windows.
bool AnswersOnConsole(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        for (const char *o : {"-h", "--help", "--help-all", "-v", "--version"})
            if (std::strcmp(argv[i], o) == 0)
                return true;
    return false;
}

// The program has no options of its own: --help (naming the folders in use) and --version
// print and exit; anything else unknown is refused. Qt's own options (-platform, ...) were
// taken by QApplication already.
void ProcessCommandLine(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Control program for broadband light sources.\n\n") +
        FileLocations().Describe());
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        fprintf(stderr, "tervalonique: unexpected argument %s (see --help)\n",
                parser.positionalArguments().first().toLocal8Bit().constData());
        ::exit(2);
    }
}

void SetIdentity()
{
    QCoreApplication::setApplicationName("Tervalonique");
    QCoreApplication::setApplicationVersion(TERVALONIQUE_VERSION);
}

} // namespace

int main(int argc, char *argv[])
{
    if (AnswersOnConsole(argc, argv)) {
        QCoreApplication app(argc, argv);
        SetIdentity();
        ProcessCommandLine(app);
        return 0;
    }
    QApplication app(argc, argv);
    SetIdentity();
    QGuiApplication::setDesktopFileName(TERVALONIQUE_APP_ID);
    // The installed icon from the theme; a build folder has none and keeps the default.
    QGuiApplication::setWindowIcon(QIcon::fromTheme(TERVALONIQUE_APP_ID));
    ProcessCommandLine(app);
    // The program ends when the main window closes, not when its last dialog does.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallFontSubstitutes();

    QString folderError;
    if (!FileLocations().MakeFolders(&folderError))
        fprintf(stderr, "tervalonique: %s\n", folderError.toLocal8Bit().constData());

    TDriver driver;
    driver.SetErrLogPath(FileLocations().ErrLogPath());

    // Declared in creation order: destroyed in reverse, every window before the session and the
    // driver, and the main window after the windows it opens.
    TProgramSession session(driver);
    auto mainForm = std::make_unique<TMainWindow>(session);
    RouteDriverMessages(driver, mainForm.get());
    auto settingsForm = std::make_unique<TPortDialog>(mainForm.get());
    auto sendReportForm = std::make_unique<TReportFileDialog>(&driver, mainForm.get());
    auto selfTestForm = std::make_unique<TSelfTestWindow>(session.SelfTest(), mainForm.get());
    auto serviceForm = std::make_unique<TServiceWindow>(session, mainForm.get());
    auto powerForm = std::make_unique<TPowerAdjustmentDialog>(session, mainForm.get());
    mainForm->SetWindows(
        {settingsForm.get(), selfTestForm.get(), serviceForm.get(), powerForm.get()});

    TMainWindow *const mainWindow = mainForm.get();
    QObject::connect(mainWindow, &TMainWindow::Closed, &app, &QCoreApplication::quit);
    InstallSignalClose(&app, [mainWindow] { mainWindow->SystemClose(); });
#ifndef QT_NO_SESSIONMANAGER
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [mainWindow](QSessionManager &) { mainWindow->SystemClose(); });
#endif
    // Whatever ends the loop, the instrument goes back to local control and the placement is
    // stored.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [mainWindow] {
        if (!mainWindow->WasClosed())
            mainWindow->close();
    });

    // Shown from inside the loop, so that a close during start-up can end the loop.
    QTimer::singleShot(0, mainWindow, &QWidget::show);
    return app.exec();
}
