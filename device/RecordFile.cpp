#include "device/RecordFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

TFileIo Io;

ssize_t WriteSome(int fd, const void *data, size_t size)
{
    return Io.Write ? Io.Write(fd, data, size) : ::write(fd, data, size);
}

int Sync(int fd)
{
    return Io.Sync ? Io.Sync(fd) : ::fsync(fd);
}

const QString NotRegular = QString::fromLatin1(NotRegularFileText);

// Where a replacement goes: the name itself, or the regular file a link there names.
struct TTarget {
    QByteArray Path;
    bool Exists = false;
    mode_t Mode = 0;
    QString Error;
};

TTarget ResolveTarget(const QByteArray &native)
{
    TTarget t;
    t.Path = native;
    struct stat st {
    };
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            t.Error = SystemErrorText(errno);
        return t;
    }
    if (S_ISLNK(st.st_mode)) {
        if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
            t.Error = NotRegular;
            return t;
        }
        char *real = ::realpath(native.constData(), nullptr);
        if (!real) {
            t.Error = SystemErrorText(errno);
            return t;
        }
        t.Path = real;
        std::free(real);
    } else if (!S_ISREG(st.st_mode)) {
        t.Error = NotRegular;
        return t;
    }
    t.Exists = true;
    t.Mode = st.st_mode & 07777;
    return t;
}

} // namespace

QString SystemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void SetFileIo(TFileIo io)
{
    Io = std::move(io);
}

int WriteAll(int fd, const QByteArray &data)
{
    for (qsizetype done = 0; done < data.size();) {
        const ssize_t n = WriteSome(fd, data.constData() + done, size_t(data.size() - done));
        if (n > 0)
            done += n;
        else if (n == 0)
            return ENOSPC;
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

QString ReplaceFile(const QString &path, const QByteArray &content)
{
    const TTarget t = ResolveTarget(QFile::encodeName(path));
    if (!t.Error.isEmpty())
        return t.Error;
    const mode_t mode = t.Exists ? t.Mode : 0666;
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = t.Path + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return SystemErrorText(errno);
    }
    if (fd < 0)
        return SystemErrorText(EEXIST);
    // The umask may have taken bits away from an existing file's permissions.
    if (t.Exists)
        (void)::fchmod(fd, mode);
    int error = WriteAll(fd, content);
    if (!error && Sync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temp.constData(), t.Path.constData()) != 0)
        error = errno;
    if (error) {
        ::unlink(temp.constData());
        return SystemErrorText(error);
    }
    // The rename itself reaches the disk with the folder; the content is safe already.
    const int dir =
        ::open(QFile::encodeName(QFileInfo(QFile::decodeName(t.Path)).absolutePath()).constData(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)Sync(dir);
        ::close(dir);
    }
    return {};
}

bool TRecordFile::Fail(const QString &reason)
{
    FError = reason;
    return false;
}

// Non-blocking, so a FIFO (even one without a reader) or a device never holds the program in
// open(2); the type is checked again on the descriptor in case the name changed in between.
int TRecordFile::OpenChecked(qint64 *size)
{
    const QByteArray native = QFile::encodeName(FPath);
    struct stat st {
    };
    if (::stat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        Fail(NotRegular);
        return -1;
    }
    const int fd = ::open(native.constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A FIFO without a reader, put there after the check.
        Fail(errno == ENXIO ? NotRegular : SystemErrorText(errno));
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail(NotRegular);
        ::close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}

bool TRecordFile::Check(qint64 *size)
{
    qint64 length = 0;
    const int fd = OpenChecked(&length);
    if (fd < 0)
        return false;
    ::close(fd);
    FError.clear();
    if (size)
        *size = length;
    return true;
}

bool TRecordFile::Rotate()
{
    // The oldest kept file is overwritten by the one before it.
    for (int k = FKept; k >= 1; --k) {
        const QByteArray from =
            QFile::encodeName(k == 1 ? FPath : FPath + u'.' + QString::number(k - 1));
        const QByteArray to = QFile::encodeName(FPath + u'.' + QString::number(k));
        if (::rename(from.constData(), to.constData()) != 0 && errno != ENOENT)
            return Fail(SystemErrorText(errno));
    }
    if (FKept < 1 && ::unlink(QFile::encodeName(FPath).constData()) != 0 && errno != ENOENT)
        return Fail(SystemErrorText(errno));
    return true;
}

bool TRecordFile::Append(const QByteArray &record)
{
    qint64 before = 0;
    int fd = OpenChecked(&before);
    if (fd < 0)
        return false;
    if (FMaxBytes > 0 && before > 0 && before + record.size() > FMaxBytes) {
        ::close(fd);
        if (!Rotate())
            return false;
        fd = OpenChecked(&before);
        if (fd < 0)
            return false;
    }
    int error = WriteAll(fd, record);
    if (error) {
        // Cut the piece that made it back off: the file ends with its last whole record.
        while (::ftruncate(fd, before) != 0 && errno == EINTR) {
        }
    }
    if (::close(fd) != 0 && !error)
        error = errno;
    if (error)
        return Fail(SystemErrorText(error));
    FError.clear();
    return true;
}
