"""Where a held port's session is served: the socket's name from the port, as every holder
makes it."""

import os
import stat


def socket_name(port):
    """"ttyUSB0" for "ttyUSB0" or /dev/ttyUSB0, "pts-3" for /dev/pts/3, "tmp-x-tty" for
    /tmp/x/tty: the port's resolved path (links followed) without "/dev/", every "/" a "-".
    A link and its port therefore share one name."""
    path = os.fspath(port)
    if "/" not in path:
        path = "/dev/" + path
    try:
        # As the holders resolve it: a path that does not exist stays as it was given.
        path = os.path.realpath(path, strict=True)
    except OSError:
        pass
    if path.startswith("/dev/"):
        path = path[len("/dev/"):]
    return path.lstrip("/").replace("/", "-")


def socket_folder():
    """$XDG_RUNTIME_DIR/tervalonique, or /run/user/<uid>/tervalonique without it."""
    base = os.environ.get("XDG_RUNTIME_DIR") or "/run/user/%d" % os.getuid()
    return os.path.join(base, "tervalonique")


def socket_path(port):
    """The socket a holder of port serves on."""
    return os.path.join(socket_folder(), socket_name(port) + ".sock")


def folder_problem():
    """Why the socket folder must not be trusted (someone else's, or a link), or None. A
    missing folder is no problem: nobody serves yet."""
    folder = socket_folder()
    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        return None
    except OSError as e:
        return "cannot read %s: %s" % (folder, e.strerror)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        return "%s is not a folder of this user's own" % folder
    return None
