/*
 * A test fixture that wraps a TDriver whose error log goes into its own temporary directory. It
 * connects to the driver's signals and records them, in order, as event names in Events, and
 * records modal texts in Messages, so tests can compare what the driver announced.
 */
#pragma once
// Test fixture: a driver whose events, messages and error log are recorded.

#include "device/Driver.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

struct TDriverProbe {
    TDriver Drv;
    QStringList Events;   // "Init", "Mode", "Switch", "SetParam", "PowerLimit", "Parse:<s>"
    QStringList Messages; // modal messages
    QTemporaryDir Dir;

    TDriverProbe()
    {
        Drv.SetErrLogPath(Dir.filePath(QStringLiteral("test.err")));
        // The outer lambda makes one slot per signal, and each slot appends its fixed name. The
        // names are string literals, so the captured pointer stays valid.
        const auto note = [this](const char *e) { return [this, e] { Events << QString(e); }; };
        QObject::connect(&Drv, &TDriver::Initialized, note("Init"));
        QObject::connect(&Drv, &TDriver::ModeChanged, note("Mode"));
        QObject::connect(&Drv, &TDriver::SwitchesRead, note("Switch"));
        QObject::connect(&Drv, &TDriver::SetParamRead, note("SetParam"));
        QObject::connect(&Drv, &TDriver::PowerLimitRead, note("PowerLimit"));
        QObject::connect(&Drv, &TDriver::ReplyDecoded,
                         [this](const QString &s) { Events << QStringLiteral("Parse:") + s; });
        QObject::connect(&Drv, &TDriver::Message, [this](const QString &m) { Messages << m; });
    }

    QString Log() const
    {
        QFile f(Drv.ErrLogPath());
        // A log that cannot be opened reads as empty text, so a contains() check on it simply
        // fails.
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
    }
};
