// The settings file under conditions the program meets in the field: a full or failing disk,
// something other than a regular file in its place, and text in the system's encoding with bytes
// that do not decode.

#include "core/IniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Tests TIniFile when disks fail or fill up, when something other than a regular file sits at the
// settings path, and when the text holds bytes that do not decode. Each test checks the reported
// result, the bytes on disk and the folder entries left behind. Failures are injected through
// SetIniFileIo, which replaces the write and sync calls. TFailingIo installs a replacement for one
// scope, and cleanup resets it in every case. cleanup also detaches any tmpfs mounted by fullTmpfs
// and empties the shared temporary folder, so no row sees another's files.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Hidden and System entries are included so that a leftover dot-named copy, a FIFO or a broken
// link is still counted.
QStringList FolderEntries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                               QDir::NoDotAndDotDot);
}

// Puts failing system calls in place for one scope.
struct TFailingIo {
    // The destructor puts the default calls back even when a failing check returns early from the
    // test.
    explicit TFailingIo(TIniFileIo io) { SetIniFileIo(std::move(io)); }
    ~TFailingIo() { SetIniFileIo({}); }
};

} // namespace

class TstIniFile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void failedWriteKeepsTheFile_data();
    void failedWriteKeepsTheFile();
    void fullTmpfs();
    void permissionsKept();

    void notARegularFile_data();
    void notARegularFile();
    void linkToARegularFile();

    void undecodableBytesKept_data();
    void undecodableBytesKept();

private:
    QTemporaryDir FDir;
    QString FIni;
    // Set only once a tmpfs has been mounted, so cleanup knows what to detach.
    QString FMount;
};

void TstIniFile::init()
{
    QVERIFY(FDir.isValid());
    FIni = FDir.filePath("test.ini");
}

void TstIniFile::cleanup()
{
    SetIniFileIo({});
    // MNT_DETACH detaches the mount even if something still uses it, so the folder can then be
    // emptied.
    if (!FMount.isEmpty())
        ::umount2(QFile::encodeName(FMount).constData(), MNT_DETACH);
    FMount.clear();
    // Entries may be files, links, FIFOs or folders, so both kinds of removal are tried.
    for (const QString &e : FolderEntries(FDir.path())) {
        QFile::remove(FDir.filePath(e));
        QDir(FDir.filePath(e)).removeRecursively();
    }
}

void TstIniFile::failedWriteKeepsTheFile_data()
{
    // Example: "quota exceeded" lets each call take 4 bytes, so three calls write 12 bytes and the
    // fourth fails with EDQUOT. "nothing written" returns 0 after 3 bytes, which is reported as a
    // full disk.
    QTest::addColumn<int>("writeAtMost"); // bytes one write(2) takes; 0: any
    QTest::addColumn<int>("failAfter");   // bytes written before write(2) fails; -1: never
    QTest::addColumn<int>("writeErrno");  // 0: the failing write returns 0
    QTest::addColumn<int>("syncErrno");   // fsync(2) fails with this; 0: it works
    QTest::addColumn<QString>("reason");  // empty: the write succeeds

    QTest::newRow("disk full at the first byte")
        << 0 << 0 << ENOSPC << 0 << "No space left on device";
    QTest::newRow("disk full after a short write")
        << 0 << 7 << ENOSPC << 0 << "No space left on device";
    QTest::newRow("quota exceeded") << 4 << 12 << EDQUOT << 0 << "Disk quota exceeded";
    QTest::newRow("nothing written") << 0 << 3 << 0 << 0 << "No space left on device";
    QTest::newRow("flush fails") << 0 << -1 << 0 << EIO << "Input/output error";
    QTest::newRow("flush finds the disk full")
        << 0 << -1 << 0 << ENOSPC << "No space left on device";
    // The first call fails with EINTR and every later call takes at most 3 bytes, so the writer
    // must retry after the interruption and continue after short writes.
    QTest::newRow("interrupted and short writes succeed") << 3 << -1 << EINTR << 0 << "";
}

void TstIniFile::failedWriteKeepsTheFile()
{
    QFETCH(int, writeAtMost);
    QFETCH(int, failAfter);
    QFETCH(int, writeErrno);
    QFETCH(int, syncErrno);
    QFETCH(QString, reason);
    const QByteArray before = "; mine\r\n[COMPORT]\r\nNAME=/dev/ttyUSB0\r\n[SERVICE]\r\n"
                              "ACCESSCODE=1234\r\n[MainForm]\r\nEdit1_Text=5\r\n";
    WriteAll(FIni, before);

    qsizetype written = 0;
    bool interrupted = false;
    TFailingIo io({[&](int fd, const void *data, size_t size) -> ssize_t {
                       // Only the first call is interrupted; a second EINTR would never let the
                       // write finish.
                       if (writeErrno == EINTR && !interrupted) {
                           interrupted = true;
                           errno = EINTR;
                           return -1;
                       }
                       if (failAfter >= 0 && written >= failAfter) {
                           errno = writeErrno;
                           // A zero writeErrno makes the failing call return 0 instead of -1.
                           return writeErrno ? -1 : 0;
                       }
                       size_t n = size;
                       if (writeAtMost > 0)
                           n = qMin(n, size_t(writeAtMost));
                       if (failAfter >= 0)
                           n = qMin(n, size_t(failAfter - written));
                       const ssize_t r = ::write(fd, data, n);
                       written += r;
                       return r;
                   },
                   [&](int fd) {
                       if (syncErrno) {
                           errno = syncErrno;
                           return -1;
                       }
                       return ::fsync(fd);
                   }});

    TIniFile ini(FIni);
    const bool ok = ini.WriteString("MainForm", "Top", "120");
    // The write is expected to succeed exactly when the row names no reason.
    QCOMPARE(ok, reason.isEmpty());
    if (ok) {
        QCOMPARE(ReadAll(FIni),
                 QByteArray("; mine\r\n[COMPORT]\r\nNAME=/dev/ttyUSB0\r\n[SERVICE]\r\n"
                            "ACCESSCODE=1234\r\n[MainForm]\r\nEdit1_Text=5\r\n"
                            "Top=120\r\n"));
        // Shows that the EINTR branch actually ran, so the retry was tested.
        QVERIFY(interrupted);
    } else {
        QCOMPARE(ini.LastError(), "Unable to write to " + FIni + "\n" + reason);
        QCOMPARE(ReadAll(FIni), before);
    }
    // No half-written copy is left behind.
    QCOMPARE(FolderEntries(FDir.path()), QStringList{"test.ini"});
}

// A real full filesystem where the test may mount one.
void TstIniFile::fullTmpfs()
{
    const QString dir = FDir.filePath("small");
    QVERIFY(QDir().mkpath(dir));
    // Mounting needs privileges that many test machines lack, so the test is skipped there. The 16
    // KiB size makes the filesystem easy to fill.
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=16k") != 0)
        QSKIP(qPrintable("cannot mount a tmpfs here: " + QString::fromLocal8Bit(strerror(errno))));
    FMount = dir;
    const QString ini = dir + "/tervalonique.ini";
    const QByteArray before = "[COMPORT]\r\nNAME=COM3\r\n[SETTINGS]\r\nPOWERONDELAY=500\r\n";
    WriteAll(ini, before);
    {
        QFile filler(dir + "/filler");
        // Unbuffered makes each write reach the filesystem, so the loop stops as soon as the space
        // runs out.
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        while (filler.write(block) > 0) {
        }
    }

    TIniFile file(ini);
    QVERIFY(!file.WriteString("MainForm", "Edit1_Text", "1"));
    QCOMPARE(file.LastError(), "Unable to write to " + ini + "\nNo space left on device");
    QCOMPARE(ReadAll(ini), before);
    // Only the two files remain, so the failed attempt left no copy behind.
    QCOMPARE(FolderEntries(dir), QStringList({"filler", "tervalonique.ini"}));

    QVERIFY(QFile::remove(dir + "/filler"));
    // The same object writes successfully once space is freed, so a failure does not leave it
    // unusable.
    QVERIFY(file.WriteString("MainForm", "Edit1_Text", "1"));
    QCOMPARE(ReadAll(ini), before + "[MainForm]\r\nEdit1_Text=1\r\n");
}

void TstIniFile::permissionsKept()
{
    WriteAll(FIni, "[S]\r\nk=1\r\n");
    const auto perms = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(QFile::setPermissions(FIni, perms));
    TIniFile ini(FIni);
    QVERIFY(ini.WriteString("S", "k", "2"));
    // QFile::permissions sets the User bits for whoever runs the test, who is the owner here, so
    // those bits are masked out before comparing with the owner and group bits that were set.
    QCOMPARE(QFile::permissions(FIni) & ~(QFile::ReadUser | QFile::WriteUser), perms);
}

void TstIniFile::notARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("link to /dev/zero") << "zero";
    QTest::newRow("link to nothing") << "dangling";
    QTest::newRow("link to a folder") << "folder";
}

// Nothing blocks, nothing is read without end, nothing is written into it or put in its place.
void TstIniFile::notARegularFile()
{
    QFETCH(QString, kind);
    const QByteArray path = QFile::encodeName(FIni);
    QByteArray target;
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else {
        target = kind == "zero"       ? QByteArray("/dev/zero")
                 : kind == "dangling" ? QFile::encodeName(FDir.filePath("gone"))
                                      : QFile::encodeName(FDir.path());
        QCOMPARE(::symlink(target.constData(), path.constData()), 0);
    }
    // A reader on the FIFO would see anything written into it.
    const int reader = kind == "fifo" ? ::open(path.constData(), O_RDONLY | O_NONBLOCK) : -1;

    TIniFile ini(FIni);
    QCOMPARE(ini.ReadString("COMPORT", "NAME", "<def>"), QString("<def>"));
    QCOMPARE(ini.ReadInteger("SETTINGS", "POWERONDELAY", 3000), 3000);
    QVERIFY(!ini.ValueExists("COMPORT", "NAME"));
    QCOMPARE(ini.ReadSections(), QStringList());
    // Reading gives the defaults and an empty section list, with the reason kept in ReadError.
    QCOMPARE(ini.ReadError(), "Unable to read " + FIni + "\nNot a regular file");
    QVERIFY(!ini.WriteString("COMPORT", "NAME", "COM1"));
    QCOMPARE(ini.LastError(), "Unable to write to " + FIni + "\nNot a regular file");

    struct stat st {
    };
    QCOMPARE(::lstat(path.constData(), &st), 0);
    if (kind == "fifo") {
        QVERIFY(S_ISFIFO(st.st_mode));
        char b;
        // A read returning 0 means end of file with no data, so the writer put nothing into the
        // FIFO.
        QCOMPARE(::read(reader, &b, 1), ssize_t(0));
        ::close(reader);
    } else {
        QVERIFY(S_ISLNK(st.st_mode));
        // The link still points at its original target, so nothing was put in its place.
        QCOMPARE(QFile::encodeName(QFile::symLinkTarget(FIni)), target);
    }
    // The folder still holds only the one entry, so no copy was left beside it.
    QCOMPARE(FolderEntries(FDir.path()).size(), 1);
}

// Writing through a link to a regular file must change the target and keep the link, not replace
// the link with a plain file.
void TstIniFile::linkToARegularFile()
{
    const QString real = FDir.filePath("real.ini");
    WriteAll(real, "[COMPORT]\r\nNAME=COM2\r\n");
    QVERIFY(QFile::link(real, FIni));
    TIniFile ini(FIni);
    QCOMPARE(ini.ReadError(), QString());
    QCOMPARE(ini.ReadString("COMPORT", "NAME", "<def>"), QString("COM2"));
    QVERIFY(ini.WriteString("COMPORT", "NAME", "COM5"));
    QVERIFY(QFileInfo(FIni).isSymLink());
    QCOMPARE(ReadAll(real), QByteArray("[COMPORT]\r\nNAME=COM5\r\n"));
    QCOMPARE(FolderEntries(FDir.path()), QStringList({"real.ini", "test.ini"}));
}

void TstIniFile::undecodableBytesKept_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text"); // as read; escapes are U+DC00 + byte
    // Builds the escape for one byte that does not decode: U+DC00 plus the byte's value.
    auto esc = [](int b) { return QString(QChar(char16_t(0xDC00 + b))); };
    QTest::newRow("UTF-8 path") << QByteArray("/dev/serial/by-id/usb-Pr\xc3\xbc"
                                              "f-\xe2\x82\xac")
                                << QString::fromUtf8("/dev/serial/by-id/usb-Pr\xc3\xbc"
                                                     "f-\xe2\x82\xac");
    QTest::newRow("four-byte character")
        << QByteArray("a\xf0\x9f\x92\xa1z") << QString::fromUtf8("a\xf0\x9f\x92\xa1z");
    QTest::newRow("Latin-1 bytes")
        << QByteArray("caf\xe9 \xb5") << "caf" + esc(0xe9) + " " + esc(0xb5);
    QTest::newRow("sequence cut short") << QByteArray("ab\xe2\x82") << "ab" + esc(0xe2) + esc(0x82);
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << esc(0xc0) + esc(0xaf);
    QTest::newRow("surrogate half")
        << QByteArray("\xed\xa0\x80") << esc(0xed) + esc(0xa0) + esc(0x80);
    QTest::newRow("beyond U+10FFFF")
        << QByteArray("\xf4\x90\x80\x80") << esc(0xf4) + esc(0x90) + esc(0x80) + esc(0x80);
    QTest::newRow("byte order mark as text")
        << QByteArray("\xef\xbb\xbfx") << QString(QChar(0xFEFF)) + "x";
    QTest::newRow("character whose half looks like an escape")
        << QByteArray("\xf0\x9f\x92\x80\xff") << QString::fromUtf8("\xf0\x9f\x92\x80") + esc(0xff);
}

void TstIniFile::undecodableBytesKept()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    // Encoding must be the exact inverse of decoding, so escaped bytes return as the same bytes.
    QCOMPARE(DecodeSettingsText(bytes), text);
    QCOMPARE(EncodeSettingsText(text), bytes);

    // The same bytes appear in a value, a comment, a section name and a value in that section, so
    // every part of the file is covered.
    const QByteArray before = "[COMPORT]\r\nNAME=" + bytes + "\r\n; " + bytes + "\r\n[" + bytes +
                              "]\r\nk=" + bytes + "\r\n";
    WriteAll(FIni, before);
    TIniFile ini(FIni);
    QCOMPARE(ini.ReadString("COMPORT", "NAME", "<def>"), text);
    // Sections are listed in file order, and the section name is decoded the same way as values.
    QCOMPARE(ini.ReadSections(), QStringList({"COMPORT", text}));
    // Written back as read: the file is the same to the byte.
    QVERIFY(ini.WriteString("COMPORT", "NAME", ini.ReadString("COMPORT", "NAME", {})));
    QVERIFY(ini.WriteString(text, "k", text));
    QCOMPARE(ReadAll(FIni), before);
    // Another key written: every other byte stays.
    QVERIFY(ini.WriteString("COMPORT", "Other", "1"));
    QCOMPARE(ReadAll(FIni), "[COMPORT]\r\nNAME=" + bytes + "\r\n; " + bytes + "\r\nOther=1\r\n[" +
                                bytes + "]\r\nk=" + bytes + "\r\n");
}

// No widgets are used here, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TstIniFile)
#include "tst_inifile.moc"
