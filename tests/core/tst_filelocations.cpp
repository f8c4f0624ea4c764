// Where the program's files go: the rule as a table, the probe of a real folder tree and
// environment, and the folders made when missing.

#include "core/FileLocations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Sets an environment variable for one scope and puts back what was there, also when a
// check fails half-way.
class TEnvGuard
{
public:
    // Remembers the variable's value and whether it was set at all, then sets it to value or, with
    // set false, removes it. The destructor restores whichever state it found, so an unset
    // variable is not left set to an empty string.
    TEnvGuard(const char *name, const QByteArray &value, bool set = true)
        : FName(name), FOld(qgetenv(name)), FWasSet(qEnvironmentVariableIsSet(name))
    {
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~TEnvGuard()
    {
        if (FWasSet)
            qputenv(FName, FOld);
        else
            qunsetenv(FName);
    }

private:
    // Only the pointer is kept, so name must outlive the guard; the tests pass string literals.
    const char *FName;
    QByteArray FOld;
    bool FWasSet;
};

// Returns the permission bits of path, including setuid, setgid and sticky (mask 07777), or 0 when
// stat fails.
mode_t ModeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

class TstFileLocations : public QObject
{
    Q_OBJECT

private slots:
    // A writable executable folder outside an installed tree is portable: settings and logs go
    // beside the executable, whatever XDG says. Otherwise settings go under XDG_CONFIG_HOME, else
    // home/.config, and logs under XDG_DATA_HOME, else home/.local/share. Each goes in a folder
    // named after the executable, and every path ends in a slash.
    void decide_data()
    {
        QTest::addColumn<QString>("exeDir");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("configHome");
        QTest::addColumn<QString>("dataHome");
        QTest::addColumn<bool>("portable");
        QTest::addColumn<QString>("settingsDir");
        QTest::addColumn<QString>("logDir");

        const QString build = "/home/ann/src/tervalonique/build";
        QTest::newRow("build folder, XDG unset") << build << true << false << ""
                                                 << "" << true << build + "/" << build + "/";
        QTest::newRow("portable copy, XDG set: beside the executable all the same")
            << "/media/stick/tervalonique" << true << false << "/xdg/config"
            << "/xdg/data" << true << "/media/stick/tervalonique/"
            << "/media/stick/tervalonique/";
        QTest::newRow("installed, read-only, XDG unset: the defaults under home")
            << "/usr/bin" << false << true << ""
            << "" << false << "/home/ann/.config/tervalonique/"
            << "/home/ann/.local/share/tervalonique/";
        QTest::newRow("read-only folder, no installed tree, XDG set")
            << "/opt/sld/bin" << false << false << "/xdg/config"
            << "/xdg/data" << false << "/xdg/config/tervalonique/"
            << "/xdg/data/tervalonique/";
        QTest::newRow("only XDG_DATA_HOME set")
            << "/usr/bin" << false << true << ""
            << "/xdg/data" << false << "/home/ann/.config/tervalonique/"
            << "/xdg/data/tervalonique/";
        // A relative XDG value counts as unset, so the home defaults apply. In the next row,
        // doubled and trailing slashes are collapsed.
        QTest::newRow("relative XDG paths are ignored")
            << "/usr/bin" << false << true << "cfg"
            << "./data" << false << "/home/ann/.config/tervalonique/"
            << "/home/ann/.local/share/tervalonique/";
        QTest::newRow("XDG paths with trailing and doubled slashes")
            << "/usr/bin" << false << true << "/xdg//config/"
            << "/xdg/data///" << false << "/xdg/config/tervalonique/"
            << "/xdg/data/tervalonique/";
        // Writable but installed is not portable, because the installed tree decides.
        QTest::newRow("writable installed tree (root, or a prefix in home): XDG")
            << "/home/ann/.local/bin" << true << true << ""
            << "" << false << "/home/ann/.config/tervalonique/"
            << "/home/ann/.local/share/tervalonique/";
    }
    void decide()
    {
        QFETCH(QString, exeDir);
        QFETCH(bool, writable);
        QFETCH(bool, installed);
        QFETCH(QString, configHome);
        QFETCH(QString, dataHome);
        QFETCH(bool, portable);
        QFETCH(QString, settingsDir);
        QFETCH(QString, logDir);

        TFileLocationInputs in;
        in.ExeDir = exeDir;
        in.ExeName = "tervalonique";
        in.ExeDirWritable = writable;
        in.InstalledTree = installed;
        in.XdgConfigHome = configHome;
        in.XdgDataHome = dataHome;
        // Home is fixed so that the defaults can be spelled out in the table.
        in.Home = "/home/ann";
        const TFileLocations loc = TFileLocations::Decide(in);
        QCOMPARE(loc.Portable(), portable);
        QCOMPARE(loc.SettingsDir(), settingsDir);
        QCOMPARE(loc.LogDir(), logDir);
        // The error log sits in the log folder and is named after the executable with .err
        // appended.
        QCOMPARE(loc.ErrLogPath(), logDir + "tervalonique.err");
        // Describe gives one line when settings and logs share a folder, and two lines otherwise.
        if (portable)
            QCOMPARE(loc.Describe(), "Settings and logs: " + settingsDir);
        else
            QCOMPARE(loc.Describe(), "Settings: " + settingsDir + "\nLogs: " + logDir);
    }

    // The probe against real folders and the real environment.
    void probe_data()
    {
        // Each layout is built under a temporary folder. writable and installed are what Probe
        // must report for it.
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("installed");
        QTest::newRow("build folder") << "build" << true << false;
        QTest::newRow("installed tree") << "installed" << true << true;
        QTest::newRow("bin folder without the desktop entry") << "bare-bin" << true << false;
        QTest::newRow("read-only folder") << "read-only" << false << false;
        QTest::newRow("missing folder") << "missing" << false << false;
    }
    void probe()
    {
        QFETCH(QString, layout);
        QFETCH(bool, writable);
        QFETCH(bool, installed);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QString exeDir = tmp.filePath("prefix/bin");
        QVERIFY(QDir().mkpath(exeDir));
        // InstalledMarker is a path relative to the executable folder, and the file is created
        // empty just so it exists.
        if (layout == "installed") {
            const QString marker =
                QDir::cleanPath(exeDir + '/' + TFileLocations::InstalledMarker());
            // The marker must resolve inside the temporary folder, so the test never writes
            // outside it.
            QVERIFY(marker.startsWith(tmp.path()));
            QVERIFY(QDir().mkpath(QFileInfo(marker).path()));
            QFile f(marker);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (layout == "build") {
            // The temporary root itself stands for a build folder: it is writable and has no
            // marker anywhere.
            exeDir = tmp.path();
        } else if (layout == "read-only") {
            // Root may write anywhere; the rule for root is the installed tree.
            if (::geteuid() == 0)
                QSKIP("access(2) grants root every folder");
            // Owner read and execute only, so the folder exists but is not writable.
            QVERIFY(QFile::setPermissions(exeDir, QFile::ReadOwner | QFile::ExeOwner));
        } else if (layout == "missing") {
            // A folder that does not exist must be reported as neither writable nor installed.
            exeDir = tmp.filePath("nowhere");
        }
        const TFileLocationInputs in = TFileLocations::Probe(exeDir, "tervalonique");
        // Write permission is given back before any check, so QTemporaryDir can remove the tree
        // even when a QCOMPARE returns early. The result is not checked, because for the missing
        // folder there is nothing to change.
        QFile::setPermissions(exeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(in.ExeDir, exeDir);
        QCOMPARE(in.ExeName, QString("tervalonique"));
        QCOMPARE(in.ExeDirWritable, writable);
        QCOMPARE(in.InstalledTree, installed);
    }

    void probeReadsTheEnvironment_data()
    {
        QTest::addColumn<bool>("set");
        QTest::newRow("variables set") << true;
        QTest::newRow("variables unset") << false;
    }
    void probeReadsTheEnvironment()
    {
        QFETCH(bool, set);
        // Both XDG variables are set, or both unset, while HOME is always set. Each guard restores
        // its variable when the function ends.
        const TEnvGuard config("XDG_CONFIG_HOME", "/xdg/config", set);
        const TEnvGuard data("XDG_DATA_HOME", "/xdg/data", set);
        const TEnvGuard home("HOME", "/home/bob");
        const TFileLocationInputs in = TFileLocations::Probe("/usr/bin", "tervalonique");
        // An unset variable must come back as an empty string.
        QCOMPARE(in.XdgConfigHome, set ? QString("/xdg/config") : QString());
        QCOMPARE(in.XdgDataHome, set ? QString("/xdg/data") : QString());
        QCOMPARE(in.Home, QString("/home/bob"));
    }

    void homeFromThePasswordFileWhenHomeIsUnset()
    {
        // HOME is removed, not emptied, and the home that Probe still reports must be an absolute
        // path.
        const TEnvGuard home("HOME", "", false);
        const QString h = TFileLocations::Probe("/usr/bin", "tervalonique").Home;
        QVERIFY2(QDir::isAbsolutePath(h), qPrintable(h));
    }

    void makeFolders_data()
    {
        QTest::addColumn<QString>("present"); // what exists before, under the temporary folder
        QTest::newRow("nothing: the XDG bases are made too") << "";
        QTest::newRow("bases present, our folders missing") << "config data";
        QTest::newRow("everything present, contents kept")
            << "config/tervalonique data/tervalonique";
    }
    void makeFolders()
    {
        QFETCH(QString, present);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        for (const QString &d : present.split(' ', Qt::SkipEmptyParts))
            QVERIFY(QDir(tmp.path()).mkpath(d));
        const QString keep = tmp.filePath("config/tervalonique/tervalonique.ini");
        // When the program's own folders exist beforehand, a settings file is written into one.
        // This proves MakeFolders leaves existing contents alone.
        if (!present.isEmpty() && present.contains("tervalonique")) {
            QFile f(keep);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[COMPORT]\r\nNAME=ttyUSB0\r\n");
        }

        TFileLocationInputs in;
        in.ExeDir = "/usr/bin";
        // An installed tree is not portable, so the folders come from the two XDG paths under the
        // temporary folder.
        in.InstalledTree = true;
        in.XdgConfigHome = tmp.filePath("config");
        in.XdgDataHome = tmp.filePath("data");
        const TFileLocations loc = TFileLocations::Decide(in);
        QString error;
        QVERIFY2(loc.MakeFolders(&error), qPrintable(error));
        QVERIFY(error.isEmpty());
        QVERIFY(QFileInfo(loc.SettingsDir()).isDir());
        QVERIFY(QFileInfo(loc.LogDir()).isDir());
        // Modes are checked only in the row where MakeFolders made every folder itself, the XDG
        // bases included.
        if (present.isEmpty()) {
            // Made private, as the XDG base directory rules ask (the umask can only take away).
            QCOMPARE(ModeOf(loc.SettingsDir()) & 077, mode_t(0));
            QCOMPARE(ModeOf(tmp.filePath("config")) & 077, mode_t(0));
            QCOMPARE(ModeOf(loc.LogDir()) & 077, mode_t(0));
        }
        // The file exists only in the row that wrote it.
        if (QFile::exists(keep)) {
            QFile f(keep);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("[COMPORT]\r\nNAME=ttyUSB0\r\n"));
        }
    }

    void makeFoldersReportsAFileInTheWay()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QVERIFY(QDir(tmp.path()).mkpath("config"));
        // A regular file where the settings folder should be makes the folder impossible to
        // create.
        QFile blocker(tmp.filePath("config/tervalonique"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        TFileLocationInputs in;
        in.XdgConfigHome = tmp.filePath("config");
        in.XdgDataHome = tmp.filePath("data");
        QString error;
        QVERIFY(!TFileLocations::Decide(in).MakeFolders(&error));
        // The error names the blocked path and, after a colon, a reason. The blocker must still be
        // a regular file afterwards.
        QVERIFY2(error.startsWith("Unable to create " + tmp.filePath("config/tervalonique") + ": "),
                 qPrintable(error));
        QVERIFY(QFileInfo(blocker.fileName()).isFile());
    }

    void portableMakesNothing()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        TFileLocationInputs in;
        // A writable executable folder outside an installed tree is portable. MakeFolders must
        // succeed without creating anything, not even the XDG folders it was given.
        in.ExeDir = tmp.path();
        in.ExeDirWritable = true;
        in.XdgConfigHome = tmp.filePath("config");
        in.XdgDataHome = tmp.filePath("data");
        QVERIFY(TFileLocations::Decide(in).MakeFolders());
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }
};

QTEST_GUILESS_MAIN(TstFileLocations)
#include "tst_filelocations.moc"
