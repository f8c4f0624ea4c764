/*
 * Runs sldsim with its standard error forwarded, and takes its first output line as the
 * pseudo-terminal path. After that, each Command writes one line to its standard input and waits
 * for one answer line. A failed start or a missing path leaves ErrorText set and PtyPath empty.
 * Stop terminates the process and kills it if it does not exit.
 */
#include "sim/SimProcess.h"

#include <QDeadlineTimer>
#include <algorithm>

TSimProcess::TSimProcess(const QStringList &arguments, int startTimeoutMs)
{
    FProcess.setProgram(Program());
    FProcess.setArguments(arguments);
    FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FProcess.start();
    if (!FProcess.waitForStarted(startTimeoutMs)) {
        FError = "cannot start " + Program() + ": " + FProcess.errorString();
        return;
    }
    FPtyPath = ReadLine(startTimeoutMs);
    if (FPtyPath.isEmpty()) {
        FError = "sldsim printed no pseudo-terminal path";
        Stop();
    }
}

TSimProcess::~TSimProcess()
{
    Stop();
}

QString TSimProcess::Program()
{
    return QStringLiteral(SLDSIM_PATH);
}

QString TSimProcess::ReadLine(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!FProcess.canReadLine()) {
        if (FProcess.state() != QProcess::Running || deadline.hasExpired())
            return {};
        // Waits at least 1 ms per round; the loop ends once a whole line is buffered, the process
        // exits or the deadline passes.
        FProcess.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    return QString::fromLocal8Bit(FProcess.readLine()).trimmed();
}

QString TSimProcess::Command(const QString &line, int timeoutMs)
{
    if (!IsRunning())
        return {};
    FProcess.write(line.toLocal8Bit() + "\n");
    FProcess.waitForBytesWritten(timeoutMs);
    return ReadLine(timeoutMs);
}

QStringList TSimProcess::Received()
{
    const QString answer = Command(QStringLiteral("received"));
    if (!answer.startsWith(QStringLiteral("ok")))
        return {};
    // The answer after "ok" holds tab-separated command lines; empty fields are dropped.
    return answer.mid(2).split(u'\t', Qt::SkipEmptyParts);
}

bool TSimProcess::Unplug()
{
    return Command(QStringLiteral("unplug")) == QStringLiteral("ok unplugged");
}

bool TSimProcess::Replug(const QString &serial)
{
    const QString answer = Command(serial.isEmpty() ? QStringLiteral("replug")
                                                    : QStringLiteral("replug --serial ") + serial);
    if (!answer.startsWith(QStringLiteral("ok /")))
        return false;
    // A successful answer is "ok " followed by an absolute path; mid(3) keeps only the path.
    FPtyPath = answer.mid(3);
    return true;
}

void TSimProcess::Stop()
{
    if (FProcess.state() == QProcess::NotRunning)
        return;
    FProcess.terminate();
    // The process gets 3 s to exit after terminate before it is killed.
    if (!FProcess.waitForFinished(3000)) {
        FProcess.kill();
        FProcess.waitForFinished(3000);
    }
}
