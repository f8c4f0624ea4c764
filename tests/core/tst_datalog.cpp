// The data-log record as a table: field order, locales, values not read, midnight.

#include "core/DataLogRecord.h"
#include "device/Driver.h"
#include "tests/support/ModelEdit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace
{

// One channel's four values in a table row; "~" marks a value not read for the record.
std::array<std::optional<QString>, 4> Channel(const QStringList &v)
{
    // Turns four strings into four optional values, with ~ meaning not read:
    // {"0.50","~","150.00","150.0"} gives a value, an empty slot and two values. A shorter list
    // gives empty strings, not empty slots, for the missing places, because QStringList::value
    // returns an empty string there.
    std::array<std::optional<QString>, 4> out;
    for (int i = 0; i < 4; ++i)
        if (v.value(i) != QStringLiteral("~"))
            out[size_t(i)] = v.value(i);
    return out;
}

} // namespace

class TstDataLog : public QObject
{
    Q_OBJECT
private slots:
    // record sets the process-wide default locale for each row. cleanup puts C back so that a
    // later test does not inherit it.
    void cleanup() { QLocale::setDefault(QLocale::c()); }
    void record_data();
    void record();
    void lineEndsInCrLf();
    void powerByFirmware_data();
    void powerByFirmware();
    void fullDiskLeavesWholeRecords_data();
    void fullDiskLeavesWholeRecords();
};

void TstDataLog::record_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QList<QStringList>>("channels");
    QTest::addColumn<QVariant>("power"); // invalid: not read
    QTest::addColumn<QVariant>("temperature");
    QTest::addColumn<QString>("want");

    // The expected dates follow each locale's short format. en_US writes month/day/year with a
    // 12-hour clock, de_DE writes day.month.year with a 24-hour clock, and C writes the day, the
    // month name and a four-digit year.
    const QDateTime afternoon(QDate(2024, 3, 5), QTime(14, 7, 9));
    const QList<QStringList> two = {{"0.50", "12000", "150.00", "150.0"},
                                    {"-0.05", "10000", "0.00", "000.0"}};
    QTest::newRow("two channels") << "en_US" << afternoon << two << QVariant(30.0f) << QVariant(25)
                                  << "3/5/24 2:07:09 PM;0.50;12000;150.00;150.0;"
                                     "-0.05;10000;0.00;000.0;30.0;25;";
    QTest::newRow("decimal comma, no grouping")
        << "de_DE" << afternoon << QList<QStringList>{{"0,50", "12000", "150,00", "150,0"}}
        << QVariant(1234.5f) << QVariant(-3)
        << "05.03.24 14:07:09;0,50;12000;150,00;150,0;1234,5;-3;";
    // A value not read leaves an empty field but keeps its separator, so the columns stay in
    // place; the second channel here yields four empty fields.
    QTest::newRow("values not read keep their separators")
        << "en_US" << afternoon
        << QList<QStringList>{{"0.50", "~", "150.00", "150.0"}, {"~", "~", "~", "~"}} << QVariant()
        << QVariant(25) << "3/5/24 2:07:09 PM;0.50;;150.00;150.0;;;;;;25;";
    QTest::newRow("nothing read") << "en_US" << afternoon
                                  << QList<QStringList>{{"~", "~", "~", "~"}} << QVariant()
                                  << QVariant() << "3/5/24 2:07:09 PM;;;;;;;";
    // At exactly midnight only the date is written, and one second later the time comes back.
    // Power has one decimal, so 0.04 becomes 0.0 and 12.36 becomes 12.4.
    QTest::newRow("midnight: date only")
        << "en_US" << QDateTime(QDate(2024, 12, 31), QTime(0, 0)) << QList<QStringList>{}
        << QVariant(0.0f) << QVariant(-128) << "12/31/24;0.0;-128;";
    QTest::newRow("just after midnight")
        << "en_US" << QDateTime(QDate(2024, 12, 31), QTime(0, 0, 1)) << QList<QStringList>{}
        << QVariant(0.04f) << QVariant(0) << "12/31/24 12:00:01 AM;0.0;0;";
    QTest::newRow("power rounded to one decimal")
        << "C" << afternoon << QList<QStringList>{} << QVariant(12.36f) << QVariant(40)
        << "5 Mar 2024 14:07:09;12.4;40;";
}

void TstDataLog::record()
{
    QFETCH(QString, locale);
    QFETCH(QDateTime, time);
    QFETCH(QList<QStringList>, channels);
    QFETCH(QVariant, power);
    QFETCH(QVariant, temperature);
    QFETCH(QString, want);
    QLocale::setDefault(QLocale(locale));
    DataLog::TRecord r;
    r.Time = time;
    for (const QStringList &c : channels)
        r.Channels << Channel(c);
    // OutputPower and Temperature stay unset when the row's QVariant is invalid, which is how the
    // table marks a value not read.
    if (power.isValid())
        r.OutputPower = power.toFloat();
    if (temperature.isValid())
        r.Temperature = temperature.toInt();
    const QString got = DataLog::RecordText(r);
    QCOMPARE(got, want);
    // One field per value, each closed by its separator: 1 + 4 per channel + 2.
    QCOMPARE(got.count(u';'), 1 + 4 * channels.size() + 2);
    QVERIFY(got.endsWith(u';'));
}

void TstDataLog::lineEndsInCrLf()
{
    DataLog::TRecord r;
    r.Time = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
    r.Channels << Channel({"0.50", "12000", "150.00", "150.0"});
    r.OutputPower = 1.0f;
    r.Temperature = 20;
    // RecordLine is RecordText in the local 8-bit encoding with CR LF appended, and it holds only
    // that one line feed.
    const QByteArray line = DataLog::RecordLine(r);
    QVERIFY(line.endsWith("\r\n"));
    QCOMPARE(line.count('\n'), 1);
    QCOMPARE(QString::fromLocal8Bit(line.chopped(2)), DataLog::RecordText(r));
}

// The power field by the firmware: its reading where "UT" reports it, else 0.0 as the program
// writes it, whatever the model still holds; empty when "UT" did not answer.
void TstDataLog::powerByFirmware_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("want");
    QTest::newRow("1.x reports it") << "1.4" << true << "5 Mar 2024 14:07:09;12.3;25;";
    QTest::newRow("2.x does not") << "2.1" << true << "5 Mar 2024 14:07:09;0.0;25;";
    // When UT did not answer, read.Temperature is false, and both the power and the temperature
    // fields come out empty for either firmware.
    QTest::newRow("1.x, not read") << "1.4" << false << "5 Mar 2024 14:07:09;;;";
    QTest::newRow("2.x, not read") << "2.1" << false << "5 Mar 2024 14:07:09;;;";
}

void TstDataLog::powerByFirmware()
{
    QFETCH(QString, version);
    QFETCH(bool, answered);
    TDriver drv;
    // EditModel changes the driver's model through the callback. MakeRecord then reads it back
    // through drv.Model() together with the read flags.
    EditModel(drv, [&](TDeviceModel &m) {
        m.Version = version;
        m.OutputPower = 12.3f; // on 2.x a value left from elsewhere, not a reading
        m.RadiatorTemperature = 25;
    });
    DataLog::TRead read;
    read.Temperature = answered;
    const DataLog::TRecord r =
        DataLog::MakeRecord(drv.Model(), QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)), read);
    // QTEST compares the text against the row's want column.
    QTEST(DataLog::RecordText(r), "want");
}

void TstDataLog::fullDiskLeavesWholeRecords_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("tmpfs filled up") << "full";
    QTest::newRow("a FIFO in the file's place") << "fifo";
}

// The record that does not fit is not in the file at all, the reason is the system's, and the
// next record after space is freed follows the last whole one.
void TstDataLog::fullDiskLeavesWholeRecords()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString mount = dir.filePath("small");
    QVERIFY(QDir().mkpath(mount));
    // A 16k tmpfs is small enough to fill quickly. Mounting needs privileges, so the row is
    // skipped when mount fails, with the system's reason.
    if (kind == "full" &&
        ::mount("tmpfs", QFile::encodeName(mount).constData(), "tmpfs", 0, "size=16k") != 0)
        QSKIP(qPrintable("cannot mount a tmpfs here: " + QString::fromLocal8Bit(strerror(errno))));
    // The guard is declared after dir, so it is destroyed first. The tmpfs is therefore detached
    // before QTemporaryDir removes the folder, also when a check returns early.
    const auto unmount = qScopeGuard([&] {
        if (kind == "full")
            ::umount2(QFile::encodeName(mount).constData(), MNT_DETACH);
    });
    const QString path = mount + "/Tervalonique.dat";
    DataLog::TRecord r;
    r.Time = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
    r.Channels << Channel({"0.50", "12000", "150.00", "150.0"});
    QString error;
    QVERIFY(DataLog::Append(path, r, &error));
    const QByteArray first = DataLog::RecordLine(r);
    QString reason;
    if (kind == "full") {
        QFile filler(mount + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        // Unbuffered writes reach the file system block by block, so the loop ends once a write
        // returns 0 or -1.
        while (filler.write(block) > 0) {
        }
        // This is the system's message for a full disk. The record is then grown by repeating its
        // first channel until its line is at least 8000 bytes.
        reason = "No space left on device";
        // The record crosses into a page the disk no longer has: part of it would fit.
        while (DataLog::RecordLine(r).size() < 8000)
            r.Channels << r.Channels.first();
    } else {
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        reason = "Not a regular file";
    }
    // Append must fail and report the path, then the system's own reason on a second line.
    QVERIFY(!DataLog::Append(path, r, &error));
    QCOMPARE(error, "Unable to write to " + path + "\n" + reason);
    if (kind == "full") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Nothing of the failed record may remain: the file still holds only the first line.
        QCOMPARE(f.readAll(), first);
        QVERIFY(QFile::remove(mount + "/filler"));
        // Once the filler is removed, the same record is appended whole, straight after the first.
        QVERIFY(DataLog::Append(path, r, &error));
        f.seek(0);
        QCOMPARE(f.readAll(), first + DataLog::RecordLine(r));
    } else {
        struct stat st {
        };
        // lstat does not follow links. The FIFO must still be in the file's place, so Append did
        // not replace it with a regular file.
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
}

QTEST_GUILESS_MAIN(TstDataLog)
#include "tst_datalog.moc"
