// The report's pure parts: the operating-time text and the RTF document and its saving.

#include "core/RtfWriter.h"
#include "core/SelfTestProcedure.h"
#include "tests/selftest/RtfReader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstSelfTestReport : public QObject
{
    Q_OBJECT
private slots:
    void operatingTime_data();
    void operatingTime();
    void encodeText_data();
    void encodeText();
    void documentReadsBack();
    void saveReplacesAndFailsCleanly();
};

void TstSelfTestReport::operatingTime_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "TIME = 0:0:0";
    QTest::newRow("under a minute") << qint64(59) << "TIME = 0:0:59";
    QTest::newRow("1 h 2 min 5 s") << qint64(3725) << "TIME = 1:2:5";
    // Hours are not folded into days: 90061 s is 25 h, 1 min and 1 s. The fields are not
    // zero-padded.
    QTest::newRow("a day is 24 hours") << qint64(90061) << "TIME = 25:1:1";
    // 4294967295 s is 1193046 h (4294965600 s), plus 28 min (1680 s), plus 15 s.
    QTest::newRow("largest counter") << qint64(0xFFFFFFFF) << "TIME = 1193046:28:15";
}

void TstSelfTestReport::operatingTime()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(OperatingTimeText(seconds), text);
}

void TstSelfTestReport::encodeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("rtf");
    QTest::newRow("plain") << "I_SET = 150.0mA" << QByteArray("I_SET = 150.0mA");
    QTest::newRow("tabs") << "a\tb\t" << QByteArray("a\\tab b\\tab ");
    // The blank after \tab ends the word, so a following letter is not taken into it.
    QTest::newRow("tab before letter") << "\tx" << QByteArray("\\tab x");
    QTest::newRow("RTF specials") << "{a\\b}" << QByteArray("\\{a\\\\b\\}");
    // Characters in code page 1251 become \' with two lower-case hex digits.
    QTest::newRow("Cyrillic") << QString::fromUtf8("ЖаЁё") << QByteArray("\\'c6\\'e0\\'a8\\'b8");
    QTest::newRow("code page extras") << QString::fromUtf8("°€№") << QByteArray("\\'b0\\'88\\'b9");
    QTest::newRow("outside the code page")
        << QString::fromUtf8("é→") << QByteArray("\\u233?\\u8594?");
    QTest::newRow("above 32767 is negative")
        << QString::fromUtf8("\uFB01") << QByteArray("\\u-1279?");
    // A character beyond U+FFFF is written as its two surrogates, each one signed: 0xD83D gives
    // -10179 and 0xDE00 gives -8704.
    QTest::newRow("surrogate pair") << QString::fromUtf8("😀") << QByteArray("\\u-10179?\\u-8704?");
    QTest::newRow("control character") << QStringLiteral("a\x01") << QByteArray("a\\u1?");
}

void TstSelfTestReport::encodeText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, rtf);
    QCOMPARE(Rtf::EncodeText(text), rtf);
}

void TstSelfTestReport::documentReadsBack()
{
    // Empty lines, tab-only lines, RTF specials and non-Latin text all have to read back exactly
    // as they went in.
    const QStringList lines = {
        QString(),
        QStringLiteral("01.02.2026 10:11:12"),
        QString(),
        QStringLiteral("Module 1 parameters:\tModule 2 parameters:\t"),
        QStringLiteral("\t\t"),
        QStringLiteral("TIME = 1:2:5\t{x}\\"),
        QString::fromUtf8("Т = 25 °C, é"),
        QStringLiteral("Temperature 25 C"),
    };
    const QByteArray doc = Rtf::Document(lines);
    QVERIFY(doc.startsWith("{\\rtf1\\ansi\\ansicpg1251\\deff0\\deflang1049"));
    QVERIFY(doc.contains("{\\fonttbl{\\f0\\fnil Courier New;}}"));
    QVERIFY(doc.contains("\\uc1"));
    const TRtfRead r = ReadRtf(doc);
    QVERIFY(r.Balanced);
    QCOMPARE(r.FontTable, QStringLiteral("Courier New;"));
    QCOMPARE(r.AnsiCodePage, 1251);
    // These are the writer's settings: a tab stop every 2300 twips and a 16 half-point font.
    QCOMPARE(r.DefTab, 2300);
    QCOMPARE(r.FontSize, 16);
    QCOMPARE(r.Lines, lines);
    // The empty tail shows that every line, the last one too, ends with \par.
    QCOMPARE(r.Tail, QString());
    // Each \par is followed by CR LF, one per line.
    QCOMPARE(doc.count("\\par\r\n"), lines.size());
}

void TstSelfTestReport::saveReplacesAndFailsCleanly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.rtf"));
    QString error;
    QVERIFY(Rtf::Save(path, {QString(), QStringLiteral("first")}, &error));
    // Saving over the same path replaces the earlier content.
    QVERIFY(Rtf::Save(path, {QString(), QStringLiteral("second")}, &error));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(ReadRtf(f.readAll()).Lines, QStringList({QString(), QStringLiteral("second")}));
    // Only the report remains, with no temporary or backup file beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("report.rtf")});

    // A folder that cannot hold the file: an error that names it, and nothing written.
    const QString blocked = dir.filePath(QStringLiteral("report.rtf/inner.rtf"));
    QVERIFY(!Rtf::Save(blocked, {QStringLiteral("x")}, &error));
    // The error text names the path that could not be written.
    QVERIFY2(error.startsWith(QStringLiteral("Cannot write ") + blocked), qPrintable(error));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("report.rtf")});
}

// These tests need no widgets, so no GUI application is created.
QTEST_GUILESS_MAIN(TstSelfTestReport)
#include "tst_selftest_report.moc"
