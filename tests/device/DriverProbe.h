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
        const auto note = [this](const char *e) { return [this, e] { Events << QString(e); }; };
        QObject::connect(&Drv, &TSLDriver::Initialized, note("Init"));
        QObject::connect(&Drv, &TSLDriver::ModeChanged, note("Mode"));
        QObject::connect(&Drv, &TSLDriver::SwitchesRead, note("Switch"));
        QObject::connect(&Drv, &TSLDriver::SetParamRead, note("SetParam"));
        QObject::connect(&Drv, &TSLDriver::PowerLimitRead, note("PowerLimit"));
        QObject::connect(&Drv, &TSLDriver::ReplyDecoded,
                         [this](const QString &s) { Events << QStringLiteral("Parse:") + s; });
        Drv.SetMessageHook([this](const QString &m) { Messages << m; });
    }

    QString Log() const
    {
        QFile f(Drv.ErrLogPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
    }
};
