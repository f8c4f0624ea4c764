/*
 * Opens a terminal device as the instrument's line: raw, 57600 baud, 8N1, non-blocking. Close puts
 * the old settings back. Open refuses anything that is not a character device and a tty, and takes
 * both an flock and TIOCEXCL, so a second opener fails. Reads never wait: ReadQueued takes only
 * what FIONREAD reports, and WaitReadable polls with an optional wake descriptor that cuts the
 * wait short. Errors record the strerror text, the errno and the failing call. EIO, ENXIO and
 * ENODEV, or a hangup with nothing queued, mark the port lost, and Close then skips restoring
 * settings on the dead descriptor.
 */
#include "device/SerialPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// The settings found by Open, which Close puts back; allocated once and reused by later opens.
struct TSerialPort::Saved {
    termios Tio{};
    serial_struct Serial{};
};

namespace
{

struct TPortOpenHint {
    int Err;
    const char *Hint;
};
// PortOpenHint returns the text of the first entry matching the errno; several errnos share one
// text.
const TPortOpenHint PortOpenHints[] = {
    {EACCES, "your user may not use the port: add it to the dialout group and log in again"},
    {EPERM, "your user may not use the port: add it to the dialout group and log in again"},
    {EBUSY, "another program holds the port: the Tervalonique program or another sldctl"},
    {ENOENT, "the instrument is not plugged in, or the port name is wrong"},
    {ENODEV, "the instrument is not plugged in, or the port name is wrong"},
    {ENXIO, "the instrument is not plugged in, or the port name is wrong"},
    {ENOTTY, "this is no serial port"},
};

bool VanishedError(int err)
{
    // These errors set FLost in every call that checks them.
    return err == EIO || err == ENXIO || err == ENODEV;
}

// Modem-line calls fail on pseudo-terminals; that is no reason to refuse the port.
void ClearModemLines(int fd)
{
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &bits);
}

} // namespace

QString PortOpenHint(int err)
{
    for (const TPortOpenHint &h : PortOpenHints)
        if (h.Err == err)
            return QString::fromLatin1(h.Hint);
    return {};
}

TSerialPort::TSerialPort() = default;

TSerialPort::~TSerialPort()
{
    if (IsOpen())
        Close();
}

QString TSerialPort::PathForName(const QString &name)
{
    // A bare name is looked up under /dev: "ttyUSB0" gives "/dev/ttyUSB0".
    return name.contains(u'/') ? name : QStringLiteral("/dev/") + name;
}

void TSerialPort::SetError(int err, const char *call)
{
    FError = QString::fromLocal8Bit(strerror(err));
    FErrorCode = err;
    FFailedCall = QString::fromLatin1(call);
}

void TSerialPort::ClearError()
{
    FError.clear();
    FErrorCode = 0;
    FFailedCall.clear();
}

bool TSerialPort::Open(const QString &name)
{
    if (IsOpen())
        Close();
    FLost = false;
    FError.clear();
    const QByteArray path = PathForName(name).toLocal8Bit();

    // Command lines are written into whatever is opened: only terminal devices qualify.
    struct stat st {
    };
    // An empty name reports ENOENT, so PortOpenHint gives the not-plugged-in hint.
    if (name.isEmpty() || stat(path.constData(), &st) != 0) {
        SetError(name.isEmpty() ? ENOENT : errno);
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        SetError(ENOTTY);
        return false;
    }
    // O_NONBLOCK keeps open from waiting on the modem lines; O_NOCTTY keeps the device from
    // becoming the controlling terminal.
    const int fd = open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetError(errno);
        return false;
    }
    if (!isatty(fd)) {
        SetError(ENOTTY);
        ::close(fd);
        return false;
    }
    // A lock held elsewhere is reported as EBUSY, which matches the table's hint.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        SetError(errno == EWOULDBLOCK ? EBUSY : errno);
        ::close(fd);
        return false;
    }
    ioctl(fd, TIOCEXCL);

    if (!FOld)
        FOld = std::make_unique<Saved>();
    // Close restores the termios settings only when this read succeeded.
    FHaveOld = tcgetattr(fd, &FOld->Tio) == 0;
    termios tio = FOld->Tio;
    cfmakeraw(&tio);
    // 8 data bits, no parity, one stop bit and no hardware flow control; CLOCAL ignores the modem
    // lines and CREAD turns the receiver on.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN and VTIME both 0, read returns at once with whatever is there.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B57600);
    cfsetospeed(&tio, B57600);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        SetError(errno);
        ::close(fd);
        return false;
    }
    ClearModemLines(fd);

    // USB adapters otherwise hold short replies back for up to 16 ms.
    FHaveOldSerial = ioctl(fd, TIOCGSERIAL, &FOld->Serial) == 0;
    // Low latency is set only when the old flags could be read, so that Close can restore them.
    if (FHaveOldSerial) {
        serial_struct ss = FOld->Serial;
        ss.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &ss);
    }
    // The descriptor is kept only after every step has succeeded; each failure path closes it, and
    // the lock goes with it.
    FFd = fd;
    return true;
}

bool TSerialPort::Close()
{
    if (!IsOpen())
        return true;
    const int fd = FFd;
    // FFd is cleared before anything else, so a failing close still leaves the port closed.
    FFd = -1;
    if (!FLost) {
        // The exclusive flag outlives this descriptor while anyone else holds the tty.
        ioctl(fd, TIOCNXCL);
        ClearModemLines(fd);
        if (FHaveOldSerial)
            ioctl(fd, TIOCSSERIAL, &FOld->Serial);
        // TCSADRAIN lets pending output go out before the old settings return.
        if (FHaveOld)
            tcsetattr(fd, TCSADRAIN, &FOld->Tio);
    }
    FLost = false;
    if (::close(fd) != 0) {
        SetError(errno);
        return false;
    }
    return true;
}

int TSerialPort::BytesQueued()
{
    if (!IsOpen())
        return 0;
    int n = 0;
    if (ioctl(FFd, FIONREAD, &n) != 0) {
        const int err = errno;
        SetError(err, "ioctl(FIONREAD)");
        if (VanishedError(err))
            FLost = true;
        // -1 tells a failure apart from an empty queue; ReadQueued returns nothing in both cases.
        return -1;
    }
    return n;
}

QByteArray TSerialPort::ReadQueued()
{
    const int n = BytesQueued();
    if (n <= 0)
        return {};
    QByteArray buf(n, Qt::Uninitialized);
    const ssize_t got = ::read(FFd, buf.data(), size_t(n));
    if (got < 0) {
        const int err = errno;
        SetError(err, "read");
        if (VanishedError(err))
            FLost = true;
        return {};
    }
    // The read may return fewer bytes than were queued; the buffer shrinks to what came.
    buf.truncate(int(got));
    return buf;
}

bool TSerialPort::Write(const QByteArray &data)
{
    if (!IsOpen()) {
        SetError(EBADF);
        return false;
    }
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(FFd, data.constData() + done, size_t(data.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The output queue is full: wait as long as the line may take for the rest.
            pollfd p{FFd, POLLOUT, 0};
            // The wait grows with the bytes still to send: 576 bytes give 100 ms of wire time plus
            // the 100 ms margin, 200 ms.
            if (poll(&p, 1, WriteTimeoutMs(data.size() - done)) > 0 &&
                !(p.revents & (POLLERR | POLLHUP)))
                continue;
            // Only a hangup marks the port lost, as EIO; a timeout or POLLERR reports ETIMEDOUT
            // and leaves it open.
            SetError(p.revents & POLLHUP ? EIO : ETIMEDOUT);
            if (p.revents & POLLHUP)
                FLost = true;
            return false;
        }
        const int err = errno;
        SetError(err, "write");
        if (VanishedError(err))
            FLost = true;
        return false;
    }
    return true;
}

int TSerialPort::WriteTimeoutMs(qsizetype bytes)
{
    // The wire's own time, rounded up, and room for the driver and the kernel to catch up.
    constexpr qint64 BitsPerSecond = 57600, BitsPerByte = 10, MarginMs = 100;
    // Ten bits per byte, rounded up: 10 bytes give (100000 + 57599) / 57600 = 2 ms, so the timeout
    // is 102 ms.
    const qint64 wireMs = (qint64(bytes) * BitsPerByte * 1000 + BitsPerSecond - 1) / BitsPerSecond;
    return int(std::min<qint64>(wireMs + MarginMs, std::numeric_limits<int>::max()));
}

bool TSerialPort::Woken() const
{
    if (FWakeFd < 0)
        return false;
    pollfd p{FWakeFd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool TSerialPort::WaitReadable(int ms)
{
    if (!IsOpen() || FLost)
        return false;
    // With no wake descriptor, only the first entry is passed to poll.
    pollfd fds[2] = {{FFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    const pollfd &p = fds[0];
    int r;
    do {
        // A negative ms becomes 0, which is a mere check rather than an endless wait; an
        // interrupted poll starts again with the full ms unless the wake descriptor is readable.
        r = poll(fds, FWakeFd >= 0 ? 2 : 1, ms < 0 ? 0 : ms);
    } while (r < 0 && errno == EINTR && !Woken());
    // A timeout, a failure or a wake-up all report nothing to read.
    if (r <= 0 || (fds[1].revents & POLLIN))
        return false;
    // A hung-up line may still hold the last bytes the device sent.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        if (BytesQueued() > 0)
            return true;
        FLost = true;
        SetError(EIO);
        return false;
    }
    return (p.revents & POLLIN) != 0;
}
