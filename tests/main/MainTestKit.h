#pragma once
// Shared by the main window's tests: a dialog seam that answers without blocking, the settings
// file beside the test program, and a main window with its own fresh driver.

#include "AppGlobals.h"
#include "Dialogs.h"
#include "MainUnit.h"
#include "Usful.h"
#include "uSLDriverUnit.h"

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

class TTestSeam : public TDialogSeam
{
public:
    void Message(QWidget *, const QString &text) override { Messages << text; }
    bool Confirm(QWidget *, const QString &) override { return false; }
    int ExecModal(QDialog *dialog) override
    {
        ++ExecCount;
        dialog->setResult(QDialog::Rejected);
        if (Answer)
            Answer(dialog);
        return dialog->result();
    }

    QStringList Messages;
    int ExecCount = 0;
    std::function<void(QDialog *)> Answer;
};

inline void WriteSettings(const QByteArray &text)
{
    QFile f(SettingsFilePath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

inline QString ReadSetting(const QString &section, const QString &key)
{
    return TIniFile(SettingsFilePath()).ReadString(section, key, QStringLiteral("<absent>"));
}

inline void RemoveSettings()
{
    QFile::remove(SettingsFilePath());
}

// A main window over a fresh driver, as the program makes them. The window frees the driver.
inline std::unique_ptr<TMainForm> MakeMainForm(TTestSeam &seam)
{
    InstallFontSubstitutes();
    MakeDriver();
    SldDrv->SetMessageHook([&seam](const QString &t) { seam.Message(nullptr, t); });
    auto form = std::make_unique<TMainForm>();
    AppForms.MainForm = form.get();
    return form;
}

template <typename T> T *Child(QWidget *w, const char *name)
{
    T *c = w->findChild<T *>(name);
    if (!c)
        qFatal("no control %s", name);
    return c;
}
