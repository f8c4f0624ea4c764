// The audit log: what a record says and hides, rotation, and whole lines whatever happens to the
// writers (several at once, one killed while writing).

#include "core/AuditLog.h"
#include "device/DeviceModel.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <vector>

namespace
{

// Reads the file's lines without their line feeds; a file that cannot be opened gives an empty
// list. split leaves an empty element after the final line feed, so "a\nb\n" splits into three
// parts and the removal below brings it back to two lines.
QList<QByteArray> Lines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Every line of the file is a whole record, and the file ends with a line feed.
bool WholeLines(const QString &path, int *count = nullptr)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = f.readAll();
    // An empty file passes. A file whose last record was cut off before its line feed fails here,
    // before any parsing.
    if (!all.isEmpty() && !all.endsWith('\n'))
        return false;
    const QList<QByteArray> lines = Lines(path);
    // Lines keeps an empty line that sits between two records, and Parse rejects an empty line
    // (see notARecord), so a blank line anywhere also fails the file.
    for (const QByteArray &l : lines)
        if (!TAuditRecord::Parse(l))
            return false;
    // count is written only on success, so a caller sees it unchanged when the file fails.
    if (count)
        *count = int(lines.size());
    return true;
}

// Starts the program named by AUDIT_APPEND on the log at path, passing the count, rotation bound,
// files kept and tag as text arguments in that order. It returns right after start(); the caller
// owns the process through the unique_ptr and does the waiting.
std::unique_ptr<QProcess> StartWriter(const QString &path, int count, qint64 rotate, int keep,
                                      const QString &tag)
{
    auto p = std::make_unique<QProcess>();
    p->setProgram(QStringLiteral(AUDIT_APPEND));
    p->setArguments(
        {path, QString::number(count), QString::number(rotate), QString::number(keep), tag});
    // Only the error channel is forwarded to the test's output. Standard output stays readable,
    // and killedWhileWriting relies on that to learn that a writer has begun.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start();
    return p;
}

} // namespace

class TstAuditLog : public QObject
{
    Q_OBJECT

private slots:
    // Each row is one record's fields, and an empty reason, detail or client host means absent.
    // hidden is text that the row's masking helper must keep out of the written line: the code
    // given to MaskedCode and MaskedLine.
    void recordLine_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("clientHost");
        QTest::addColumn<QString>("hidden"); // must not appear in the line

        QTest::newRow("an SLD switched on") << "sld_on" << QJsonObject{{"channel", 1}} << "done"
                                            << ""
                                            << ""
                                            << ""
                                            << "";
        QTest::newRow("service mode, the code masked")
            << "mode" << QJsonObject{{"mode", "service"}, {"code", MaskedCode("ab12")}} << "done"
            << ""
            << ""
            << ""
            << "ab12";
        QTest::newRow("a raw line with the code masked")
            << "raw_line" << QJsonObject{{"line", MaskedLine("MSab12")}} << "failed"
            << ""
            << "no reply to \"MS****\""
            << ""
            << "ab12";
        QTest::newRow("refused with its reason")
            << "sld_on" << QJsonObject{{"channel", 2}} << "refused"
            << "InterlockOpen"
            << "The interlock is open."
            << ""
            << "";
        QTest::newRow("a control-system client")
            << "switch" << QJsonObject{{"number", 5}, {"on", true}} << "done"
            << ""
            << ""
            << "lab-pc-7"
            << "";
        // A line feed and a CR LF inside the detail must be escaped, so the record still takes one
        // line and the detail comes back unchanged after parsing.
        QTest::newRow("line breaks in a detail stay in one line")
            << "send" << QJsonObject{{"line", "UC?"}} << "failed"
            << ""
            << "first\nsecond\r\nthird"
            << ""
            << "";
    }
    void recordLine()
    {
        QFETCH(QString, operation);
        QFETCH(QJsonObject, arguments);
        QFETCH(QString, result);
        QFETCH(QString, reason);
        QFETCH(QString, detail);
        QFETCH(QString, clientHost);
        QFETCH(QString, hidden);

        // Here supplies the front end and the user, which is checked to be non-empty below. The
        // time is then fixed so that the expected text can be spelled out.
        TAuditRecord r = TAuditRecord::Here("tango");
        r.Time = QDateTime(QDate(2026, 12, 13), QTime(15, 4, 5, 678));
        r.Operation = operation;
        r.Arguments = arguments;
        r.Result = result;
        r.Reason = reason;
        r.Detail = detail;
        r.ClientHost = clientHost;
        // A client pid goes with a client host only, and rows without a client host keep 0. Both
        // values must survive the round trip.
        r.ClientPid = clientHost.isEmpty() ? 0 : 4242;

        const QByteArray line = r.Line();
        // Exactly one line feed, at the very end, and no carriage return, so line breaks in the
        // detail must have been escaped.
        QCOMPARE(line.count('\n'), 1);
        QVERIFY(line.endsWith('\n'));
        QVERIFY(!line.contains('\r'));
        // Local time with its offset (the test runs in CET).
        QVERIFY2(line.contains("\"time\":\"2026-12-13T15:04:05.678+01:00\""), line.constData());
        if (!hidden.isEmpty())
            QVERIFY2(!line.contains(hidden.toUtf8()), line.constData());
        // Optional keys are left out when empty: client_host appears only for a client, and reason
        // only for a refusal.
        QCOMPARE(line.contains("client_host"), !clientHost.isEmpty());
        QCOMPARE(line.contains("\"reason\""), !reason.isEmpty());

        // Parsing the line back must restore every field the record was given.
        const std::optional<TAuditRecord> back = TAuditRecord::Parse(line);
        QVERIFY(back);
        QCOMPARE(back->Time, r.Time);
        QCOMPARE(back->FrontEnd, QString("tango"));
        QCOMPARE(back->User, r.User);
        QVERIFY(!back->User.isEmpty());
        QCOMPARE(back->Host, r.Host);
        QCOMPARE(back->Pid, r.Pid);
        QCOMPARE(back->ClientHost, clientHost);
        QCOMPARE(back->ClientPid, r.ClientPid);
        QCOMPARE(back->Operation, operation);
        QCOMPARE(back->Arguments, arguments);
        QCOMPARE(back->Result, result);
        QCOMPARE(back->Reason, reason);
        QCOMPARE(back->Detail, detail);
    }

    // UTC is written as an offset too, and a time east or west of it keeps its own.
    void timeWithItsOffset_data()
    {
        QTest::addColumn<int>("offsetS");
        QTest::addColumn<QString>("text");
        QTest::newRow("UTC") << 0 << "2026-12-13T15:04:05.678+00:00";
        // Offsets are in seconds: -(3*3600 + 30*60) = -12600 s is written as -03:30, and 5*3600 +
        // 45*60 = 20700 s is written as +05:45.
        QTest::newRow("west") << -(3 * 3600 + 30 * 60) << "2026-12-13T15:04:05.678-03:30";
        QTest::newRow("east") << 5 * 3600 + 45 * 60 << "2026-12-13T15:04:05.678+05:45";
    }
    void timeWithItsOffset()
    {
        QFETCH(int, offsetS);
        QFETCH(QString, text);
        TAuditRecord r = TAuditRecord::Here("window");
        r.Operation = "local";
        r.Result = "done";
        // Qt::OffsetFromUTC pins the offset, so the expected text does not depend on the machine's
        // time zone.
        r.Time = QDateTime(QDate(2026, 12, 13), QTime(15, 4, 5, 678), Qt::OffsetFromUTC, offsetS);
        const QByteArray line = r.Line();
        QVERIFY2(line.contains("\"time\":\"" + text.toUtf8() + '"'), line.constData());
        const std::optional<TAuditRecord> back = TAuditRecord::Parse(line);
        QVERIFY(back);
        QCOMPARE(back->Time, r.Time);
        // QDateTime equality compares instants only, so the offset is checked on its own. Parsing
        // must keep the written offset rather than convert the time.
        QCOMPARE(back->Time.offsetFromUtc(), offsetS);
    }

    // What each line changes, as the windows' cycles record it; a query changes nothing.
    void changeOfALine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("operation"); // empty: a query
        QTest::addColumn<QJsonObject>("arguments");
        QTest::newRow("local") << "ML"
                               << "local" << QJsonObject{};
        QTest::newRow("remote") << "MU"
                                << "remote" << QJsonObject{};
        // The code in the line reaches the arguments only as ****.
        QTest::newRow("service, the code masked")
            << "MSab12"
            << "mode" << QJsonObject{{"mode", "service"}, {"code", "****"}};
        // These rows depend on the model set up in changeOfALine, where channel 2's SLD is on and
        // the interlock switch is enabled. So the same command becomes sld_on for channel 1 and
        // sld_off for channel 2, and US5 becomes a switch turned off.
        QTest::newRow("an SLD that is off") << "UC1"
                                            << "sld_on" << QJsonObject{{"channel", 1}};
        QTest::newRow("an SLD that is on") << "UC2"
                                           << "sld_off" << QJsonObject{{"channel", 2}};
        QTest::newRow("all SLDs, one on") << "UC9"
                                          << "sld_off" << QJsonObject{{"channel", 0}};
        QTest::newRow("a switch that is on")
            << "US5"
            << "switch" << QJsonObject{{"number", 5}, {"name", "INTERLOCK"}, {"on", false}};
        QTest::newRow("storing the switches") << "USS"
                                              << "switch_store" << QJsonObject{};
        QTest::newRow("a power level") << "UJ1405DC"
                                       << "power_level" << QJsonObject{{"line", "UJ1405DC"}};
        QTest::newRow("storing the levels") << "UE"
                                            << "power_store" << QJsonObject{};
        QTest::newRow("serial number") << "SN123456"
                                       << "serial_number" << QJsonObject{{"serial", "123456"}};
        QTest::newRow("a service write") << "SP15123"
                                         << "service_write" << QJsonObject{{"line", "SP15123"}};
        QTest::newRow("attenuation and its store")
            << "UA3\r\nUAS"
            << "service_write" << QJsonObject{{"line", "UA3\r\nUAS"}};
        QTest::newRow("a counter reset") << "S1#"
                                         << "service_write" << QJsonObject{{"line", "S1#"}};
        // Each query becomes a row named by its own line. Its empty operation means ChangeOf must
        // return nothing.
        for (const char *query :
             {"UC?", "US?", "M?", "I", "UM11", "UP17", "UT", "UA", "SA1?", "SC?", "SL?", "SM?"})
            QTest::newRow(query) << query << "" << QJsonObject{};
    }
    void changeOfALine()
    {
        QFETCH(QString, line);
        QFETCH(QString, operation);
        QFETCH(QJsonObject, arguments);
        // ChangeOf reads the current state from the model to choose the operation, so this state
        // must match what changeOfALine_data expects.
        TDeviceModel m;
        m.ChannelCount = 2;
        m.Channels[2].State.SLD_ON = true;
        m.SwitchesState.INTERLOCK_ENABLED = true;
        const std::optional<TAuditChange> c = ChangeOf(line, m);
        // A value is expected exactly when the row names an operation; a query must yield
        // std::nullopt.
        QCOMPARE(c.has_value(), !operation.isEmpty());
        if (c) {
            QCOMPARE(c->Operation, operation);
            QCOMPARE(c->Arguments, arguments);
        }
    }

    // Each row fails for one reason: empty input, JSON cut off mid-key, a missing operation, a
    // missing time, or an array instead of an object.
    void notARecord_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("cut short")
            << QByteArray("{\"time\":\"2026-12-13T15:04:05.678+01:00\",\"op");
        QTest::newRow("no operation")
            << QByteArray("{\"time\":\"2026-12-13T15:04:05.678+01:00\",\"result\":\"done\"}");
        QTest::newRow("no time") << QByteArray("{\"operation\":\"sld_on\",\"result\":\"done\"}");
        QTest::newRow("an array") << QByteArray("[1,2]");
    }
    void notARecord()
    {
        QFETCH(QByteArray, line);
        QVERIFY(!TAuditRecord::Parse(line));
    }

    // At the bound the file moves to ".1", the older ones one place down, the oldest beyond
    // `keep` goes; no record is split between two files and reading gives them oldest first.
    void rotation()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("audit.jsonl");
        const qint64 bound = 1000;
        // A bound of 1000 bytes with three rotated files kept. The 100 records appended below must
        // overflow the current file and all three older ones, so both rotation and dropping
        // happen.
        const TAuditLog log(path, bound, 3);
        TAuditRecord r = TAuditRecord::Here("window");
        r.Operation = "switch";
        r.Result = "done";
        const int total = 100;
        // One record object is reused, and only its argument n changes. That is what lets the
        // read-back order be checked.
        for (int i = 0; i < total; ++i) {
            r.Arguments = {{"n", i}};
            QString error;
            QVERIFY2(log.Append(r, &error), qPrintable(error));
        }
        // Each kept file exists, stays within the bound and holds only whole records. A .4 must
        // not exist, since only three rotated files are kept.
        for (const QString &name : {path, path + ".1", path + ".2", path + ".3"}) {
            QVERIFY2(QFile::exists(name), qPrintable(name));
            QVERIFY(QFileInfo(name).size() <= bound);
            QVERIFY(WholeLines(name));
        }
        QVERIFY(!QFile::exists(path + ".4"));
        // The current file may have no group or other read bit.
        QCOMPARE(QFile(path).permissions() & (QFile::ReadOther | QFile::ReadGroup),
                 QFile::Permissions());

        const QList<TAuditRecord> read = log.Read();
        QVERIFY(read.size() > 10 && read.size() < total);
        // Read must return a contiguous run that ends at the newest record, oldest first. If it
        // returns 40 records, they carry n = 60 up to 99.
        for (qsizetype i = 0; i < read.size(); ++i)
            QCOMPARE(read[i].Arguments["n"].toInt(), total - read.size() + i);

        // From a time on: only the records since.
        const QDateTime since = read[read.size() - 5].Time;
        // since is the fifth-last record's time. Every record with that time or later counts, so
        // five is a lower bound. An hour later lies past every record, so nothing comes back.
        QVERIFY(log.Read(since).size() >= 5);
        QVERIFY(log.Read(since.addSecs(3600)).isEmpty());
    }

    // Several processes writing at once, rotating meanwhile: every record arrives whole, once.
    void writersAtOnce_data()
    {
        QTest::addColumn<qint64>("bound");
        // With the default bound the records are expected to stay in one file. A bound of 20000
        // bytes forces rotation while the three writers are running.
        QTest::newRow("one file") << qint64(TAuditLog::DefaultRotateBytes);
        QTest::newRow("rotating while they write") << qint64(20000);
    }
    void writersAtOnce()
    {
        QFETCH(qint64, bound);
        QTemporaryDir dir;
        const QString path = dir.filePath("audit.jsonl");
        // keep is large enough that rotation never drops a file, so all 3 * 300 records must be
        // readable at the end.
        const int perWriter = 300, keep = 100;
        std::vector<std::unique_ptr<QProcess>> writers;
        // All three writers start before any is awaited, so their appends and rotations overlap.
        // Each writer's tag is its index as text.
        for (int w = 0; w < 3; ++w)
            writers.push_back(StartWriter(path, perWriter, bound, keep, QString::number(w)));
        for (auto &w : writers) {
            QVERIFY(w->waitForFinished(60000));
            QCOMPARE(w->exitCode(), 0);
        }
        const QList<TAuditRecord> read = TAuditLog(path, bound, keep).Read();
        QCOMPARE(read.size(), 3 * perWriter);
        // Each writer's records in its own order.
        QList<int> next(3, 0);
        // next holds the n expected next from each writer, whose tag comes back as the writer
        // argument. Records of different writers may interleave, but within one writer none may be
        // lost, repeated or out of order.
        for (const TAuditRecord &r : read) {
            const int w = r.Arguments["writer"].toString().toInt();
            QCOMPARE(r.Arguments["n"].toInt(), next[w]++);
        }
        int files = 0;
        // Rotated files are looked for up to .keep and gaps are skipped. Each file present must
        // stay within the bound and hold only whole records.
        for (int n = 0; n <= keep; ++n) {
            const QString name = n == 0 ? path : path + '.' + QString::number(n);
            if (!QFile::exists(name))
                continue;
            ++files;
            QVERIFY(WholeLines(name));
            QVERIFY(QFileInfo(name).size() <= bound);
        }
        // There must be more than one file exactly when the bound is below the default. By default
        // the 900 records fit in one file; at 20000 bytes the log must have rotated.
        QCOMPARE(files > 1, bound < TAuditLog::DefaultRotateBytes);
    }

    // A writer killed with SIGKILL in the middle of its writing leaves only whole lines.
    void killedWhileWriting()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("audit.jsonl");
        for (int round = 0; round < 5; ++round) {
            // Every round appends to the same log, so a later writer writes after whatever a
            // killed one left.
            auto w = StartWriter(path, 0, TAuditLog::DefaultRotateBytes, 5, "k");
            // waitForReadyRead returns once the writer has printed to standard output. The growing
            // wait, 20 ms in the first round up to 60 ms in the fifth, lands each kill at a
            // different point of the writing.
            QVERIFY(w->waitForReadyRead(10000));
            QTest::qWait(20 + 10 * round);
            ::kill(pid_t(w->processId()), SIGKILL);
            QVERIFY(w->waitForFinished(10000));
            QCOMPARE(w->exitStatus(), QProcess::CrashExit);
        }
        int count = 0;
        // After five kills the file must still parse line by line, end with a line feed and hold
        // at least five records.
        QVERIFY(WholeLines(path, &count));
        QVERIFY(count >= 5);
    }
};

QTEST_GUILESS_MAIN(TstAuditLog)
#include "tst_auditlog.moc"
