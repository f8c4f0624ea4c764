/*
 * Writes and reads an append-only audit log with one compact JSON object per line.
 * TAuditRecord::Here records who and where the process runs, Line turns a record into one line,
 * and Parse reads a line back. ChangeOf maps a command line sent to the instrument to an operation
 * and its arguments, or to nothing for lines that go unrecorded. TPendingChange keeps that change
 * from Sent until Ended and then records it as done or failed. TAuditLog::AppendLine writes each
 * line under an exclusive flock, rotating the file first when it is full, and Read gathers the
 * rotated files and the current one.
 */
#include "core/AuditLog.h"

#include "core/FileLocations.h"
#include "device/Commands.h"
#include "device/DeviceModel.h"
#include "device/Protocol.h"

#include <QFile>
#include <QJsonDocument>
#include <QSysInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{

// Gives "what: reason", with the reason taken from strerror for the errno value passed in.
QString SystemError(const QString &what, int err)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(err)));
}

// Returns false so that a caller can write "return Fail(error, ...)"; the text is dropped when
// error is null.
bool Fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// A descriptor that closes itself (and so drops its lock).
class TFd
{
public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
    int Get() const { return FFd; }
    int &Ref() { return FFd; }
    // Closes the descriptor it holds, if any, before taking the new one; Ref lets RotateIfFull
    // swap the descriptor in place.
    void Reset(int fd = -1)
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = fd;
    }

private:
    int FFd;
};

int OpenForAppend(const QByteArray &path)
{
    // Owner only: the log names users and hosts.
    return ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The flock is retried while interrupted by a signal; on any other failure errno is saved across
// close, so the caller reports flock's error and not close's.
int LockedAppend(const QByteArray &path)
{
    const int fd = OpenForAppend(path);
    if (fd < 0)
        return -1;
    int r;
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Writes the offset as sign, hours and minutes; for example an offset of -18000 s gives 300
// minutes and "-05:00", and 19800 s gives "+05:30".
QString IsoTime(const QDateTime &t)
{
    // With the offset written out, also for UTC ("+00:00", where Qt writes "Z").
    const int offset = t.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

TAuditRecord TAuditRecord::Here(const QString &frontEnd)
{
    TAuditRecord r;
    r.Time = QDateTime::currentDateTime();
    r.FrontEnd = frontEnd;
    // When the effective uid has no passwd entry, the number itself stands in as the user.
    if (const passwd *pw = getpwuid(geteuid()))
        r.User = QString::fromLocal8Bit(pw->pw_name);
    else
        r.User = QString::number(geteuid());
    r.Host = QSysInfo::machineHostName();
    r.Pid = getpid();
    return r;
}

QByteArray TAuditRecord::Line() const
{
    QJsonObject o;
    o[QStringLiteral("time")] = IsoTime(Time);
    o[QStringLiteral("front_end")] = FrontEnd;
    o[QStringLiteral("user")] = User;
    o[QStringLiteral("host")] = Host;
    o[QStringLiteral("pid")] = Pid;
    // Client fields are written only when set, and client_pid only when positive, so records of
    // local use stay short.
    if (!ClientHost.isEmpty())
        o[QStringLiteral("client_host")] = ClientHost;
    if (ClientPid > 0)
        o[QStringLiteral("client_pid")] = ClientPid;
    if (!ClientUser.isEmpty())
        o[QStringLiteral("client_user")] = ClientUser;
    if (!ClientProgram.isEmpty())
        o[QStringLiteral("client_program")] = ClientProgram;
    o[QStringLiteral("operation")] = Operation;
    o[QStringLiteral("arguments")] = Arguments;
    o[QStringLiteral("result")] = Result;
    if (!Reason.isEmpty())
        o[QStringLiteral("reason")] = Reason;
    if (!Detail.isEmpty())
        o[QStringLiteral("detail")] = Detail;
    // Compact JSON escapes every control character: the record stays one line.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<TAuditRecord> TAuditRecord::Parse(const QByteArray &line)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    TAuditRecord r;
    r.Time = QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
    r.Operation = o.value(QStringLiteral("operation")).toString();
    // A line that is not a JSON object, has no valid time or has an empty operation yields
    // nothing, and Read skips it.
    if (!r.Time.isValid() || r.Operation.isEmpty())
        return std::nullopt;
    r.FrontEnd = o.value(QStringLiteral("front_end")).toString();
    r.User = o.value(QStringLiteral("user")).toString();
    r.Host = o.value(QStringLiteral("host")).toString();
    // Keys that are absent read as 0 or as an empty string.
    r.Pid = o.value(QStringLiteral("pid")).toInteger();
    r.ClientHost = o.value(QStringLiteral("client_host")).toString();
    r.ClientPid = o.value(QStringLiteral("client_pid")).toInteger();
    r.ClientUser = o.value(QStringLiteral("client_user")).toString();
    r.ClientProgram = o.value(QStringLiteral("client_program")).toString();
    r.Arguments = o.value(QStringLiteral("arguments")).toObject();
    r.Result = o.value(QStringLiteral("result")).toString();
    r.Reason = o.value(QStringLiteral("reason")).toString();
    r.Detail = o.value(QStringLiteral("detail")).toString();
    return r;
}

std::optional<TAuditChange> ChangeOf(const QString &line, const TDeviceModel &model)
{
    // Gives -1 past the end of the line or for a character that is not a digit.
    const auto digitAt = [&line](int i) {
        return line.size() > i && line[i].isDigit() ? line[i].digitValue() : -1;
    };
    const QString masked = MaskedLine(line);
    if (line == Commands::ToLocal())
        return TAuditChange{QStringLiteral("local"), {}};
    if (line == Commands::ToUsbControl() || line == QStringLiteral("MC"))
        return TAuditChange{QStringLiteral("remote"), {}};
    if (Commands::IsServiceRequest(line))
        return TAuditChange{QStringLiteral("mode"),
                            {{QStringLiteral("mode"), QStringLiteral("service")},
                             {QStringLiteral("code"), MaskedCode(line.mid(2))}}};
    // "UC" with one digit above 0 toggles an SLD; the direction is taken from the model before the
    // reply, so it is the opposite of the present state, and channel 0 stands for every SLD.
    if (line.startsWith(QStringLiteral("UC")) && line.size() == 3 && digitAt(2) > 0) {
        const int n = digitAt(2);
        const bool all = n == Commands::AllSlds;
        // A single channel above 4 that is not every SLD always counts as "sld_off".
        const bool on = all ? !model.AnySldOn() : n <= 4 && !model.Channels[n].State.SLD_ON;
        return TAuditChange{on ? QStringLiteral("sld_on") : QStringLiteral("sld_off"),
                            {{QStringLiteral("channel"), all ? 0 : n}}};
    }
    if (line == Commands::StoreSwitches())
        return TAuditChange{QStringLiteral("switch_store"), {}};
    // "on" is likewise the inverse of the switch's present bit in the model.
    if (line.startsWith(QStringLiteral("US")) && line.size() == 3 && digitAt(2) > 0) {
        const int n = digitAt(2);
        return TAuditChange{QStringLiteral("switch"),
                            {{QStringLiteral("number"), n},
                             {QStringLiteral("name"), QString::fromLatin1(SwitchName(n))},
                             {QStringLiteral("on"), !SwitchIsOn(model.SwitchesState, n)}}};
    }
    // The level line is kept only in its masked form.
    if (line.startsWith(QStringLiteral("UJ")))
        return TAuditChange{QStringLiteral("power_level"), {{QStringLiteral("line"), masked}}};
    if (line == Commands::StoreLevels())
        return TAuditChange{QStringLiteral("power_store"), {}};
    if (line.startsWith(QStringLiteral("SN")))
        return TAuditChange{QStringLiteral("serial_number"),
                            {{QStringLiteral("serial"), line.mid(2)}}};
    // The service window's writes; its reads end with "?" or are a bare command letter pair.
    const bool serviceRead = line.endsWith(u'?') || line == Commands::Attenuation();
    // Any other "S..." or "UA..." line counts as a service write, unless it is a read.
    if (!serviceRead && (line.startsWith(u'S') || line.startsWith(QStringLiteral("UA"))))
        return TAuditChange{QStringLiteral("service_write"), {{QStringLiteral("line"), masked}}};
    // Every other line, queries included, leaves no change pending and no record.
    return std::nullopt;
}

void TPendingChange::Sent(const QString &line, const TDeviceModel &model)
{
    // Without a log path nothing is kept, and ChangeOf is not even called.
    FChange = FPath.isEmpty() ? std::nullopt : ChangeOf(line, model);
}

void TPendingChange::Ended(bool done, const QString &detail)
{
    // std::exchange clears the pending change, so a second Ended, or an Ended without a Sent,
    // records nothing.
    if (const std::optional<TAuditChange> change = std::exchange(FChange, std::nullopt))
        Record(*change, done, detail);
}

void TPendingChange::Record(const TAuditChange &change, bool done, const QString &detail) const
{
    if (!FPath.isEmpty())
        TAuditLog(FPath).Record(QStringLiteral("window"), change, done, detail);
}

// The code itself is never written; every code shows as the same four stars.
QString MaskedCode(const QString &)
{
    return QStringLiteral("****");
}

QString MaskedLine(const QString &line)
{
    return Protocol::MaskSecret(line);
}

// keep is raised to at least 1, so rotation always has a first rotated file.
TAuditLog::TAuditLog(QString path, qint64 rotateBytes, int keep)
    : FPath(std::move(path)), FRotateBytes(rotateBytes), FKeep(std::max(1, keep))
{
}

QString TAuditLog::DefaultPath()
{
    return FileLocations().LogDir() + QStringLiteral("audit.jsonl");
}

void TAuditLog::Record(const QString &frontEnd, const TAuditChange &change, bool done,
                       const QString &detail) const
{
    TAuditRecord r = TAuditRecord::Here(frontEnd);
    r.Operation = change.Operation;
    r.Arguments = change.Arguments;
    r.Result = done ? QStringLiteral("done") : QStringLiteral("failed");
    // Detail is kept only for a failed change.
    if (!done)
        r.Detail = detail;
    Append(r);
}

bool TAuditLog::Append(const TAuditRecord &record, QString *error) const
{
    return AppendLine(record.Line(), error);
}

bool TAuditLog::AppendLine(const QByteArray &line, QString *error) const
{
    const QByteArray path = QFile::encodeName(FPath);
    // Another process may rotate the file between our open and our lock: the lock is then on
    // the old file, and the name is opened again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        TFd fd(LockedAppend(path));
        if (fd.Get() < 0)
            return Fail(error, SystemError(QStringLiteral("cannot open %1").arg(FPath), errno));
        struct stat held {
        }, named{};
        // The locked descriptor must still be the file the name points to (same inode and device);
        // otherwise TFd closes it at the end of this pass and the name is opened again.
        if (fstat(fd.Get(), &held) != 0 || stat(path.constData(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev)
            continue;
        // Rotation can replace the descriptor in fd with one for a new file, already locked.
        if (!RotateIfFull(fd.Ref(), line.size(), error))
            return false;
        struct stat before {
        };
        // The size before the write is what a short write is cut back to.
        fstat(fd.Get(), &before);
        ssize_t n;
        while ((n = ::write(fd.Get(), line.constData(), size_t(line.size()))) < 0 &&
               errno == EINTR) {
        }
        if (n == line.size())
            return true;
        // A write that returns fewer bytes than asked, without an errno, is reported as ENOSPC.
        const int err = n < 0 ? errno : ENOSPC;
        // A short write (a full disk) is taken back: no partial line stays.
        if (n > 0) {
            // The truncation's own result is ignored; the write error is what gets reported.
            [[maybe_unused]] const int undone = ftruncate(fd.Get(), before.st_size);
        }
        return Fail(error, SystemError(QStringLiteral("cannot write %1").arg(FPath), err));
    }
    return Fail(error, QStringLiteral("cannot write %1: it keeps being rotated").arg(FPath));
}

bool TAuditLog::RotateIfFull(int &fd, qint64 adding, QString *error) const
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        return Fail(error, SystemError(QStringLiteral("cannot read %1").arg(FPath), errno));
    // An empty file is never rotated, even when the line alone is larger than the limit; with a
    // limit of 1000, a size of 990 and 20 bytes to add, 1010 > 1000 and the file rotates.
    if (st.st_size == 0 || st.st_size + adding <= FRotateBytes)
        return true;
    // Shifts from the highest number down, so Rotated(FKeep) is overwritten and at most FKeep
    // rotated files stay; failures of these renames are not checked.
    for (int n = FKeep - 1; n >= 1; --n)
        ::rename(QFile::encodeName(Rotated(n)).constData(),
                 QFile::encodeName(Rotated(n + 1)).constData());
    if (::rename(QFile::encodeName(FPath).constData(), QFile::encodeName(Rotated(1)).constData()) !=
        0)
        return Fail(error, SystemError(QStringLiteral("cannot rotate %1").arg(FPath), errno));
    // The new file is locked before the old descriptor is closed; if opening fails, the old
    // descriptor stays with the caller, whose TFd closes it.
    const int fresh = LockedAppend(QFile::encodeName(FPath));
    if (fresh < 0)
        return Fail(error, SystemError(QStringLiteral("cannot open %1").arg(FPath), errno));
    // The old file's lock goes with its descriptor, once the new one is held.
    ::close(fd);
    fd = fresh;
    return true;
}

QList<TAuditRecord> TAuditLog::Read(const QDateTime &since) const
{
    QList<TAuditRecord> records;
    QStringList files;
    // Read from the oldest, Rotated(FKeep), down to Rotated(1) and then the current file, so
    // records come out in the order they were written; files that cannot be opened are skipped.
    for (int n = FKeep; n >= 1; --n)
        files << Rotated(n);
    files << FPath;
    for (const QString &name : std::as_const(files)) {
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        while (!f.atEnd()) {
            const std::optional<TAuditRecord> r = TAuditRecord::Parse(f.readLine());
            // An invalid since keeps every record.
            if (r && (!since.isValid() || r->Time >= since))
                records << *r;
        }
    }
    return records;
}
