/*
 * Works out where a held port's Unix socket lives and who may connect to it. SocketPath joins
 * Folder and SocketName, and PrepareFolder creates or checks that same folder, setting its mode
 * from an optional group that GroupNamed can look up. PeerOf reads the kernel's credentials for a
 * connected socket, and Allowed judges them: the owner or root pass, and anyone else passes only
 * through the group's primary or supplementary membership.
 */
#include "core/share/SocketPlace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SocketPlace
{

QString SocketName(const QString &port)
{
    // A bare name such as "ttyUSB0" is taken as under /dev/, while anything with a slash is used
    // as given.
    QString path = port.contains(u'/') ? port : QStringLiteral("/dev/") + port;
    const QString resolved = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so such a port keeps the path as
    // written.
    if (!resolved.isEmpty())
        path = resolved;
    if (path.startsWith(QStringLiteral("/dev/")))
        path = path.mid(5);
    while (path.startsWith(u'/'))
        path = path.mid(1);
    // For example, "/dev/pts/3" becomes "pts/3" and then "pts-3", and "/tmp/a/b" becomes
    // "tmp-a-b".
    path.replace(u'/', u'-');
    return path;
}

QString Folder()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty())
        base = QStringLiteral("/run/user/%1").arg(getuid());
    return base + QStringLiteral("/tervalonique");
}

QString SocketPath(const QString &port)
{
    return Folder() + u'/' + SocketName(port) + QStringLiteral(".sock");
}

QString PrepareFolder(std::optional<gid_t> group)
{
    const QByteArray dir = QFile::encodeName(Folder());
    // EEXIST is accepted so that a folder already there goes on to the ownership check below.
    if (mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("cannot make %1: %2")
            .arg(Folder(), QString::fromLocal8Bit(strerror(errno)));
    struct stat st {
    };
    // lstat reports a symbolic link as itself, so a link fails S_ISDIR rather than being followed.
    if (lstat(dir.constData(), &st) != 0)
        return QStringLiteral("cannot read %1: %2")
            .arg(Folder(), QString::fromLocal8Bit(strerror(errno)));
    // Someone else's folder, or a link to one, would let them swap the socket under us.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return QStringLiteral("%1 is not a folder of this user's own").arg(Folder());
    if (group) {
        // uid_t(-1) leaves the owner as it is, and 0710 lets group members reach a known name
        // inside without listing the folder.
        if (chown(dir.constData(), uid_t(-1), *group) != 0 || chmod(dir.constData(), 0710) != 0)
            return QStringLiteral("cannot give %1 to the sharing group: %2")
                .arg(Folder(), QString::fromLocal8Bit(strerror(errno)));
    } else if ((st.st_mode & 07777) != 0700 && chmod(dir.constData(), 0700) != 0) {
        return QStringLiteral("cannot make %1 private: %2")
            .arg(Folder(), QString::fromLocal8Bit(strerror(errno)));
    }
    return {};
}

std::optional<gid_t> GroupNamed(const QString &name)
{
    if (name.isEmpty())
        return std::nullopt;
    // The buffer has a fixed size: if getgrnam_r fails, for instance on an entry too large for it,
    // the group counts as absent.
    std::vector<char> buf(16384);
    group g{};
    group *found = nullptr;
    if (getgrnam_r(name.toLocal8Bit().constData(), &g, buf.data(), buf.size(), &found) != 0 ||
        !found)
        return std::nullopt;
    return found->gr_gid;
}

namespace
{

QString UserName(uid_t uid)
{
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    // Without a passwd entry, the uid's number stands in as the name.
    return QString::number(uid);
}

bool InGroup(uid_t uid, gid_t primary, gid_t group)
{
    if (primary == group)
        return true;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    int n = 64;
    std::vector<gid_t> groups(n);
    // When 64 is too few, getgrouplist returns -1 and sets n to the count it needs, so it is
    // retried once at that size.
    if (getgrouplist(found->pw_name, primary, groups.data(), &n) < 0) {
        groups.resize(n);
        if (getgrouplist(found->pw_name, primary, groups.data(), &n) < 0)
            return false;
    }
    // Shrinks the list to the n entries actually filled.
    groups.resize(n);
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

} // namespace

std::optional<TPeer> PeerOf(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::nullopt;
    TPeer p;
    p.Uid = cred.uid;
    p.Gid = cred.gid;
    p.Pid = cred.pid;
    p.User = UserName(cred.uid);
    // If the process has already gone, Program stays empty.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(cred.pid));
    if (comm.open(QIODevice::ReadOnly))
        p.Program = QString::fromLocal8Bit(comm.readAll()).trimmed();
    return p;
}

bool Allowed(const TPeer &peer, std::optional<gid_t> group)
{
    // Root and this process's own user are always admitted, and any other user needs a given group
    // that they belong to.
    if (peer.Uid == getuid() || peer.Uid == 0)
        return true;
    return group && InGroup(peer.Uid, peer.Gid, *group);
}

} // namespace SocketPlace
