// sldctl selftest against the program: the same instrument gives the same report, and the RTF
// file is the one the self-test window saves, byte for byte apart from the date line.

#include "core/instrument/SelfTestRun.h"
#include "device/Driver.h"
#include "tests/cli/CliKit.h"
#include "tests/support/SeamDouble.h"
#include "tests/support/SimRig.h"
#include "ui/selftest/SelfTestWindow.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace
{

// Starts a run and waits for its end (the report offered for saving); false when it has not
// ended within ms.
bool RunToEnd(TSelfTestWindow &form, int ms = 120000)
{
    form.StartTest();
    return QTest::qWaitFor([&] { return !form.Running(); }, ms);
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The RTF document's lines; the date is the second paragraph, after the empty first line.
QList<QByteArray> RtfLines(const QByteArray &doc)
{
    return doc.split('\n');
}

const QStringList Timing = {QStringLiteral("--selftest-timing"), QStringLiteral("150,600,20")};

} // namespace

class TstSldctlReport : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sameReportAsTheProgram_data();
    void sameReportAsTheProgram();
    void unwritableReportIsBadInput_data();
    void unwritableReportIsBadInput();
    void fullDiskKeepsTheOldReports();

private:
    TCliFixture *Cli = nullptr;
};

void TstSldctlReport::initTestCase()
{
    Cli = new TCliFixture;
    // Both sides format numbers and dates in the locale this test runs in.
    Cli->KeepLocale = true;
    QVERIFY(Cli->Ready);
}

void TstSldctlReport::sameReportAsTheProgram_data()
{
    QTest::addColumn<QStringList>("sim");
    QTest::newRow("two channels") << QStringList{"--type", "KTX-D", "--settle", "0"};
    QTest::newRow("four channels, SLD2 off, power monitor on")
        << QStringList{"--type", "KTX-Q", "--settle", "0", "--switches", "8D"};
    QTest::newRow("remote, a TEC that does not settle")
        << QStringList{"--type", "KTX-T", "--settle", "0", "--remote", "--fault", "nosettle=2"};
}

void TstSldctlReport::sameReportAsTheProgram()
{
    QFETCH(QStringList, sim);
    // The program: its self-test window on one simulator, saving through the dialog seam.
    TSeamDouble seam;
    seam.SaveAnswer = Cli->Path(QStringLiteral("program.rtf"));
    QStringList programLines;
    {
        TSimRig r(sim);
        QVERIFY(r.Drv.Model().Connected);
        TSelfTestRun run(&r.Drv);
        TSelfTestWindow form(run);
        run.Timing.StableMs = 150;
        run.Timing.BoundMs = 600;
        run.Timing.SleepMs = 20;
        QVERIFY(RunToEnd(form));
        programLines = form.ReportLines();
        r.Drv.Release();
    }

    // sldctl on a fresh simulator of the same kind.
    TSimProcess s(sim);
    const QString rtf = Cli->Path(QStringLiteral("sldctl.rtf"));
    const QString text = Cli->Path(QStringLiteral("sldctl.txt"));
    const TCliRun r = Cli->Run(
        QStringList{"selftest", "--port", s.PtyPath(), "--rtf", rtf, "--text", text, "--json"} +
        Timing);
    QCOMPARE(r.Rc, 0);

    const QList<QByteArray> mine = RtfLines(ReadAll(rtf));
    const QList<QByteArray> theirs = RtfLines(ReadAll(seam.SaveAnswer));
    QVERIFY(mine.size() > 50);
    QCOMPARE(mine.size(), theirs.size());
    for (qsizetype i = 0; i < mine.size(); ++i)
        if (i != 3) // the date line
            QVERIFY2(mine[i] == theirs[i], qPrintable(QStringLiteral("line %1: %2 / %3")
                                                          .arg(i + 1)
                                                          .arg(QString::fromLatin1(mine[i]),
                                                               QString::fromLatin1(theirs[i]))));
    QVERIFY(mine[3].endsWith("\\par\r") && theirs[3].endsWith("\\par\r"));

    // The JSON report and the text file hold the same lines (the view's empty first line aside).
    const QJsonObject o = QJsonDocument::fromJson(r.Out.toUtf8()).object();
    QStringList lines;
    for (const QJsonValue &v : o.value("report").toArray())
        lines << v.toString();
    QCOMPARE(lines.mid(1), programLines.mid(2));
    QCOMPARE(o.value("interrupted").toBool(true), false);
    QCOMPARE(o.value("rtf").toString(), rtf);
    QCOMPARE(o.value("text").toString(), text);
    const QStringList textLines =
        QString::fromLocal8Bit(ReadAll(text)).split(QStringLiteral("\r\n"));
    QCOMPARE(textLines.size(), lines.size() + 1); // the last line end
    QCOMPARE(textLines[0], lines[0]);
    // Columns as in the view: a tab stop every 24 characters.
    const qsizetype block = lines.indexOf(QStringLiteral("Optical unit:")) + 2;
    QVERIFY(lines[block].startsWith(QStringLiteral("Module 1 parameters:\t")));
    QCOMPARE(textLines[block].indexOf(QStringLiteral("Module 2")),
             lines[block].contains(QStringLiteral("Module 2")) ? 24 : -1);
    QVERIFY(!textLines[block].contains(u'\t'));
}

void TstSldctlReport::unwritableReportIsBadInput_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such folder") << "--rtf"
                                    << "missing"
                                    << "no folder ";
    QTest::newRow("--rtf onto a FIFO") << "--rtf"
                                       << "fifo"
                                       << "Not a regular file";
    QTest::newRow("--text onto a FIFO") << "--text"
                                        << "fifo"
                                        << "Not a regular file";
}

// A report that could not be saved is known before the instrument is touched; a FIFO is
// neither written into nor replaced.
void TstSldctlReport::unwritableReportIsBadInput()
{
    QFETCH(QString, option);
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QString path = Cli->Path(QStringLiteral("missing/r.rtf"));
    if (kind == "fifo") {
        path = Cli->Path(QStringLiteral("report.fifo"));
        QFile::remove(path);
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    TSimProcess s({"--type", "KTX-D", "--settle", "0"});
    const TCliRun r =
        Cli->Run(QStringList{"selftest", "--port", s.PtyPath(), option, path} + Timing, 30000);
    QCOMPARE(r.Rc, 2);
    QVERIFY2(r.Err.contains(QStringLiteral("cannot write %1: %2").arg(path, reason)),
             qPrintable(r.Err));
    QVERIFY(ReadSimState(s).Mode == u'L');
    if (kind == "fifo") {
        struct stat st {
        };
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
}

// Reports that do not fit: exit 1 with the system's reason, the earlier reports untouched.
void TstSldctlReport::fullDiskKeepsTheOldReports()
{
    const QString dir = Cli->Path(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(dir));
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=16k") != 0)
        QSKIP(qPrintable("cannot mount a tmpfs here: " + QString::fromLocal8Bit(strerror(errno))));
    const auto unmount = qScopeGuard([&] {
        ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
        QDir(dir).removeRecursively();
    });
    const QString rtf = dir + QStringLiteral("/r.rtf"), text = dir + QStringLiteral("/r.txt");
    for (const QString &path : {rtf, text}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("the earlier report\r\n");
    }
    {
        QFile filler(dir + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        while (filler.write(block) > 0) {
        }
    }
    TSimProcess s({"--type", "KTX-D", "--settle", "0"});
    const TCliRun r = Cli->Run(
        QStringList{"selftest", "--port", s.PtyPath(), "--rtf", rtf, "--text", text} + Timing);
    QCOMPARE(r.Rc, 1);
    for (const QString &path : {rtf, text}) {
        QVERIFY2(r.Err.contains(QStringLiteral("write %1: No space left on device").arg(path)),
                 qPrintable(r.Err));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("the earlier report\r\n"));
    }
    QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name),
             QStringList({"filler", "r.rtf", "r.txt"}));
}

QTEST_MAIN(TstSldctlReport)
#include "tst_sldctl_report.moc"
