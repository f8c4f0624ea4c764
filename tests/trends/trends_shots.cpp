// Renders the trends window as the operator sees it, against sldsim in real time (about two
// minutes): trends-settling.png (TECs settling, then both SLDs switched on) and
// trends-disconnection.png (the device silent for a while, then reconnected) in the folder
// given as the first argument. Run it on a display, or under xvfb-run -a.

#include "core/ProgramSession.h"
#include "core/TrendRecorder.h"
#include "device/Driver.h"
#include "sim/SimProcess.h"
#include "ui/common/Dialogs.h"
#include "ui/common/WindowPlacement.h"
#include "ui/main/MainWindow.h"
#include "ui/trends/TrendPlot.h"
#include "ui/trends/TrendsWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <cstdio>

namespace
{

void Wait(int seconds, const char *what)
{
    std::fprintf(stderr, "%s (%d s)\n", what, seconds);
    QTest::qWait(seconds * 1000);
}

bool Save(QWidget *w, const QDir &out, const char *file)
{
    const bool ok = w->grab().save(out.filePath(QString::fromLatin1(file)));
    std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", file);
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tervalonique");
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath());
    InstallFontSubstitutes();

    TSimProcess sim({"--type", "KTX-D", "--remote", "--settle", "40"});
    if (sim.PtyPath().isEmpty()) {
        std::fprintf(stderr, "sldsim did not start: %s\n", qPrintable(sim.ErrorText()));
        return 1;
    }
    QFile ini(SettingsFilePath());
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    ini.write("[COMPORT]\nNAME=" + sim.PtyPath().toLocal8Bit() +
              "\n[SETTINGS]\nPOWERONDELAY=0\n[SERVICE]\nSERVICEVIEW=0\n");
    ini.close();

    TDriver drv;
    QObject::connect(&drv, &TDriver::Message,
                     [](const QString &t) { std::fprintf(stderr, "%s\n", qPrintable(t)); });
    int rc = 0;
    {
        TProgramSession session(drv, TProgramSession::TThreading::Caller);
        TMainWindow form(session);
        form.show();
        QTest::qWait(200);
        form.ShowTrends();
        TTrendsWindow *t = form.TrendsWindow();
        t->resize(1100, 760);
        t->findChild<QSpinBox *>("SampleSpinBox")->setValue(1);
        t->findChild<QCheckBox *>("SampleCheckBox")->click();
        t->findChild<QPushButton *>("AllButton")->click();

        Wait(45, "TECs settling");
        form.findChild<QPushButton *>("AllSldsButton")->click();
        Wait(20, "SLDs on");
        t->Refresh();
        QTest::qWait(100);
        rc |= !Save(t, out, "trends-settling.png");

        sim.Command("fault noreply on");
        Wait(15, "device silent");
        sim.Command("faults off");
        // Reconnected as the port dialog does, then back under computer control.
        drv.Open(sim.PtyPath());
        session.StartPolling();
        form.findChild<QPushButton *>("RemoteButton")->click();
        Wait(15, "reconnected");
        t->Refresh();
        const auto [t0, t1] = t->ViewRange();
        t->SetCursorTime(t0 + (t1 - t0) * 3 / 10);
        QTest::qWait(100);
        rc |= !Save(t, out, "trends-disconnection.png");
        form.close();
    }
    QFile::remove(SettingsFilePath());
    return rc;
}
