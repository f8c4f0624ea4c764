// The settings file layer and the window placement helpers, against real files.

#include "tests/support/SeamDouble.h"
#include "ui/common/WindowPlacement.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QIODevice::WriteOnly truncates, so the file holds exactly data afterwards, and QVERIFY fails the
// running test row if the file cannot be opened.
void WriteAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// A small window with the parts the helpers look at: two edits and a spin box, whose inner
// QLineEdit is not one of the form's edits.
struct TProbeForm {
    // Declared first because the member initialisers below pass &Form as the parent, so Form must
    // already be constructed. The children are owned by Form and deleted with it.
    QWidget Form;
    QLineEdit *Edit1 = new QLineEdit(&Form);
    QLineEdit *Edit2 = new QLineEdit(&Form);
    QSpinBox *Spin = new QSpinBox(&Form);
    // The object names become the section name and the key prefixes: Edit1 is stored as Edit1_Text
    // under [ProbeForm]. The spin box's name contains "Edit1", yet writeFormSettings expects no
    // key for it or for its inner line edit.
    TProbeForm()
    {
        Form.setObjectName("ProbeForm");
        Edit1->setObjectName("Edit1");
        Edit2->setObjectName("Edit2");
        Spin->setObjectName("SpinEdit1");
        Edit2->move(0, 30);
        Spin->move(0, 60);
        Form.resize(200, 100);
    }
};

} // namespace

// Each private slot is one Qt Test case, and each *_data slot supplies the rows for the slot of
// the same name without the suffix.
class TstFormSettings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void read_data();
    void read();
    void readInteger_data();
    void readInteger();
    void write_data();
    void write();
    void roundTrip_data();
    void roundTrip();
    void unwritable_data();
    void unwritable();
    void fileModeFollowsUmask_data();
    void fileModeFollowsUmask();

    void paths();
    void readFormSettings_data();
    void readFormSettings();
    void writeFormSettings_data();
    void writeFormSettings();
    void writeFailureShownOnce_data();
    void writeFailureShownOnce();
    void messageIcons_data();
    void messageIcons();

private:
    // One folder for the whole test object; it is deleted with its contents when the object is
    // destroyed.
    QTemporaryDir FDir;
    QString FIni;
    // Holds the messages recorded by the helpers; tests compare FSeam.Messages with the expected
    // list.
    TSeamDouble FSeam;
};

// Clears leftovers of the previous row. QFile::remove only deletes files, so a folder left at the
// settings path is handled in cleanup.
void TstFormSettings::init()
{
    FIni = FDir.filePath("test.ini");
    QFile::remove(FIni);
    QFile::remove(SettingsFilePath());
    FSeam.Reset();
}

// Some rows put a file at the settings path and others put a folder there (writeFailureShownOnce),
// so both kinds of removal run.
void TstFormSettings::cleanup()
{
    SetDialogSeam(nullptr);
    QFile::remove(SettingsFilePath());
    QDir(SettingsFilePath()).removeRecursively();
}

void TstFormSettings::read_data()
{
    // The "exists" column tells whether a file is written at all, so a missing file can be told
    // apart from an empty one.
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // "<def>" is the default coming back

    QTest::newRow("missing file") << false << QByteArray() << "COMPORT"
                                  << "NAME"
                                  << "<def>";
    QTest::newRow("empty file") << true << QByteArray() << "COMPORT"
                                << "NAME"
                                << "<def>";
    // Section and key names match regardless of letter case: [comport] and name are found as
    // COMPORT and Name.
    QTest::newRow("letter case") << true << QByteArray("[comport]\r\nname=COM3\r\n") << "COMPORT"
                                 << "Name"
                                 << "COM3";
    QTest::newRow("blanks trimmed")
        << true << QByteArray("  [ S ]  \r\n  Key  =  v a l \t\r\n") << "s"
        << "KEY"
        << "v a l";
    QTest::newRow("commas, semicolons, backslashes")
        << true << QByteArray("[S]\r\nk=a,b;c\\d\\\\e\r\n") << "S"
        << "k"
        << "a,b;c\\d\\\\e";
    QTest::newRow("double quotes stripped") << true << QByteArray("[S]\r\nk=\"  x  \"\r\n") << "S"
                                            << "k"
                                            << "  x  ";
    QTest::newRow("single quotes stripped") << true << QByteArray("[S]\r\nk='x'\r\n") << "S"
                                            << "k"
                                            << "x";
    // Only one outer pair of quotes is removed: ""x"" reads back as "x".
    QTest::newRow("one pair only") << true << QByteArray("[S]\r\nk=\"\"x\"\"\r\n") << "S"
                                   << "k"
                                   << "\"x\"";
    QTest::newRow("unmatched quote kept") << true << QByteArray("[S]\r\nk=\"x'\r\n") << "S"
                                          << "k"
                                          << "\"x'";
    QTest::newRow("system encoding")
        << true << QByteArray("[S]\r\nk=\xc3\xa9t\xc3\xa9 \xc2\xb5\r\n") << "S"
        << "k" << QString::fromUtf8("\xc3\xa9t\xc3\xa9 \xc2\xb5");
    // Bytes that are not valid in the system encoding come back as U+DC00 plus the byte, so byte
    // 0xE9 reads as U+DCE9.
    QTest::newRow("bytes that do not decode")
        << true << QByteArray("[S]\r\nk=\xe9t\xe9\r\n") << "S"
        << "k" << (QChar(0xDCE9) + QString("t") + QChar(0xDCE9));
    QTest::newRow("non-ASCII names")
        << true << QByteArray("[Ma\xc3\x9f]\r\n\xc3\x84rger=1\r\n")
        << QString::fromUtf8("MA\xc3\x9f") << QString::fromUtf8("\xc3\xa4rger") << "1";
    QTest::newRow("byte order mark before the first section")
        << true << QByteArray("\xef\xbb\xbf[COMPORT]\r\nNAME=COM3\r\n") << "COMPORT"
        << "NAME"
        << "COM3";
    QTest::newRow("value with equals") << true << QByteArray("[S]\r\nk=a=b\r\n") << "S"
                                       << "k"
                                       << "a=b";
    QTest::newRow("empty value is a value") << true << QByteArray("[S]\r\nk=\r\n") << "S"
                                            << "k"
                                            << "";
    QTest::newRow("comment is no key") << true << QByteArray("[S]\r\n;k=1\r\n") << "S"
                                       << "k"
                                       << "<def>";
    QTest::newRow("key of another section")
        << true << QByteArray("[A]\r\nk=1\r\n[S]\r\nj=2\r\n") << "S"
        << "k"
        << "<def>";
    // The first match wins, even when later lines repeat the key in another letter case or repeat
    // the section.
    QTest::newRow("first of duplicates")
        << true << QByteArray("[S]\r\nk=1\r\nK=2\r\n[s]\r\nk=3\r\n") << "S"
        << "k"
        << "1";
    QTest::newRow("LF only, no final newline") << true << QByteArray("[A]\nx=1\n[S]\nk=v") << "S"
                                               << "k"
                                               << "v";
}

// "<def>" works as a marker: the value is expected to exist exactly when the row expects something
// else. The empty-value row therefore counts as present.
void TstFormSettings::read()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    if (exists)
        WriteAll(FIni, content);
    const TIniFile ini(FIni);
    const bool present = expected != "<def>";
    QCOMPARE(ini.ReadString(section, key, "<def>"), expected);
    QCOMPARE(ini.ValueExists(section, key), present);
    if (present)
        QVERIFY(ini.SectionExists(section.toLower()));
}

void TstFormSettings::readInteger_data()
{
    // 77 is the default. Any text that is not a whole decimal number within int range falls back
    // to it; 99999999999 is too large for an int.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain") << QByteArray("v=12") << 12;
    QTest::newRow("blanks") << QByteArray("v= 12 ") << 12;
    QTest::newRow("negative") << QByteArray("v=-3") << -3;
    QTest::newRow("plus sign") << QByteArray("v=+4") << 4;
    QTest::newRow("zero") << QByteArray("v=0") << 0;
    QTest::newRow("yes") << QByteArray("v=yes") << 77;
    QTest::newRow("empty") << QByteArray("v=") << 77;
    QTest::newRow("trailing text") << QByteArray("v=12abc") << 77;
    QTest::newRow("hex") << QByteArray("v=0x10") << 77;
    QTest::newRow("fraction") << QByteArray("v=1.5") << 77;
    QTest::newRow("too large") << QByteArray("v=99999999999") << 77;
    QTest::newRow("absent") << QByteArray("w=5") << 77;
}

// ReadBool with a false default is expected to give true only for a parsed non-zero integer. For
// example, "v=0" gives 0 and false, and "v=yes" gives 77 and false, so the text "yes" is not read
// as true.
void TstFormSettings::readInteger()
{
    QFETCH(QByteArray, line);
    QFETCH(int, expected);
    WriteAll(FIni, "[S]\r\n" + line + "\r\n");
    const TIniFile ini(FIni);
    QCOMPARE(ini.ReadInteger("S", "v", 77), expected);
    QCOMPARE(ini.ReadBool("S", "v", false), expected != 0 && expected != 77);
}

void TstFormSettings::write_data()
{
    // The "after" column holds the whole file byte for byte, so it checks line endings, order and
    // untouched lines as well as the value.
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("new file") << false << QByteArray() << "COMPORT"
                              << "NAME"
                              << "COM3" << QByteArray("[COMPORT]\r\nNAME=COM3\r\n");
    // Only the edited line is rewritten. It keeps the file's key spelling "Key" rather than the
    // "KEY" passed in, and drops the blanks and the trailing "; c". Comments, other keys and the
    // blank line stay as they were.
    QTest::newRow("edit in place keeps comments and order")
        << true << QByteArray("; top\r\n[A]\r\nx=1\r\n Key = old ; c\r\ny=2\r\n\r\n[B]\r\nz=3\r\n")
        << "a"
        << "KEY"
        << "new" << QByteArray("; top\r\n[A]\r\nx=1\r\nKey=new\r\ny=2\r\n\r\n[B]\r\nz=3\r\n");
    // A new key goes after the last key of its section, before the blank line that separates it
    // from [B].
    QTest::newRow("new key at the end of its section")
        << true << QByteArray("[A]\r\nx=1\r\n\r\n[B]\r\nz=3\r\n") << "A"
        << "y"
        << "2" << QByteArray("[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n");
    QTest::newRow("new key in the last section")
        << true << QByteArray("[A]\r\nx=1\r\n[B]\r\n") << "b"
        << "z"
        << "3" << QByteArray("[A]\r\nx=1\r\n[B]\r\nz=3\r\n");
    // The missing final line break is added before the new section is appended.
    QTest::newRow("new section, no final newline")
        << true << QByteArray("[A]\r\nx=1") << "B"
        << "z"
        << "3" << QByteArray("[A]\r\nx=1\r\n[B]\r\nz=3\r\n");
    // New lines use the line ending already in the file: LF here, CR LF for a new file.
    QTest::newRow("LF file stays LF") << true << QByteArray("[A]\nx=1\n") << "A"
                                      << "y"
                                      << "2" << QByteArray("[A]\nx=1\ny=2\n");
    QTest::newRow("other bytes untouched")
        << true << QByteArray("[A]\r\nn=\xe9t\xe9\\;,\r\n\r\n") << "A"
        << "x"
        << "1" << QByteArray("[A]\r\nn=\xe9t\xe9\\;,\r\nx=1\r\n\r\n");
    QTest::newRow("byte order mark kept") << true << QByteArray("\xef\xbb\xbf[A]\r\nx=1\r\n") << "a"
                                          << "x"
                                          << "2" << QByteArray("\xef\xbb\xbf[A]\r\nx=2\r\n");
    // Leading and trailing blanks are kept by writing the value in quotes, since reading trims
    // unquoted blanks.
    QTest::newRow("outer blanks quoted") << false << QByteArray() << "A"
                                         << "k"
                                         << " x " << QByteArray("[A]\r\nk=\" x \"\r\n");
    // CR and LF each become a blank, so the value stays on one line and cannot start a new section
    // or key.
    QTest::newRow("line break cannot add an entry")
        << false << QByteArray() << "A"
        << "k"
        << "x\r\n[B]\r\ny=1" << QByteArray("[A]\r\nk=x  [B]  y=1\r\n");
}

// Success means WriteString returns true and LastError is empty.
void TstFormSettings::write()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, before);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);
    if (exists)
        WriteAll(FIni, before);
    TIniFile ini(FIni);
    QVERIFY(ini.WriteString(section, key, value));
    QCOMPARE(ini.LastError(), QString());
    QCOMPARE(ReadAll(FIni), after);
}

void TstFormSettings::roundTrip_data()
{
    // Each value would be changed by trimming, quote stripping or comment handling if the writer
    // stored it as is.
    QTest::addColumn<QString>("value");
    QTest::newRow("list-like") << "a,b;c";
    QTest::newRow("backslashes") << "C:\\dir\\x\\";
    QTest::newRow("double-quoted") << "\"q\"";
    QTest::newRow("single-quoted") << "'q'";
    QTest::newRow("leading blank") << " lead";
    QTest::newRow("trailing blank") << "trail ";
    QTest::newRow("empty") << "";
    QTest::newRow("non-ASCII") << QString::fromUtf8(
        "\xc3\xa9 \xc3\xbc\xc3\xbf \xe2\x82\xac \xf0\x9f\x92\xa1");
    QTest::newRow("path") << "/work/main/build/sldsim-port";
    QTest::newRow("equals sign") << "a=b";
    QTest::newRow("comment-like") << ";x";
}

// A separate reader object checks what is actually on disk rather than anything the writer kept in
// memory. The line "other" checks that neighbouring keys survive.
void TstFormSettings::roundTrip()
{
    QFETCH(QString, value);
    WriteAll(FIni, "[S]\r\nk=old\r\nother=1\r\n");
    TIniFile writer(FIni);
    QVERIFY(writer.WriteString("S", "k", value));
    const TIniFile reader(FIni);
    QCOMPARE(reader.ReadString("S", "k", "<def>"), value);
    QCOMPARE(reader.ReadString("S", "other", "<def>"), QString("1"));
}

void TstFormSettings::unwritable_data()
{
    QTest::addColumn<QString>("how");
    // The expected LastError is "Unable to write to <path>", a line break, then this reason.
    QTest::addColumn<QString>("reason");
    QTest::newRow("path under a regular file") << "file"
                                               << "Not a directory";
    QTest::newRow("path is a folder") << "folder"
                                      << "Not a regular file";
    QTest::newRow("read-only folder") << "readonly"
                                      << "Permission denied";
}

void TstFormSettings::unwritable()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    QString path;
    QByteArray before;
    if (how == "file") {
        // Makes a regular file named "plain", so "plain/x.ini" uses a file as a folder.
        WriteAll(FDir.filePath("plain"), "x");
        path = FDir.filePath("plain/x.ini");
    } else if (how == "folder") {
        path = FDir.filePath("adir.ini");
        QVERIFY(QDir().mkpath(path));
    } else {
        // The root user ignores permission bits, so the write would succeed and the row would
        // prove nothing.
        if (geteuid() == 0)
            QSKIP("permissions do not stop root");
        const QString sub = FDir.filePath("ro");
        QVERIFY(QDir().mkpath(sub));
        path = sub + "/test.ini";
        before = "[S]\r\nk=1\r\n";
        WriteAll(path, before);
        // Only the folder loses its write bit; test.ini itself stays writable by its owner.
        QVERIFY(QFile::setPermissions(sub, QFile::ReadOwner | QFile::ExeOwner));
    }
    TIniFile ini(path);
    QVERIFY(!ini.WriteString("S", "k", "2"));
    QCOMPARE(ini.LastError(), "Unable to write to " + path + "\n" + reason);
    // WriteInteger has to fail the same way as WriteString.
    QVERIFY(!ini.WriteInteger("S", "k", 2));
    if (!before.isEmpty()) {
        // The write bit is restored so the temporary folder can be deleted later; then the test
        // checks that the old bytes survived the failed writes.
        QFile::setPermissions(FDir.filePath("ro"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(ReadAll(path), before);
    }
}

void TstFormSettings::fileModeFollowsUmask_data()
{
    // A new file's mode is 0666 without the umask bits: with umask 027, 0666 & ~027 = 0640.
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("existing"); // mode of a file there before; 0: none
    QTest::addColumn<int>("expected");
    QTest::newRow("new file, umask 022") << 022 << 0 << 0644;
    QTest::newRow("new file, umask 027") << 027 << 0 << 0640;
    QTest::newRow("new file, umask 077") << 077 << 0 << 0600;
    QTest::newRow("existing file keeps its mode") << 022 << 0600 << 0600;
}

void TstFormSettings::fileModeFollowsUmask()
{
    QFETCH(int, mask);
    QFETCH(int, existing);
    QFETCH(int, expected);
    if (existing) {
        WriteAll(FIni, "[S]\r\nk=1\r\n");
        QVERIFY(::chmod(QFile::encodeName(FIni).constData(), mode_t(existing)) == 0);
    }
    // The process umask is restored right after the write and before any QVERIFY, because a
    // failing check returns early and would leave the changed mask in place for later rows.
    const mode_t old = ::umask(mode_t(mask));
    TIniFile ini(FIni);
    const bool written = ini.WriteString("S", "k", "2");
    ::umask(old);
    QVERIFY(written);
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(FIni).constData(), &st) == 0);
    // Masking with 07777 drops the file type bits from st_mode and leaves only the permission
    // bits.
    QCOMPARE(int(st.st_mode & 07777), expected);
}

// The settings file sits in the executable's folder, and ExePath keeps a trailing slash so names
// can be appended directly.
void TstFormSettings::paths()
{
    QVERIFY(ExePath().endsWith('/'));
    QCOMPARE(ExePath(), QCoreApplication::applicationDirPath() + '/');
    QCOMPARE(SettingsFilePath(), ExePath() + "tervalonique.ini");
}

void TstFormSettings::readFormSettings_data()
{
    // The body places the form at (40, 30) and sets Edit1 to "design"; rows that expect these
    // values expect nothing to change.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QString>("edit1");

    QTest::newRow("stored placement and text")
        << QByteArray("[ProbeForm]\r\nTop=120\r\nLeft=310\r\nEdit1_Text=abc\r\n")
        << QPoint(310, 120) << "abc";
    // The section and key names match regardless of case, and negative coordinates are applied
    // without being moved back on screen.
    QTest::newRow("partly off screen applied as stored")
        << QByteArray("[PROBEFORM]\r\ntop=-40\r\nleft=-150\r\n") << QPoint(-150, -40) << "design";
    // Top and Left that are not integers leave the position alone. An empty Edit1_Text is still a
    // value, so it clears the text.
    QTest::newRow("not integers keep the design position")
        << QByteArray("[ProbeForm]\r\nTop=yes\r\nLeft=\r\nEdit1_Text=\r\n") << QPoint(40, 30) << "";
    QTest::newRow("no file") << QByteArray() << QPoint(40, 30) << "design";
}

// Each row's content gets an [Other] section with Edit2_Text, which checks that only the form's
// own section is read: Edit2 stays "two". The "no file" row writes nothing, because init already
// removed the settings file.
void TstFormSettings::readFormSettings()
{
    QFETCH(QByteArray, content);
    QFETCH(QPoint, pos);
    QFETCH(QString, edit1);
    if (!content.isEmpty())
        WriteAll(SettingsFilePath(), content + "[Other]\r\nEdit2_Text=no\r\n");
    TProbeForm f;
    f.Form.move(40, 30);
    f.Edit1->setText("design");
    f.Edit2->setText("two");
    f.Form.show();
    // Waiting until the window is exposed lets the window system place it first, so the position
    // read later is not replaced by the window system's own placement.
    QVERIFY(QTest::qWaitForWindowExposed(&f.Form));
    ReadFormSettings(&f.Form);
    QCOMPARE(f.Form.pos(), pos);
    QCOMPARE(f.Edit1->text(), edit1);
    QCOMPARE(f.Edit2->text(), QString("two"));
    QCOMPARE(f.Spin->value(), 0);
    QCOMPARE(f.Form.windowState(), Qt::WindowNoState);
}

void TstFormSettings::writeFormSettings_data()
{
    // The state number is expected to be stored as WindowState: 0 normal, 1 minimised, 2
    // maximised.
    QTest::addColumn<int>("state");
    QTest::newRow("normal") << 0;
    QTest::newRow("minimised") << 1;
    QTest::newRow("maximised") << 2;
}

void TstFormSettings::writeFormSettings()
{
    QFETCH(int, state);
    // The comment line and the existing section are expected to survive, with the form's section
    // appended after them.
    WriteAll(SettingsFilePath(), "; kept\r\n[COMPORT]\r\nNAME=COM3\r\n");
    {
        // The inner block destroys the window before the file is read back, as would happen when
        // the program closes.
        TProbeForm f;
        f.Form.move(123, 45);
        f.Edit1->setText("7,5;x\\y");
        f.Form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.Form));
        if (state == 1)
            f.Form.showMinimized();
        else if (state == 2)
            f.Form.showMaximized();
        // State changes arrive from the window system asynchronously, so this polls until they
        // take effect. For state 0 it passes at once.
        QTRY_VERIFY(f.Form.windowState() != Qt::WindowNoState || state == 0);
        WriteFormSettings(&f.Form);
    }
    // A successful save reports nothing.
    QCOMPARE(FSeam.Messages, QStringList());
    // Top and Left are the normal position (123, 45) in every row, even for a minimised or
    // maximised window. The empty Edit2 is stored as an empty value, and the text with a comma,
    // semicolon and backslash is stored unchanged.
    QCOMPARE(ReadAll(SettingsFilePath()),
             "; kept\r\n[COMPORT]\r\nNAME=COM3\r\n[ProbeForm]\r\nWindowState=" +
                 QByteArray::number(state) +
                 "\r\nTop=45\r\nLeft=123\r\nEdit1_Text=7,5;x\\y\r\nEdit2_Text=\r\n");

    // The next start opens in the normal state at the stored position.
    TProbeForm g;
    // ReadFormSettings runs before show here. The stored WindowState of 1 or 2 is not applied, so
    // the window opens in the normal state.
    ReadFormSettings(&g.Form);
    g.Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&g.Form));
    QCOMPARE(g.Form.pos(), QPoint(123, 45));
    QCOMPARE(g.Form.windowState(), Qt::WindowNoState);
    QCOMPARE(g.Edit1->text(), QString("7,5;x\\y"));
}

void TstFormSettings::writeFailureShownOnce_data()
{
    QTest::addColumn<bool>("fullDisk");
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder in its place") << false << "Not a regular file";
    QTest::newRow("full disk") << true << "No space left on device";
}

// WriteFormSettings stores several keys, yet exactly one message is expected when every write
// fails.
void TstFormSettings::writeFailureShownOnce()
{
    QFETCH(bool, fullDisk);
    QFETCH(QString, reason);
    const QByteArray before = "[COMPORT]\r\nNAME=COM3\r\n[ProbeForm]\r\nTop=1\r\n";
    if (fullDisk) {
        WriteAll(SettingsFilePath(), before);
        // Every write call fails with ENOSPC. The empty second member leaves the sync call to its
        // default.
        SetIniFileIo({[](int, const void *, size_t) -> ssize_t {
                          errno = ENOSPC;
                          return -1;
                      },
                      {}});
    } else {
        // A folder created at the settings path makes the writer see something that is not a
        // regular file; cleanup removes it.
        QVERIFY(QDir().mkpath(SettingsFilePath()));
    }
    TProbeForm f;
    WriteFormSettings(&f.Form);
    // The real calls are restored before any check, so a failed QCOMPARE cannot leave the failing
    // write in place for later tests.
    SetIniFileIo({});
    QCOMPARE(FSeam.Messages,
             QStringList{"Unable to write to " + SettingsFilePath() + "\n" + reason});
    if (fullDisk)
        QCOMPARE(ReadAll(SettingsFilePath()), before);
}

void TstFormSettings::messageIcons_data()
{
    QTest::addColumn<bool>("warning");
    QTest::addColumn<int>("icon");
    // The icon is kept as an int so the QTEST column compares plainly with the recorded icon.
    QTest::newRow("message") << false << int(QMessageBox::Information);
    QTest::newRow("warning") << true << int(QMessageBox::Warning);
}

// The real message boxes: a failure is shown with the warning icon.
void TstFormSettings::messageIcons()
{
    QFETCH(bool, warning);
    // nullptr selects the real message boxes instead of the recording double.
    SetDialogSeam(nullptr);
    int shown = -1;
    QString text;
    QTimer watch;
    // Polls every 10 ms for a modal QMessageBox, records its icon and text, and accepts it.
    // Accepting ends the box's modal loop, so Warning or Message can return.
    connect(&watch, &QTimer::timeout, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shown = box->icon();
            text = box->text();
            box->accept();
        }
    });
    watch.start(10);
    if (warning)
        Dialogs().Warning(nullptr, "Can't open ttyS0  \rPermission denied");
    else
        Dialogs().Message(nullptr, "Saved");
    watch.stop();
    // The recording double goes back in place for later tests.
    SetDialogSeam(&FSeam);
    // QTEST compares shown with the current row's "icon" column.
    QTEST(shown, "icon");
    QVERIFY(!text.isEmpty());
}

// QTEST_MAIN creates a QApplication, which the widgets and message boxes need.
QTEST_MAIN(TstFormSettings)
#include "tst_formsettings.moc"
