// Records appended whole or not at all, files replaced only when complete, and the driver's
// error log bounded: against a real full tmpfs, injected write failures, FIFOs and devices.

#include "device/Driver.h"
#include "device/RecordFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A file that cannot be opened reads as empty, so an absent file and an empty one compare the
// same.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed check here returns from this helper only; QTest still records the failure for the
// calling test.
void WriteAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

QStringList FolderEntries(const QString &dir)
{
    // QDir::System is included so FIFOs, device nodes and broken links are listed too; sorting by
    // name keeps the lists comparable to fixed expectations.
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

// A write(2) that takes at most writeAtMost bytes a call and fails with writeErrno once
// failAfter bytes went through (0 as errno: the call returns 0).
TFileIo FailingIo(int writeAtMost, int failAfter, int writeErrno, int syncErrno)
{
    // The counter and the flag are shared between all copies of the lambda, so bytes are counted
    // across every call through this one injected io, not per copy.
    auto written = std::make_shared<int>(0);
    auto interrupted = std::make_shared<bool>(false);
    TFileIo io;
    io.Write = [=](int fd, const void *data, size_t size) -> ssize_t {
        // With EINTR only the first call is interrupted; every later call goes through, limited
        // only by writeAtMost, because the failAfter branch below is skipped for EINTR.
        if (writeErrno == EINTR && !*interrupted) {
            *interrupted = true;
            errno = EINTR;
            return -1;
        }
        // Forcing short writes makes the code under test loop until the whole record is in.
        if (writeAtMost > 0)
            size = std::min(size, size_t(writeAtMost));
        // A negative failAfter disables the failure. Before the limit, the write is cut so it ends
        // exactly at failAfter: with failAfter 9 and a 21-byte record, the first call writes 9
        // bytes and the next one fails.
        if (failAfter >= 0 && writeErrno != EINTR) {
            if (*written >= failAfter) {
                errno = writeErrno;
                // An errno of 0 makes the write return 0 bytes instead of -1; the "a write that
                // takes nothing" row expects this reported as no space.
                return writeErrno ? -1 : 0;
            }
            size = std::min(size, size_t(failAfter - *written));
        }
        // The bytes really reach the file, so a half-written record exists on disk and the code
        // under test must take it back out.
        const ssize_t n = ::write(fd, data, size);
        if (n > 0)
            *written += int(n);
        return n;
    };
    // Without syncErrno, Sync is left as TFileIo builds it.
    if (syncErrno)
        io.Sync = [=](int) {
            errno = syncErrno;
            return -1;
        };
    return io;
}

} // namespace

// init and cleanup run around every test function, so each test starts with an empty FDir, the
// default file io and no tmpfs mounted.
class TstRecordFile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void failedAppendLeavesWholeRecords_data();
    void failedAppendLeavesWholeRecords();
    void fullTmpfs();
    void notARegularFile_data();
    void notARegularFile();
    void deletedFileComesBack();
    void rotation_data();
    void rotation();

    void replaceFailureKeepsTheFile_data();
    void replaceFailureKeepsTheFile();
    void replaceRefusesWhatIsNoRegularFile();

    void errorLogRotatesAtItsBound();
    void errorLogFailureToldOnceAndItsGapLogged();

private:
    bool MountTmpfs(const QString &dir, const char *size);

    QTemporaryDir FDir;
    QString FPath;
    QString FMount;
};

void TstRecordFile::init()
{
    QVERIFY(FDir.isValid());
    // Every test uses the same name; cleanup emptying the folder keeps one test's leftovers out of
    // the next.
    FPath = FDir.filePath("records.log");
}

void TstRecordFile::cleanup()
{
    // Restoring the default io first keeps a failing test's injected writes from reaching later
    // tests.
    SetFileIo({});
    if (!FMount.isEmpty())
        ::umount2(QFile::encodeName(FMount).constData(), MNT_DETACH);
    FMount.clear();
    for (const QString &e : FolderEntries(FDir.path())) {
        // Each entry gets both calls: QFile::remove takes files, FIFOs and links,
        // removeRecursively takes folders, and the one that does not fit the entry finds nothing
        // to do.
        QFile::remove(FDir.filePath(e));
        QDir(FDir.filePath(e)).removeRecursively();
    }
}

bool TstRecordFile::MountTmpfs(const QString &dir, const char *size)
{
    // Mounting needs privileges; a false result lets the caller skip instead of fail.
    if (!QDir().mkpath(dir))
        return false;
    const QByteArray options = QByteArray("size=") + size;
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options.constData()) != 0)
        return false;
    // Set only after a successful mount, so cleanup unmounts only what was really mounted.
    FMount = dir;
    return true;
}

void TstRecordFile::failedAppendLeavesWholeRecords_data()
{
    QTest::addColumn<int>("writeAtMost"); // bytes one write(2) takes; 0: any
    QTest::addColumn<int>("failAfter");   // bytes of the record written before write(2) fails
    QTest::addColumn<int>("writeErrno");  // 0: the failing write returns 0
    QTest::addColumn<QString>("reason");  // empty: the record is written

    // A failAfter of 0 makes the very first write(2) of the second record fail.
    QTest::newRow("disk full at the first byte") << 0 << 0 << ENOSPC << "No space left on device";
    QTest::newRow("disk full after a short write") << 0 << 9 << ENOSPC << "No space left on device";
    QTest::newRow("input/output error midway") << 4 << 13 << EIO << "Input/output error";
    QTest::newRow("quota exceeded") << 0 << 1 << EDQUOT << "Disk quota exceeded";
    QTest::newRow("a write that takes nothing") << 0 << 5 << 0 << "No space left on device";
    // failAfter -1 never fails: after one EINTR the 21-byte record goes in three bytes a call, in
    // seven writes.
    QTest::newRow("interrupted and short writes complete the record") << 3 << -1 << EINTR << "";
}

void TstRecordFile::failedAppendLeavesWholeRecords()
{
    QFETCH(int, writeAtMost);
    QFETCH(int, failAfter);
    QFETCH(int, writeErrno);
    QFETCH(QString, reason);
    const QByteArray first = "first record;1;2;3\r\n";
    const QByteArray second = "second record;4;5;6\r\n";
    TRecordFile file(FPath);
    // The first record is written before any io is injected, so only the second record meets the
    // failure.
    QVERIFY(file.Append(first));

    SetFileIo(FailingIo(writeAtMost, failAfter, writeErrno, 0));
    QCOMPARE(file.Append(second), reason.isEmpty());
    QCOMPARE(file.Error(), reason);
    // On failure the bytes that did go in are gone again: the file ends with the first record.
    QCOMPARE(ReadAll(FPath), reason.isEmpty() ? first + second : first);

    // The next record after the failure lands right behind the last whole one.
    SetFileIo({});
    QVERIFY(file.Append(second));
    QVERIFY(file.Error().isEmpty());
    QCOMPARE(ReadAll(FPath), reason.isEmpty() ? first + second + second : first + second);
}

void TstRecordFile::fullTmpfs()
{
    const QString dir = FDir.filePath("small");
    // Only 16 KiB, so a small filler can exhaust it.
    if (!MountTmpfs(dir, "16k"))
        QSKIP(qPrintable("cannot mount a tmpfs here: " + QString::fromLocal8Bit(strerror(errno))));
    const QString path = dir + "/Tervalonique.dat";
    const QByteArray first(100, 'a');
    TRecordFile file(path);
    QVERIFY(file.Append(first + "\r\n"));
    {
        QFile filler(dir + "/filler");
        // Unbuffered makes each block go straight to write(2), so the loop stops as soon as the
        // tmpfs refuses more.
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        while (filler.write(block) > 0) {
        }
    }
    // Longer than what is left of the file's page: part of it goes in before the disk is full.
    const QByteArray record = QByteArray(8000, 'b') + "\r\n";
    QVERIFY(!file.Append(record));
    QCOMPARE(file.Error(), QStringLiteral("No space left on device"));
    // The part of the 8000-byte record that fit before ENOSPC is not left behind.
    QCOMPARE(ReadAll(path), first + "\r\n");

    QVERIFY(QFile::remove(dir + "/filler"));
    // Freeing the space is enough for the same object to append again.
    QVERIFY(file.Append(record));
    QCOMPARE(ReadAll(path), first + "\r\n" + record);
}

void TstRecordFile::notARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO without a reader") << "fifo";
    QTest::newRow("FIFO with a reader") << "fifo-read";
    QTest::newRow("the null device itself") << "/dev/null";
    QTest::newRow("link to the null device") << "link";
    QTest::newRow("folder") << "folder";
}

// Nothing blocks, nothing goes into it and nothing is put in its place.
void TstRecordFile::notARegularFile()
{
    QFETCH(QString, kind);
    QString path = FPath;
    const QByteArray native = QFile::encodeName(FPath);
    // Stays -1 for the rows without a reading end.
    int reader = -1;
    if (kind.startsWith("fifo")) {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        if (kind == "fifo-read")
            reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
    } else if (kind == "link") {
        QCOMPARE(::symlink("/dev/null", native.constData()), 0);
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(FPath));
    } else {
        // For the "/dev/null" row the path itself is the device, and FPath is never created.
        path = kind;
    }
    TRecordFile file(path);
    // Check refuses the path before any write is tried.
    QVERIFY(!file.Check());
    QCOMPARE(file.Error(), QStringLiteral("Not a regular file"));
    QVERIFY(!file.Append("record\r\n"));
    QCOMPARE(file.Error(), QStringLiteral("Not a regular file"));
    if (reader >= 0) {
        char buf[16];
        QCOMPARE(::read(reader, buf, sizeof buf), ssize_t(0)); // nothing was written into it
        ::close(reader);
    }
    struct stat st {
    };
    // lstat looks at the entry itself, not a link's target, so a link to /dev/null replaced by a
    // regular file would be caught; in the "/dev/null" row FPath does not exist and lstat fails,
    // which also gives false.
    QCOMPARE(::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode), false);
}

// Opened per record: a log the user deletes or moves away comes back at its name.
void TstRecordFile::deletedFileComesBack()
{
    TRecordFile file(FPath);
    QVERIFY(file.Append("one\r\n"));
    // Renaming leaves the object with no open descriptor on the old file, so the next Append
    // creates a new file at FPath.
    QVERIFY(QFile::rename(FPath, FPath + ".old"));
    QVERIFY(file.Append("two\r\n"));
    QCOMPARE(ReadAll(FPath), QByteArray("two\r\n"));
    QCOMPARE(ReadAll(FPath + ".old"), QByteArray("one\r\n"));
}

void TstRecordFile::rotation_data()
{
    QTest::addColumn<int>("records"); // of 10 bytes each, bound 100 bytes, two older files kept
    QTest::addColumn<QList<int>>("sizes"); // of path, path.1, path.2; -1: absent

    // Ten records of 10 bytes fill the 100-byte bound exactly; only a record that would pass it
    // rotates.
    QTest::newRow("up to the bound: one file") << 10 << QList<int>{100, -1, -1};
    QTest::newRow("one record past it: moved to .1") << 11 << QList<int>{10, 100, -1};
    QTest::newRow("second rotation: .1 to .2") << 21 << QList<int>{10, 100, 100};
    // Tracing 35 records: 0 to 9 went to .1 when record 10 came, then to .2 when record 20 came,
    // and are dropped when record 30 moves 10 to 19 into .2; FPath holds 30 to 34, 50 bytes.
    QTest::newRow("third: the oldest dropped") << 35 << QList<int>{50, 100, 100};
}

void TstRecordFile::rotation()
{
    QFETCH(int, records);
    QFETCH(QList<int>, sizes);
    TRecordFile file(FPath);
    file.SetRotation(100, 2);
    for (int i = 0; i < records; ++i)
        QVERIFY(file.Append(QByteArray::number(i).rightJustified(8, '0') + "\r\n"));
    const QStringList names = {FPath, FPath + ".1", FPath + ".2"};
    for (int i = 0; i < 3; ++i)
        QCOMPARE(QFileInfo::exists(names[i]) ? int(QFileInfo(names[i]).size()) : -1, sizes[i]);
    QVERIFY(!QFileInfo::exists(FPath + ".3"));
    // The newest record is last in the file, every file holds whole records in order.
    const QByteArray last = QByteArray::number(records - 1).rightJustified(8, '0') + "\r\n";
    QVERIFY(ReadAll(FPath).endsWith(last));
    if (sizes[1] > 0)
        QCOMPARE(ReadAll(FPath + ".1").right(10).left(8).toInt() + 1,
                 ReadAll(FPath).left(8).toInt());
}

void TstRecordFile::replaceFailureKeepsTheFile_data()
{
    QTest::addColumn<int>("writeAtMost");
    QTest::addColumn<int>("failAfter");
    QTest::addColumn<int>("writeErrno");
    QTest::addColumn<int>("syncErrno");
    QTest::addColumn<QString>("reason");

    QTest::newRow("disk full") << 0 << 0 << ENOSPC << 0 << "No space left on device";
    // The write fails after 20 of the 202 bytes.
    QTest::newRow("short write, then input/output error")
        << 0 << 20 << EIO << 0 << "Input/output error";
    // Every write succeeds; only flushing to disk fails.
    QTest::newRow("flush finds the disk full")
        << 0 << -1 << 0 << ENOSPC << "No space left on device";
    QTest::newRow("short and interrupted writes succeed") << 7 << -1 << EINTR << 0 << "";
}

void TstRecordFile::replaceFailureKeepsTheFile()
{
    QFETCH(int, writeAtMost);
    QFETCH(int, failAfter);
    QFETCH(int, writeErrno);
    QFETCH(int, syncErrno);
    QFETCH(QString, reason);
    const QByteArray before = "the old report\r\n";
    const QByteArray after = QByteArray(200, 'n') + "\r\n";
    WriteAll(FPath, before);
    SetFileIo(FailingIo(writeAtMost, failAfter, writeErrno, syncErrno));
    // ReplaceFile gives the error text, empty on success.
    QCOMPARE(ReplaceFile(FPath, after), reason);
    QCOMPARE(ReadAll(FPath), reason.isEmpty() ? after : before);
    // No other entry is left in the folder, whether the replacement failed or succeeded.
    QCOMPARE(FolderEntries(FDir.path()), QStringList{"records.log"});
}

void TstRecordFile::replaceRefusesWhatIsNoRegularFile()
{
    const QByteArray native = QFile::encodeName(FPath);
    QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    QCOMPARE(ReplaceFile(FPath, "report"), QStringLiteral("Not a regular file"));
    struct stat st {
    };
    // The FIFO is still there and still a FIFO: nothing was renamed over it.
    QVERIFY(::lstat(native.constData(), &st) == 0 && S_ISFIFO(st.st_mode));
    QCOMPARE(FolderEntries(FDir.path()), QStringList{"records.log"});
}

void TstRecordFile::errorLogRotatesAtItsBound()
{
    TDriver drv;
    drv.SetErrLogEnabled(true);
    const QString log = FDir.filePath("tervalonique.err");
    drv.SetErrLogPath(log);
    const QString entry(64 * 1024, u'x');
    const qint64 bound = TDriver::ErrLogMaxBytes;
    // Enough entries for the oldest kept file to be dropped once.
    const qint64 entries = (TDriver::ErrLogKept + 2) * bound / entry.size();
    for (qint64 i = 0; i < entries; ++i)
        drv.ErrLog(entry);
    const QStringList kept = {"tervalonique.err", "tervalonique.err.1", "tervalonique.err.2",
                              "tervalonique.err.3"};
    // Exactly these four names: no file beyond .3 survives the rotations.
    QCOMPARE(FolderEntries(FDir.path()), kept);
    for (const QString &name : kept) {
        const qint64 size = QFileInfo(FDir.filePath(name)).size();
        QVERIFY2(size <= bound, qPrintable(name));
        QVERIFY2(ReadAll(FDir.filePath(name)).endsWith(" !EOL\r\n"), qPrintable(name));
        // Rotated files must be nearly full, within one entry plus 64 bytes of slack for what each
        // entry carries around its text.
        if (name != kept.first())
            QVERIFY2(size > bound - entry.size() - 64, qPrintable(name));
    }
}

void TstRecordFile::errorLogFailureToldOnceAndItsGapLogged()
{
    TDriver drv;
    QStringList messages;
    QObject::connect(&drv, &TDriver::Message, [&](const QString &m) { messages << m; });
    drv.SetErrLogEnabled(true);
    const QString log = FDir.filePath("tervalonique.err");
    drv.SetErrLogPath(log);
    // The log path is a FIFO before the first entry, so every write to it is refused as not a
    // regular file.
    QCOMPARE(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
    drv.ErrLog("first");
    drv.ErrLog("second");
    // Two failed entries, one message: the failure is told only once.
    QCOMPARE(messages, QStringList{"Unable to write to " + log + "\nNot a regular file"});

    // With the FIFO gone the next entry creates a regular file; that entry first records the lost
    // entries, then its own text.
    QVERIFY(QFile::remove(log));
    drv.ErrLog("third");
    const QList<QByteArray> lines = ReadAll(log).split('\n');
    // Two CR LF-ended lines split on '\n' give three parts, the last empty after the final line
    // feed.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].endsWith(" ErrLog entries lost: Not a regular file !EOL\r"), lines[0]);
    QVERIFY2(lines[1].endsWith(" third !EOL\r"), lines[1]);
    QCOMPARE(messages.size(), 1);
}

QTEST_GUILESS_MAIN(TstRecordFile)
#include "tst_recordfile.moc"
