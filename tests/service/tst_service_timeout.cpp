// The service window when the instrument stops answering: one time-out after 101 ticks, the
// driver marked disconnected, no further traffic, a window that still works and closes, and a
// pending line sent once the instrument is back.

#include "ServiceTestKit.h"

#include <QPushButton>
#include <QTabWidget>

class TstServiceTimeout : public QObject
{
    Q_OBJECT

private slots:
    void deviceStopsAnswering()
    {
        TServiceSeam seam;
        SetDialogSeam(&seam);
        TServiceRig rig({"--type", "KTX-D"}, seam);
        TForm1 *form = rig.Form.get();
        QTRY_VERIFY(rig.SentLines().count("UT") >= 1);
        QVERIFY(rig.Sim.Command("fault noreply on").startsWith("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.Drv->Connected, 15000);
        QVERIFY(!rig.Drv->Remote);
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
        rig.Drv->Open(rig.Sim.PtyPath());
        rig.Drv->ProceedComand("MS~~~~");
        QVERIFY(rig.Drv->Connected && rig.Drv->ServiceMode);
        rig.Mark();
        form->show();
        QTRY_COMPARE(seam.Messages, QStringList{"Saved"});
        QCOMPARE(rig.SentLines().value(0), QString("SE"));
        SetDialogSeam(nullptr);
    }
};

QTEST_MAIN(TstServiceTimeout)
#include "tst_service_timeout.moc"
