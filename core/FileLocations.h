#pragma once
// Where the program keeps the files it writes: the settings file, the error log, the data log
// and the log the report dialog reads.
//
// The rule: while the folder beside the executable is the user's to write (the build folder, a
// portable copy), everything stays beside the executable. An installed program keeps its
// settings in $XDG_CONFIG_HOME/tervalonique/ (default ~/.config/tervalonique/) and its logs in
// $XDG_DATA_HOME/tervalonique/ (default ~/.local/share/tervalonique/).
//
// "The user's to write" means: the user may write to the folder (access(2), W_OK), and the
// folder is not the bin/ folder of an installed tree (one whose share/applications holds the
// program's desktop entry, as `cmake --install` and the package put it). The second part matters
// for root, who may write anywhere, and for an installation into a prefix of one's own such as
// ~/.local.

#include <QString>

// What the rule looks at; Probe() reads it from the system, tests write it by hand.
struct TFileLocationInputs {
    QString ExeDir;              // the folder of the executable, without a trailing '/'
    QString ExeName;             // the executable's name without suffix, e.g. "tervalonique"
    bool ExeDirWritable = false; // the user may write to ExeDir
    bool InstalledTree = false;  // ExeDir is the bin/ folder of an installed tree
    QString XdgConfigHome;       // the variables as set; empty or relative means unset
    QString XdgDataHome;
    QString Home;
};

class TFileLocations
{
public:
    static TFileLocations Decide(const TFileLocationInputs &in);
    // The inputs of the running system for an executable in exeDir named exeName.
    static TFileLocationInputs Probe(const QString &exeDir, const QString &exeName);
    // Where an installed tree keeps the desktop entry, relative to its bin/ folder.
    static QString InstalledMarker();

    // True while the files stay beside the executable.
    bool Portable() const { return FPortable; }
    // Folders end with '/'.
    QString SettingsDir() const { return FSettingsDir; }
    QString LogDir() const { return FLogDir; }
    // The driver's error log: LogDir() + the executable's name + ".err".
    QString ErrLogPath() const { return FLogDir + FExeName + QStringLiteral(".err"); }
    // One or two lines naming the folders, for --help and the About box.
    QString Describe() const;
    // Makes the missing folders (mode 0700, as the XDG base directory rules ask). False with
    // the system's reason in *error when one cannot be made.
    bool MakeFolders(QString *error = nullptr) const;

private:
    bool FPortable = true;
    QString FSettingsDir;
    QString FLogDir;
    QString FExeName;
};

// The running program's locations, decided at the first call from the executable's folder and
// the environment, and kept for the whole run.
const TFileLocations &FileLocations();
