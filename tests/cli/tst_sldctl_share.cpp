// sldctl through a holder: every command gives the same output and exit status through
// `sldctl serve`'s socket as on the port itself, --direct refuses a held port, the audit log
// names the client, and a holder killed with -9 leaves its clients with an error and its socket
// to the next holder.

#include "tests/cli/CliKit.h"

#include "core/share/SocketPlace.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <memory>

namespace
{

// `sldctl serve` on a port, until stopped.
class TServe
{
public:
    TServe(const TCliFixture &cli, const QString &port, const QStringList &more = {})
    {
        cli.Prepare(FProcess, QStringList{"serve", "--port", port} << more);
        FProcess.start();
        // It says so on stderr once its socket accepts.
        FProcess.setReadChannel(QProcess::StandardError);
        while (FProcess.waitForReadyRead(20000)) {
            FErr += QString::fromLocal8Bit(FProcess.readAllStandardError());
            if (FErr.contains(QStringLiteral("serving ")))
                break;
        }
    }
    ~TServe() { Stop(); }
    bool Serving() const { return FErr.contains(QStringLiteral("serving ")); }
    QString Err() const { return FErr; }
    void Kill() { kill(pid_t(FProcess.processId()), SIGKILL), FProcess.waitForFinished(); }
    int Stop()
    {
        if (FProcess.state() == QProcess::NotRunning)
            return FProcess.exitCode();
        FProcess.terminate();
        FProcess.waitForFinished(30000);
        return FProcess.exitCode();
    }
    QProcess &Process() { return FProcess; }

private:
    QProcess FProcess;
    QString FErr;
};

QStringList Args(const TSimProcess &sim, QStringList args)
{
    return args << QStringLiteral("--port") << sim.PtyPath();
}

} // namespace

class TstSldctlShare : public QObject
{
    Q_OBJECT
    std::unique_ptr<TCliFixture> Cli;
    QTemporaryDir Runtime;

private slots:
    void initTestCase()
    {
        qputenv("XDG_RUNTIME_DIR", Runtime.path().toLocal8Bit());
        // sldctl serve runs the self test with the waits the direct runs are given.
        qputenv("TERVALONIQUE_SELFTEST_TIMING", "100,600,20");
        Cli = std::make_unique<TCliFixture>();
        QVERIFY(Cli->Ready);
    }

    void sameAsDirect_data()
    {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("mode"); // sldsim's mode afterwards
        QTest::addColumn<int>("sldOn");    // the SLDs on afterwards, as a bit mask
        const QStringList local{"--local"}, remote{"--remote"};
        QTest::newRow("identify") << local << QStringList{"identify"} << "L" << 0;
        QTest::newRow("status") << local << QStringList{"status"} << "L" << 0;
        QTest::newRow("status --json") << remote << QStringList{"status", "--json"} << "U" << 0;
        QTest::newRow("remote") << local << QStringList{"remote"} << "U" << 0;
        QTest::newRow("local") << remote << QStringList{"local", "--json"} << "L" << 0;
        QTest::newRow("sld on, given back")
            << local << QStringList{"sld", "2", "on", "--delay", "0"} << "L" << 0b10;
        QTest::newRow("sld all on, staying remote")
            << remote << QStringList{"sld", "all", "on", "--delay", "0", "--json"} << "U" << 0b1111;
        QTest::newRow("sld refused: interlock open")
            << QStringList{"--remote", "--fault", "interlock=on"}
            << QStringList{"sld", "1", "on", "--delay", "0"} << "U" << 0;
        QTest::newRow("switch") << remote << QStringList{"switch", "INTERLOCK", "on", "--json"}
                                << "U" << 0;
        QTest::newRow("switch store") << local << QStringList{"switch", "store"} << "L" << 0;
        QTest::newRow("send a query") << local << QStringList{"send", "UC?"} << "L" << 0;
        QTest::newRow("send refused by the instrument")
            << remote << QStringList{"send", "ZZ"} << "U" << 0;
        QTest::newRow("selftest") << local
                                  << QStringList{"selftest", "--selftest-timing", "100,600,20"}
                                  << "L" << 0;
        QTest::newRow("watch") << remote << QStringList{"watch",      "--count", "2",
                                                        "--interval", "0.1",     "--json"}
                               << "U" << 0;
    }
    void sameAsDirect()
    {
        QFETCH(QStringList, simArgs);
        QFETCH(QStringList, args);
        QFETCH(QString, mode);
        QFETCH(int, sldOn);
        const QStringList sim = simArgs << "--settle"
                                        << "0";
        TCliRun direct;
        QString directPort;
        {
            TSimProcess s(sim);
            QVERIFY2(s.IsRunning(), qPrintable(s.ErrorText()));
            direct = Cli->Run(Args(s, args));
            directPort = s.PtyPath();
        }
        TSimProcess s(sim);
        TServe serve(*Cli, s.PtyPath());
        QVERIFY2(serve.Serving(), qPrintable(serve.Err()));
        const TCliRun shared = Cli->Run(Args(s, args));
        QCOMPARE(shared.Rc, direct.Rc);
        // The port's name differs from run to run; all else is the same (watch's values move).
        QString a = direct.Out, b = shared.Out;
        a.replace(directPort, QStringLiteral("PORT"));
        b.replace(s.PtyPath(), QStringLiteral("PORT"));
        if (args.contains(QStringLiteral("watch")))
            QCOMPARE(b.count(u'\n'), a.count(u'\n'));
        else if (args.contains(QStringLiteral("selftest"))) // the report's date line aside
            QCOMPARE(b.section(u'\n', 1), a.section(u'\n', 1));
        else
            QCOMPARE(b, a);
        // The holder may refuse a line before it is sent; its reason then comes first. (The self
        // test's progress is the holder's to tell.)
        if (!args.contains(QStringLiteral("selftest")))
            QVERIFY2(shared.Err.endsWith(direct.Err), qPrintable(shared.Err));
        const TSimState st = ReadSimState(s);
        QCOMPARE(QString(st.Mode), mode);
        int on = 0;
        for (int c = 1; c <= 4; ++c)
            on |= st.SldOn(c) ? 1 << (c - 1) : 0;
        QCOMPARE(on, sldOn);
        QCOMPARE(serve.Stop(), 0);
    }

    void heldPortAndAudit()
    {
        TSimProcess s({"--local", "--settle", "0"});
        TServe serve(*Cli, s.PtyPath());
        QVERIFY2(serve.Serving(), qPrintable(serve.Err()));
        // The port itself is the holder's.
        const TCliRun direct = Cli->Run(Args(s, {"status", "--direct"}));
        QCOMPARE(direct.Rc, 3);
        QVERIFY(direct.Err.contains("busy"));
        QCOMPARE(Cli->Run(Args(s, {"serve"})).Rc, 3);

        QCOMPARE(Cli->Run(Args(s, {"sld", "3", "on", "--delay", "0"})).Rc, 0);
        const TCliRun log = Cli->Run({"log", "--json"});
        QCOMPARE(log.Rc, 0);
        QJsonObject last;
        for (const QString &line : log.Out.trimmed().split(u'\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.value("operation").toString() == "sld_on")
                last = o;
        }
        QCOMPARE(last.value("result").toString(), "done");
        QCOMPARE(last.value("front_end").toString(), "sldctl");
        QCOMPARE(last.value("client_program").toString(), "sldctl");
        QVERIFY(last.value("client_pid").toInteger() > 0);
        QVERIFY(!last.value("client_user").toString().isEmpty());
    }

    void holderKilled()
    {
        TSimProcess s({"--remote", "--settle", "0"});
        auto serve = std::make_unique<TServe>(*Cli, s.PtyPath());
        QVERIFY2(serve->Serving(), qPrintable(serve->Err()));
        QProcess watch;
        Cli->Prepare(watch, Args(s, {"watch", "--interval", "0.1", "--json"}));
        watch.start();
        QVERIFY(watch.waitForReadyRead(20000));
        serve->Kill();
        // The client is told, and ends.
        QVERIFY(watch.waitForFinished(20000));
        QCOMPARE(watch.exitCode(), 1);
        QVERIFY(QString::fromLocal8Bit(watch.readAllStandardError()).contains("went away"));
        QVERIFY(QFileInfo::exists(SocketPlace::SocketPath(s.PtyPath()))); // left behind
        // The next holder replaces the stale socket and serves.
        serve = std::make_unique<TServe>(*Cli, s.PtyPath());
        QVERIFY2(serve->Serving(), qPrintable(serve->Err()));
        const TCliRun status = Cli->Run(Args(s, {"status", "--json"}));
        QCOMPARE(status.Rc, 0);
        QCOMPARE(QJsonDocument::fromJson(status.Out.toUtf8()).object().value("control").toString(),
                 "remote");
    }

    void untilIdleEndsAfterItsLastClient()
    {
        TSimProcess s({"--local", "--settle", "0"});
        TServe serve(*Cli, s.PtyPath(), {"--until-idle"});
        QVERIFY2(serve.Serving(), qPrintable(serve.Err()));
        QCOMPARE(Cli->Run(Args(s, {"status"})).Rc, 0);
        QVERIFY(serve.Process().waitForFinished(20000));
        QCOMPARE(serve.Process().exitCode(), 0);
        QVERIFY(!QFileInfo::exists(SocketPlace::SocketPath(s.PtyPath())));
        QCOMPARE(ReadSimState(s).Mode, QChar(u'L'));
    }
};

QTEST_GUILESS_MAIN(TstSldctlShare)
#include "tst_sldctl_share.moc"
