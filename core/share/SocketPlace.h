#pragma once
// Where a held port's session is served and who may use it: the socket's path from the port, its
// private folder, and the credentials of a peer.

#include <QString>
#include <optional>
#include <sys/types.h>

namespace SocketPlace
{

// "ttyUSB0" for /dev/ttyUSB0, "pts-3" for /dev/pts/3: the port's resolved path (links followed)
// without "/dev/", every '/' a '-'. A link and its port share one name.
QString SocketName(const QString &port);
// $XDG_RUNTIME_DIR/tervalonique, or /run/user/<uid>/tervalonique without it.
QString Folder();
// Folder() + "/" + SocketName(port) + ".sock".
QString SocketPath(const QString &port);

// Makes the folder (0700, or 0710 of group when one is given) and checks it is the user's own
// and no link; an error text when it cannot be used.
QString PrepareFolder(std::optional<gid_t> group = std::nullopt);
// The group of that name; nothing when there is none.
std::optional<gid_t> GroupNamed(const QString &name);

// Who is on the other end of a connected Unix socket, as the kernel tells.
struct TPeer {
    uid_t Uid = uid_t(-1);
    gid_t Gid = gid_t(-1);
    pid_t Pid = 0;
    QString User;    // the user's name, or the number
    QString Program; // the process's name (/proc/<pid>/comm), empty when unknown
};
std::optional<TPeer> PeerOf(int fd);
// The same user as this process, root, or a member of group.
bool Allowed(const TPeer &peer, std::optional<gid_t> group);

} // namespace SocketPlace
