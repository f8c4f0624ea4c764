/*
 * Decides where settings and logs live and creates those folders. Probe gathers the facts from the
 * system: write access to the executable's folder, the installed-tree marker, the XDG variables
 * and the home folder. Decide turns those facts into folders without touching the system, and
 * FileLocations keeps the decision for the whole run. Every folder it yields ends with '/'.
 */
#include "core/FileLocations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString SubFolder = QStringLiteral("tervalonique/");

// An XDG variable counts only when it holds an absolute path; otherwise its default applies.
QString XdgFolder(const QString &value, const QString &home, const QString &fallback)
{
    // A relative or empty value falls back: XDG_DATA_HOME="data" with home "/home/u" gives
    // "/home/u/.local/share/".
    if (QDir::isAbsolutePath(value))
        return QDir::cleanPath(value) + u'/';
    return QDir::cleanPath(home + u'/' + fallback) + u'/';
}

QString HomeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    // HOME is used only when it is absolute; otherwise the password database's entry for the real
    // user is used, and "/" is the last resort.
    if (QDir::isAbsolutePath(home))
        return home;
    if (const passwd *pw = ::getpwuid(::getuid()))
        return QString::fromLocal8Bit(pw->pw_dir);
    return QDir::rootPath();
}

// Makes each missing folder of path, the parents first.
bool MakePath(const QString &path, QString *error)
{
    QString sofar;
    // Components are rebuilt from the root, so "/a//b/" is visited as "/a" and then "/a/b";
    // folders that already exist keep their modes.
    for (const QString &part : QDir::cleanPath(path).split(u'/', Qt::SkipEmptyParts)) {
        sofar += u'/' + part;
        const QByteArray p = QFile::encodeName(sofar);
        struct stat st;
        if (::stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        // A component that exists but is no folder passes stat, fails mkdir and ends the walk with
        // that error.
        if (::mkdir(p.constData(), 0700) == 0)
            continue;
        const int err = errno;
        if (error)
            *error = QStringLiteral("Unable to create %1: %2")
                         .arg(sofar, QString::fromLocal8Bit(std::strerror(err)));
        return false;
    }
    return true;
}

} // namespace

TFileLocations TFileLocations::Decide(const TFileLocationInputs &in)
{
    TFileLocations r;
    r.FExeName = in.ExeName;
    // An installed tree wins even over a writable folder, as for root or for a prefix under the
    // home folder.
    r.FPortable = in.ExeDirWritable && !in.InstalledTree;
    if (r.FPortable) {
        r.FSettingsDir = QDir::cleanPath(in.ExeDir) + u'/';
        r.FLogDir = r.FSettingsDir;
    } else {
        r.FSettingsDir =
            XdgFolder(in.XdgConfigHome, in.Home, QStringLiteral(".config")) + SubFolder;
        r.FLogDir = XdgFolder(in.XdgDataHome, in.Home, QStringLiteral(".local/share")) + SubFolder;
    }
    return r;
}

TFileLocationInputs TFileLocations::Probe(const QString &exeDir, const QString &exeName)
{
    TFileLocationInputs in;
    in.ExeDir = exeDir;
    in.ExeName = exeName;
    // access(2) checks the rights of the real user.
    in.ExeDirWritable = ::access(QFile::encodeName(exeDir).constData(), W_OK) == 0;
    in.InstalledTree = QFileInfo::exists(exeDir + u'/' + InstalledMarker());
    in.XdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    in.XdgDataHome = qEnvironmentVariable("XDG_DATA_HOME");
    in.Home = HomeFolder();
    return in;
}

QString TFileLocations::InstalledMarker()
{
    return QStringLiteral(TERVALONIQUE_DESKTOP_FROM_BIN);
}

QString TFileLocations::Describe() const
{
    if (FSettingsDir == FLogDir)
        return QStringLiteral("Settings and logs: %1").arg(FSettingsDir);
    return QStringLiteral("Settings: %1\nLogs: %2").arg(FSettingsDir, FLogDir);
}

bool TFileLocations::MakeFolders(QString *error) const
{
    return MakePath(FSettingsDir, error) && MakePath(FLogDir, error);
}

const TFileLocations &FileLocations()
{
    // Initialised once, on the first call; an application object created after that call does not
    // change the result.
    static const TFileLocations locations = [] {
        // Without an application object (the Tango server), the executable the system names.
        const QFileInfo exe(QCoreApplication::instance()
                                ? QCoreApplication::applicationFilePath()
                                : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
        return TFileLocations::Decide(
            TFileLocations::Probe(exe.absolutePath(), exe.completeBaseName()));
    }();
    return locations;
}
