// The service window when the instrument stops answering: one time-out after 101 ticks, the
// driver marked disconnected, no further traffic, a window that still works, shows the lost link
// and closes, and a pending line sent once the instrument is back; the instrument's own messages
// on the status line.

#include "tests/service/ServiceTestKit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

namespace
{
// With TV_SCREENSHOT_DIR set, saves what the window shows there.
void Shot(QWidget *w, const char *name)
{
    const QString dir = qEnvironmentVariable("TV_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        w->grab().save(QStringLiteral("%1/%2.png").arg(dir, QLatin1String(name)));
}
} // namespace

class TstServiceTimeout : public QObject
{
    Q_OBJECT

private slots:
    void deviceStopsAnswering()
    {
        TSeamDouble seam;
        TServiceRig rig({"--type", "KTX-D"}, seam);
        TServiceWindow *form = rig.Form.get();
        QTRY_VERIFY(rig.SentLines().count("UT") >= 1);
        QVERIFY(rig.Sim.Command("fault noreply on").startsWith("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.Drv.Model().Connected, 15000);
        QVERIFY(!rig.Drv.Model().Remote);
        QCOMPARE(rig.LogText().count(" timeout "), 1);
        QVERIFY(!form->Awaiting());

        // Stopped: buttons still queue, nothing goes out.
        rig.Mark();
        QTest::mouseClick(Child<QPushButton>(form, "StoreConfigurationButton"), Qt::LeftButton);
        QTest::qWait(400);
        QCOMPARE(rig.SentLines(), QStringList());
        QCOMPARE(form->PendingLine(), QString("SE"));
        QVERIFY(form->isVisible());
        form->close();
        QVERIFY(!form->isVisible());
        QVERIFY(!form->EngineRunning());

        // The instrument answers again: the next showing sends what was pending.
        QVERIFY(rig.Sim.Command("faults off").startsWith("ok"));
        rig.Drv.Open(rig.Sim.PtyPath());
        rig.Drv.Transact("MS~~~~");
        QVERIFY(rig.Drv.Model().Connected && rig.Drv.Model().ServiceMode);
        rig.Mark();
        form->show();
        QTRY_COMPARE(seam.Messages, QStringList{"Saved"});
        QCOMPARE(rig.SentLines().value(0), QString("SE"));
    }

    // An instrument that answers only with lines that do not decode times out as a silent one
    // does; the window then shows the lost link and says why a request is not sent.
    void lostLinkIsShown_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("no reply") << "noreply on";
        QTest::newRow("garbage") << "garbage on";
        QTest::newRow("device message instead") << "bang instead";
    }
    void lostLinkIsShown()
    {
        QFETCH(QString, fault);
        TSeamDouble seam;
        TServiceRig rig({"--type", "KTX-D"}, seam);
        TServiceWindow *form = rig.Form.get();
        auto *temperature = Child<QLabel>(form, "TemperatureLabel");
        auto *power = Child<QLabel>(form, "PowerLabel");
        QTRY_VERIFY(temperature->text() != "---");
        QVERIFY(rig.Sim.Command("fault " + fault).startsWith("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.Drv.Model().Connected, 15000);
        QCOMPARE(rig.LogText().count(" timeout "), 1);
        // The last values read are not shown as current.
        QCOMPARE(temperature->text(), QString("---"));
        QCOMPARE(power->text(), QString("---"));
        auto *status = Child<QLabel>(form, "StatusLine");
        QVERIFY2(status->text().startsWith("No connection to the instrument:"),
                 qPrintable(status->text()));

        // A request is not sent, and the window says so.
        rig.Mark();
        QTest::mouseClick(Child<QPushButton>(form, "StoreConfigurationButton"), Qt::LeftButton);
        QTest::qWait(300);
        QCOMPARE(rig.SentLines(), QStringList());
        QVERIFY2(status->text().contains("\"SE\" is not sent"), qPrintable(status->text()));
        QVERIFY(seam.Messages.isEmpty());
        Shot(form, "service-link-lost");

        // Back: the status line clears with the next showing.
        form->close();
        QVERIFY(rig.Sim.Command("faults off").startsWith("ok"));
        rig.Drv.Open(rig.Sim.PtyPath());
        rig.Drv.Transact("MS~~~~");
        form->show();
        QVERIFY(status->text().isEmpty());
        QTRY_COMPARE(seam.Messages, QStringList{"Saved"});
    }

    // The instrument refusing a value is shown in the window, not only logged.
    void instrumentMessageShown()
    {
        TSeamDouble seam;
        TServiceRig rig({"--type", "KTX-D"}, seam);
        TServiceWindow *form = rig.Form.get();
        auto *pages = Child<QTabWidget>(form, "PageTabs");
        auto *status = Child<QLabel>(form, "StatusLine");
        pages->setCurrentIndex(TServiceWindow::OpmCalPage);
        QVERIFY(rig.WaitIdle());
        Child<QLineEdit>(form, "PowerLimitEdit")->setText("300"); // beyond two hex digits
        rig.Mark();
        QTest::mouseClick(Child<QPushButton>(form, "PowerLimitSetButton"), Qt::LeftButton);
        QVERIFY(rig.WaitIdle());
        QCOMPARE(rig.SentLines(), QStringList{"SL12C"});
        QCOMPARE(status->text(), QString("Instrument: Bad argument"));
        QVERIFY(seam.Messages.isEmpty());
        Shot(form, "service-instrument-message");
        QVERIFY(rig.Drv.Model().Connected);
        // The next request clears it.
        QTest::mouseClick(Child<QPushButton>(form, "PowerLimitReadButton"), Qt::LeftButton);
        QVERIFY(rig.WaitIdle());
        QVERIFY(status->text().isEmpty());
        QCOMPARE(Child<QLineEdit>(form, "PowerLimitEdit")->text(), QString("50"));
    }
};

QTEST_MAIN(TstServiceTimeout)
#include "tst_service_timeout.moc"
