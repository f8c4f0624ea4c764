/*
 * Turns SIGTERM and SIGINT into a call on the event loop through a nonblocking socket pair: the
 * handler writes one byte into one end, and a QSocketNotifier on the other end drains it and runs
 * onSignal.
 */
#include "ui/main/SignalClose.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

int SignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    // errno is put back so the interrupted code never sees the write's result.
    const int saved = errno;
    const char b = 1;
    // Nothing can be done about a full pipe: one byte already waiting does the job.
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[0], &b, 1);
    errno = saved;
}

} // namespace

bool InstallSignalClose(QObject *context, std::function<void()> onSignal)
{
    // A second call finds the pair open and returns false, leaving the handlers as they are.
    if (SignalPipe[0] >= 0)
        return false;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, SignalPipe) != 0)
        return false;
    auto *notifier = new QSocketNotifier(SignalPipe[1], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context,
                     [onSignal = std::move(onSignal)] {
                         char buf[16];
                         while (::read(SignalPipe[1], buf, sizeof buf) > 0) {
                         }
                         onSignal();
                     });
    struct sigaction sa {
    };
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}
