#pragma once
// TSimProcess: runs the sldsim program for tests and benchmarks. Starts it with the given
// arguments, hands out the pseudo-terminal's path, passes run-time commands, and stops the
// process when destroyed so that nothing is left running.

#include <QProcess>
#include <QString>
#include <QStringList>

class TSimProcess
{
public:
    explicit TSimProcess(const QStringList &arguments = {}, int startTimeoutMs = 5000);
    ~TSimProcess();
    TSimProcess(const TSimProcess &) = delete;
    TSimProcess &operator=(const TSimProcess &) = delete;

    static QString Program(); // path of the sldsim built with this tree

    bool IsRunning() const { return FProcess.state() == QProcess::Running; }
    QString PtyPath() const { return FPtyPath; } // empty when the start failed
    QString ErrorText() const { return FError; }

    // Sends one run-time command and returns sldsim's answer line ("ok ..." or "error: ..."),
    // or an empty text when none came within the timeout.
    QString Command(const QString &line, int timeoutMs = 3000);

    // The command lines sldsim received so far ("received"), access code masked; empty when
    // it did not answer.
    QStringList Received();

    // The cable pulled ("unplug") and plugged in again ("replug", to another instrument when
    // serial is given): true when sldsim agreed. PtyPath() follows the new pseudo-terminal.
    bool Unplug();
    bool Replug(const QString &serial = {});

    void Stop();

private:
    QString ReadLine(int timeoutMs);

    QProcess FProcess;
    QString FPtyPath;
    QString FError;
};
