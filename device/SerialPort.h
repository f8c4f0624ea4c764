#pragma once
// A serial port over POSIX termios, as the instrument needs it: exclusive, 57600 8N1 raw, no flow
// control, DTR and RTS low, low latency where the driver offers it. The previous settings come
// back on Close. Reads never block; a vanished device is reported, not fatal.

#include <QByteArray>
#include <QString>
#include <memory>

class TSerialPort
{
public:
    TSerialPort();
    ~TSerialPort();
    TSerialPort(const TSerialPort &) = delete;
    TSerialPort &operator=(const TSerialPort &) = delete;

    // A name with a '/' is a path, otherwise "/dev/" + name. Only terminal devices are opened.
    // On failure returns false and ErrorString() holds the system's text.
    bool Open(const QString &name);
    // Restores the previous settings and releases the port. False (with ErrorString) when the
    // descriptor could not be closed; the port counts as closed either way.
    bool Close();
    bool IsOpen() const { return FFd >= 0; }

    // Number of bytes waiting in the input queue, or -1 on error (ErrorString set).
    int BytesQueued();
    // Reads exactly the queued bytes without blocking. Sets Lost() when the device vanished.
    QByteArray ReadQueued();
    // Writes the whole line; false with ErrorString on failure. A line the device does not take
    // (the output queue stays full) fails after WriteTimeoutMs of what is left of it.
    bool Write(const QByteArray &data);
    // How long bytes may take to leave at 57600 baud (10 bits a byte), plus a fixed margin.
    static int WriteTimeoutMs(qsizetype bytes);
    // Waits up to ms for input; true when readable. Sets Lost() on hang-up. Returns false at
    // once while the wake descriptor is readable.
    bool WaitReadable(int ms);
    // A descriptor (-1: none) that ends every wait as soon as it is readable, such as the pipe a
    // signal handler writes to; Woken() then tells why the wait ended.
    void SetWakeFd(int fd) { FWakeFd = fd; }
    bool Woken() const;

    bool Lost() const { return FLost; }
    QString ErrorString() const { return FError; }
    // The system's error number of the last failure and the call that failed ("ioctl(FIONREAD)").
    int ErrorCode() const { return FErrorCode; }
    QString FailedCall() const { return FFailedCall; }
    void ClearError();

    static QString PathForName(const QString &name);

private:
    void SetError(int err, const char *call = "");
    int FFd = -1;
    int FWakeFd = -1;
    bool FLost = false;
    bool FHaveOld = false;
    bool FHaveOldSerial = false;
    QString FError;
    int FErrorCode = 0;
    QString FFailedCall;
    struct Saved;
    std::unique_ptr<Saved> FOld;
};

// What to do about a port that could not be opened, by the system's error number (EACCES, EBUSY,
// ENOENT, ...), as a clause that follows the system's text; empty when there is no advice. The
// one table every front end tells the operator from.
QString PortOpenHint(int err);
