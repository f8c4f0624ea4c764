#pragma once
// Test fixture: the power adjustment dialog over a real driver talking to sldsim, with the lines
// the driver sends read back from its error log and every operator message recorded.

#include "AppGlobals.h"
#include "Dialogs.h"
#include "PowerAdjustmentUnit1.h"
#include "SimProcess.h"
#include "uSLDriverUnit.h"

#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

class TRecordingSeam : public TDialogSeam
{
public:
    explicit TRecordingSeam(QStringList &messages) : FMessages(messages) {}
    void Message(QWidget *, const QString &text) override { FMessages << text; }

private:
    QStringList &FMessages;
};

struct TPowerRig {
    TSimProcess Sim;
    TSLDriver Drv;
    QTemporaryDir Dir;
    QStringList Messages; // the driver's and the dialog's, in order
    TRecordingSeam Seam{Messages};
    std::unique_ptr<TPowerAdjustmentForm> Form;

    explicit TPowerRig(const QString &type, const QStringList &faults = {})
        : Sim(QStringList{QStringLiteral("--type"), type, QStringLiteral("--remote"),
                          QStringLiteral("--settle"), QStringLiteral("0")} +
              faults)
    {
        SldDrv = &Drv;
        SetDialogSeam(&Seam);
        Drv.SetErrLogPath(Dir.filePath(QStringLiteral("power.err")));
        Drv.ErrLog_fl = true;
        Drv.SetMessageHook([this](const QString &m) { Messages << m; });
        Drv.SetProcessEventsHook([] { QCoreApplication::processEvents(); });
        if (!Sim.PtyPath().isEmpty())
            Drv.Open(Sim.PtyPath());
        Drv.ProceedComand(QStringLiteral("UC?")); // the channel modes the levels depend on
        Form = std::make_unique<TPowerAdjustmentForm>();
        Forget();
    }
    ~TPowerRig()
    {
        Form.reset();
        Drv.Close();
        SldDrv = nullptr;
        SetDialogSeam(nullptr);
    }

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

    // Forgets the lines and messages so far.
    void Forget()
    {
        QFile::remove(Drv.ErrLogPath());
        Messages.clear();
    }

    // The command lines the driver has sent since the last Forget.
    QStringList Sent() const
    {
        QFile f(Drv.ErrLogPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        static const QRegularExpression re(QStringLiteral("SendLine ([^\\r\\n]*)"));
        QStringList lines;
        for (auto it = re.globalMatch(QString::fromLatin1(f.readAll())); it.hasNext();)
            lines << it.next().captured(1);
        return lines;
    }

    template <typename T> T *Get(const char *name) const
    {
        T *c = Form->findChild<T *>(QLatin1String(name));
        if (!c)
            qFatal("no control %s", name);
        return c;
    }
    QSlider *Track(int i) const
    {
        return Get<QSlider>(QStringLiteral("TrackBar%1").arg(i).toLatin1().constData());
    }
    QSpinBox *Spin(int i) const
    {
        return Get<QSpinBox>(QStringLiteral("SpinEdit%1").arg(i).toLatin1().constData());
    }
    // The spin edit's text field, where the operator types.
    QLineEdit *Edit(int i) const { return Spin(i)->findChild<QLineEdit *>(); }
    int Level(int i) const { return Track(i)->value(); }
};
