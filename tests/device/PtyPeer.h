#pragma once
// Test fixture: a scripted instrument on the master side of a pseudo-terminal, answering the
// lines the driver writes to the slave from a thread of its own.

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

class TPtyPeer
{
public:
    struct TAction {
        int DelayMs = 0;
        QByteArray Bytes; // written after the delay
        bool HangUp = false;
    };
    using THandler = std::function<QList<TAction>(const QByteArray &line)>;

    explicit TPtyPeer(THandler handler) : FHandler(std::move(handler))
    {
        FMaster = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(FMaster);
        unlockpt(FMaster);
        FSlavePath = QString::fromLocal8Bit(ptsname(FMaster));
        // Holding the slave keeps master reads from failing while the driver has it closed.
        FKeepSlave = open(ptsname(FMaster), O_RDWR | O_NOCTTY);
        FThread = std::thread([this] { Run(); });
    }
    ~TPtyPeer()
    {
        FStop = true;
        FThread.join();
        if (FMaster >= 0)
            close(FMaster);
        close(FKeepSlave);
    }

    QString SlavePath() const { return FSlavePath; }
    QList<QByteArray> Lines() const
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FLines;
    }
    // From the test or the peer's own thread; nothing once the peer has hung up.
    void Send(const QByteArray &b)
    {
        std::lock_guard<std::mutex> l(FMasterMutex);
        if (FMaster >= 0)
            (void)!write(FMaster, b.constData(), size_t(b.size()));
    }
    void ClearLines()
    {
        std::lock_guard<std::mutex> l(FMutex);
        FLines.clear();
    }

private:
    void Run()
    {
        QByteArray buf;
        while (!FStop && FMaster >= 0) {
            pollfd p{FMaster, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN))
                continue;
            char tmp[256];
            const ssize_t n = read(FMaster, tmp, sizeof tmp);
            if (n <= 0)
                continue;
            buf.append(tmp, int(n));
            int lf;
            while ((lf = buf.indexOf('\n')) >= 0) {
                QByteArray line = buf.left(lf);
                buf.remove(0, lf + 1);
                if (line.endsWith('\r'))
                    line.chop(1);
                {
                    std::lock_guard<std::mutex> l(FMutex);
                    FLines << line;
                }
                for (const TAction &a : FHandler(line)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(a.DelayMs));
                    if (a.HangUp) {
                        std::lock_guard<std::mutex> l(FMasterMutex);
                        close(FMaster);
                        FMaster = -1;
                        return;
                    }
                    Send(a.Bytes);
                }
            }
        }
    }

    THandler FHandler;
    // Written only by the peer's thread (under the mutex, at a hang-up); Send reads it under
    // the mutex from any thread.
    int FMaster = -1;
    std::mutex FMasterMutex;
    int FKeepSlave = -1;
    QString FSlavePath;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    QList<QByteArray> FLines;
    std::thread FThread;
};
