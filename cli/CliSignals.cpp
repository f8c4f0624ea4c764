#include "cli/CliSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <QElapsedTimer>

namespace CliSignals
{

namespace
{

// Read on the session's worker too (a self test's stop): an atomic, lock-free and so safe to
// set in a handler.
std::atomic<int> GSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
int GPipe[2] = {-1, -1}; // wakes Wait at once

void OnSignal(int sig)
{
    if (GSignal != 0) {
        // Asked twice: do not wait for the clean end.
        std::signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    GSignal = sig;
    const int saved = errno;
    const char b = 1;
    (void)!write(GPipe[1], &b, 1);
    errno = saved;
}

} // namespace

void Install()
{
    if (pipe2(GPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        GPipe[0] = GPipe[1] = -1;
    struct sigaction sa {
    };
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int WakeFd()
{
    return GPipe[0];
}

bool Interrupted()
{
    return GSignal != 0;
}

bool Wait(int ms)
{
    QElapsedTimer t;
    t.start();
    for (qint64 left = ms; left > 0 && !Interrupted(); left = ms - t.elapsed()) {
        pollfd p{GPipe[0], POLLIN, 0};
        poll(&p, GPipe[0] >= 0 ? 1 : 0, int(left));
    }
    return !Interrupted();
}

void WithoutSignals(const std::function<void()> &fn)
{
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    fn();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace CliSignals
