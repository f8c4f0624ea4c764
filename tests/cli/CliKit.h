#pragma once
// Shared by the sldctl tests: a copy of sldctl in a folder of its own (so each test program has
// its own settings file and error log beside it), runs of it with their exit status and output,
// and a pseudo-terminal to stand in for a person's terminal.

#include "sim/SimProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

struct TCliRun {
    int Rc = -1;
    bool Crashed = false;
    QString Out, Err;
};

class TCliFixture
{
public:
    TCliFixture()
    {
        Exe = FDir.filePath(QStringLiteral("sldctl"));
        Ready = QFile::copy(QStringLiteral(SLDCTL_PATH), Exe) &&
                QFile::setPermissions(Exe, QFile::permissions(QStringLiteral(SLDCTL_PATH)));
    }

    QString Path(const QString &name) const { return FDir.filePath(name); }
    QString IniPath() const { return Path(QStringLiteral("tervalonique.ini")); }
    void WriteIni(const QByteArray &text) const
    {
        QFile f(IniPath());
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(text);
    }
    void RemoveIni() const { QFile::remove(IniPath()); }
    QString ErrLog() const
    {
        QFile f(Path(QStringLiteral("sldctl.err")));
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
    }

    // A process set up to run the copy; the C locale keeps the expected texts fixed.
    void Prepare(QProcess &p, const QStringList &args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!KeepLocale)
            env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        p.setProcessEnvironment(env);
        p.setProgram(Exe);
        p.setArguments(args);
    }

    TCliRun Run(const QStringList &args, int timeoutMs = 60000) const
    {
        QProcess p;
        Prepare(p, args);
        p.start();
        TCliRun r;
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
        }
        r.Crashed = p.exitStatus() != QProcess::NormalExit;
        r.Rc = p.exitCode();
        r.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
        r.Err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }

    bool Ready = false;
    bool KeepLocale = false;
    QString Exe;

private:
    QTemporaryDir FDir;
};

// sldsim's one-line summary: mode, switches, stored switches, channel state bytes.
struct TSimState {
    QChar Mode;
    int Switches = -1, Stored = -1;
    QList<int> Channels;
    bool SldOn(int c) const { return Channels.value(c - 1) & 0x20; }
    bool AnySldOn() const
    {
        for (int b : Channels)
            if (b & 0x20)
                return true;
        return false;
    }
};

inline TSimState ReadSimState(TSimProcess &sim)
{
    const QString s = sim.Command(QStringLiteral("state"));
    TSimState st;
    static const QRegularExpression head(
        QStringLiteral("mode (\\w) switches ([0-9A-F]{2}) stored ([0-9A-F]{2})"));
    if (const auto m = head.match(s); m.hasMatch()) {
        st.Mode = m.captured(1)[0];
        st.Switches = m.captured(2).toInt(nullptr, 16);
        st.Stored = m.captured(3).toInt(nullptr, 16);
    }
    static const QRegularExpression ch(QStringLiteral(" ch\\d ([0-9A-F]{2}) "));
    for (auto it = ch.globalMatch(s); it.hasNext();)
        st.Channels << it.next().captured(1).toInt(nullptr, 16);
    return st;
}

// A pseudo-terminal whose slave stands in for a terminal on one of sldctl's outputs.
class TTerminal
{
public:
    TTerminal()
    {
        FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        grantpt(FMaster);
        unlockpt(FMaster);
        SlavePath = QString::fromLocal8Bit(ptsname(FMaster));
        // Held open so the master stays readable after sldctl has let go of it.
        FSlave = open(ptsname(FMaster), O_RDWR | O_NOCTTY);
    }
    ~TTerminal()
    {
        close(FSlave);
        close(FMaster);
    }
    // Everything written to the terminal so far.
    QByteArray Read()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(FMaster, buf, sizeof buf)) > 0)
            FSeen.append(buf, n);
        return FSeen;
    }
    QString SlavePath;

private:
    int FMaster = -1;
    int FSlave = -1;
    QByteArray FSeen;
};
