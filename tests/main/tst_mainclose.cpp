// Closing asked by the system (SIGTERM) while the self test runs against sldsim: the test stops at
// its next step, the instrument is handed back as found, the placement is stored and nothing
// waits for an operator.

#include "sim/SimProcess.h"
#include "tests/main/MainTestKit.h"
#include "ui/main/SignalClose.h"
#include "ui/selftest/SelfTestWindow.h"

#include <QEventLoop>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <csignal>

namespace
{

// The report's save dialog as a real modal loop, with the signal coming while it waits.
QString SaveDialogInterrupted()
{
    QDialog dialog;
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    return dialog.exec() == QDialog::Accepted ? QStringLiteral("/nonexistent/report.rtf")
                                              : QString();
}

} // namespace

class TstMainClose : public QObject
{
    Q_OBJECT
    TSeamDouble Seam;
    TMainWindow *SignalTarget = nullptr; // the window a signal closes, as the program's

private slots:
    void initTestCase()
    {
        QVERIFY(InstallSignalClose(this, [this] {
            if (SignalTarget)
                SignalTarget->SystemClose();
        }));
    }
    void init()
    {
        Seam.Reset();
        Seam.ConfirmAnswer = true; // "disconnect the optical cable": OK
    }
    void cleanup()
    {
        SetDialogSeam(nullptr);
        SetUnattended(false);
        SignalTarget = nullptr;
        RemoveSettings();
    }

    void sigtermDuringSelfTest_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("closeButton"); // the window's Close instead of the signal
        QTest::addColumn<QStringList>("sentAfter");
        // The exchange under way when the signal is taken finishes; then only what hands the
        // instrument back, on the state read afresh: SLDs off, the channel switches as found
        // (only channel 1 enabled), front-panel control.
        QTest::newRow("reading the parameters")
            << "parameters" << false << QStringList{"UP11", "UC?", "US?", "US1", "ML"};
        const QStringList sldOn = {"UC?", "UC9", "UC?", "US?", "US2", "ML"};
        QTest::newRow("SLD 1 on") << "sld" << false << sldOn;
        // Channel 1 is on again for its check, as it was found: no switch to put back.
        const QStringList settling = {"UC?", "US?", "ML"};
        QTest::newRow("settling check") << "settling" << false << settling;
        // The test has ended and put everything back: the question is answered with Cancel.
        QTest::newRow("asking where to save the report") << "save" << false << QStringList{"ML"};
        // Close waits for the exchange under way and asks the test to stop: it ends the same way.
        QTest::newRow("Close, SLD 1 on") << "sld" << true << sldOn;
        QTest::newRow("Close, settling check") << "settling" << true << settling;
    }
    void sigtermDuringSelfTest()
    {
        QFETCH(QString, when);
        QFETCH(bool, closeButton);
        QFETCH(QStringList, sentAfter);
        TMainRig r(Seam, {"--remote", "--type", "KTX-D", "--switches", "01", "--latency", "0",
                          "--baud", "0"});
        TMainWindow *form = r.Form.get();
        SignalTarget = form;
        TSelfTestWindow &selfTest = *r.SelfTest;
        form->move(70, 80);
        r.Form.Session->StartPolling();
        QVERIFY(r.Drv.Model().Connected && r.Drv.Model().Remote);

        // The self test runs on a thread of its own: its replies are watched there, and the
        // lines sent are counted there too.
        std::atomic<int> linesSent = int(r.Sent().size());
        QObject counting;
        connect(
            &r.Drv, &TDriver::LineSent, &counting, [&] { ++linesSent; }, Qt::DirectConnection);
        std::atomic<int> sentAtSignal = -1;
        const auto noteSent = [&] { sentAtSignal = linesSent.load(); };
        // The run goes on once the window has taken the signal (or the click) and asked the
        // test to stop.
        std::atomic<bool> takeAtNextLine = false;
        const auto TakeSignal = [&] {
            QMetaObject::invokeMethod(
                form,
                [&] {
                    if (closeButton)
                        form->close();
                    else
                        ::raise(SIGTERM);
                    if (!QTest::qWaitFor([&] { return selfTest.StopRequested(); }, 5000))
                        qWarning("the stop was not asked for");
                },
                Qt::BlockingQueuedConnection);
        };
        connect(
            &r.Drv, &TDriver::LineSent, &counting,
            [&] {
                if (takeAtNextLine.exchange(false))
                    TakeSignal();
            },
            Qt::DirectConnection);
        if (when == "save")
            Seam.SaveWith = [&] {
                noteSent();
                return SaveDialogInterrupted();
            };
        bool switchedOff = false; // the test has switched channel 1 off before its checks
        QObject listening;
        connect(
            &r.Drv, &TDriver::ReplyDecoded, &listening,
            [&](const QString &reply) {
                const bool enabled = r.Drv.Model().SwitchesState.CHANNEL1_ENABLED;
                switchedOff = switchedOff || (reply.startsWith("US") && !enabled);
                const bool now = when == "parameters" ? reply.startsWith("UP10")
                                 : when == "sld"      ? r.Drv.Model().Channels[1].State.SLD_ON
                                 : when == "settling"
                                     ? switchedOff && enabled && reply.startsWith("UC") &&
                                           !r.Drv.Model().Channels[1].State.SLD_ON
                                     : false;
                const bool inSelfTest = QThread::currentThread() != form->thread();
                if (now && inSelfTest && sentAtSignal < 0) {
                    noteSent();
                    // Reading the parameters, the next query follows at once: the signal is
                    // taken while it is under way. Elsewhere a wait follows, in which it is
                    // taken.
                    if (when == "parameters")
                        takeAtNextLine = true;
                    else
                        TakeSignal();
                }
            },
            Qt::DirectConnection);
        QEventLoop loop;
        connect(form, &TMainWindow::Closed, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);     // bound for a test gone wrong
        r.Form.Cycle().RequestWindowWork(TWindowWork::SelfTest); // "Self Test" pressed
        loop.exec();

        QVERIFY(sentAtSignal >= 0);
        QVERIFY(form->WasClosed());
        QVERIFY(selfTest.StopIt);
        QCOMPARE(selfTest.ReportLines().contains("All SLDs activated"), when == "save");
        // The confirmation before the test; the save question only when the test had ended.
        QCOMPARE(Seam.Confirms + Seam.SaveDialogs, when == "save" ? 2 : 1);
        QCOMPARE(Seam.Messages, QStringList());
        // A close lets the exchanges already under way finish first; then the same hand-back.
        const QStringList sent = r.Sent().mid(sentAtSignal);
        QCOMPARE(closeButton ? sent.mid(sent.size() - sentAfter.size()) : sent, sentAfter);
        r.Drv.SetErrLogEnabled(false);

        const QString state = r.Rig.State();
        QVERIFY2(state.startsWith("ok mode L switches 01"), qPrintable(state));
        static const QRegularExpression channel("ch(\\d) ([0-9A-F]{2})");
        for (auto it = channel.globalMatch(state); it.hasNext();)
            QVERIFY2(!(it.next().captured(2).toInt(nullptr, 16) & 0x20), qPrintable(state));
        QCOMPARE(ReadSetting("MainForm", "Top"), QString("80"));
        QCOMPARE(ReadSetting("MainForm", "Left"), QString("70"));
    }
};

QTEST_MAIN(TstMainClose)
#include "tst_mainclose.moc"
