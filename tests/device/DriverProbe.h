#pragma once
// Test fixture: a driver whose events, messages and error log are recorded.

#include "device/uSLDriverUnit.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

struct TDriverProbe {
    TSLDriver Drv;
    QStringList Events;   // "Init", "Mode", "Switch", "SetParam", "PowerLimit", "Parse:<s>"
    QStringList Messages; // modal messages
    QTemporaryDir Dir;

    TDriverProbe()
    {
        Drv.SetErrLogPath(Dir.filePath(QStringLiteral("test.err")));
        Drv.SetOnInitialize([this](QObject *) { Events << QStringLiteral("Init"); });
        Drv.SetOnModeChanged([this](QObject *) { Events << QStringLiteral("Mode"); });
        Drv.SetOnSwitch([this](QObject *) { Events << QStringLiteral("Switch"); });
        Drv.SetOnGetSetParam([this](QObject *) { Events << QStringLiteral("SetParam"); });
        Drv.SetOnGetPowerLimit([this](QObject *) { Events << QStringLiteral("PowerLimit"); });
        Drv.SetOnParseString([this](const QString &s) { Events << QStringLiteral("Parse:") + s; });
        Drv.SetMessageHook([this](const QString &m) { Messages << m; });
    }

    QString Log() const
    {
        QFile f(Drv.ErrLogPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
    }
};
