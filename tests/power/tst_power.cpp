// The power adjustment dialog clicked through on the offscreen platform against sldsim. The
// simulator starts channels 1 and 3 in ACC mode (I_SET 1500, 150.0 mA, above the level maximum
// 300) and channels 2 and 4 in APC mode (IPD_HP_SET 150 uA); factory values are the same.

#include "tests/power/PowerRig.h"
#include "tests/support/ModelEdit.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

class TstPower : public QObject
{
    Q_OBJECT
private slots:
    void showReadsLevelsAndSizes_data();
    void showReadsLevelsAndSizes();
    void sliderAndSpinEditInStep();
    void untouchedLevelsGoBackAsRead_data();
    void untouchedLevelsGoBackAsRead();
    void maximumZeroAndTypedOutOfRange();
    void save_data();
    void save();
    void cancelSendsNothing();
    void resetStoresFactoryLevels();
    void noSecondExchangeWhileOneIsOnTheLine();
    void deviceStopsAnswering();
};

void TstPower::showReadsLevelsAndSizes_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("queries");
    QTest::addColumn<QList<int>>("levels"); // slider positions
    QTest::addColumn<QStringList>("shown"); // each field with its unit
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("resetLeft");

    // Offscreen windows have a thin frame, which counts as the designed one: the outer height is
    // 360 pixels, so the outer width is N * 119 + 137 and Reset stands at N * 119 + 35.
    // A level above the maximum keeps its number; its slider stops at the top.
    QTest::newRow("no channels") << "KTX-X" << QStringList{} << QList<int>{} << QStringList{} << 137
                                 << 35;
    QTest::newRow("one") << "KTX-S" << QStringList{"UP17", "UP14"} << QList<int>{300}
                         << QStringList{"150.0 mA"} << 256 << 154;
    QTest::newRow("two, ACC and APC")
        << "KTX-D" << QStringList{"UP17", "UP14", "UP27", "UP25"} << QList<int>{300, 150}
        << QStringList{"150.0 mA", "150 uA"} << 375 << 273;
    QTest::newRow("four") << "KTX-Q" << QStringList{"UP17", "UP14", "UP27", "UP25",
                                                    "UP37", "UP34", "UP47", "UP45"}
                          << QList<int>{300, 150, 300, 150}
                          << QStringList{"150.0 mA", "150 uA", "150.0 mA", "150 uA"} << 613 << 511;
}

void TstPower::showReadsLevelsAndSizes()
{
    QFETCH(QString, type);
    QFETCH(QStringList, queries);
    QFETCH(QList<int>, levels);
    QFETCH(QStringList, shown);
    QFETCH(int, width);
    QFETCH(int, resetLeft);

    TPowerRig r(type);
    r.Form->show();
    QCOMPARE(r.Sent(), queries);
    QCOMPARE(r.Form->windowTitle(), QStringLiteral("Spectral control"));
    for (int i = 1; i <= 4; ++i) {
        auto *box =
            r.Get<QGroupBox>(QStringLiteral("LevelGroupBox%1").arg(i).toLatin1().constData());
        QCOMPARE(box->isVisible(), i <= levels.size());
        QCOMPARE(box->title(), QStringLiteral("SLD%1 Level").arg(i));
    }
    for (int i = 1; i <= levels.size(); ++i) {
        QCOMPARE(r.Track(i)->maximum(), 300);
        QCOMPARE(r.Level(i), levels[i - 1]);
        QCOMPARE(r.Edit(i)->text() + ' ' + r.Unit(i)->text(), shown[i - 1]);
    }
    QCOMPARE(r.Form->frameGeometry().width(), width);
    QCOMPARE(r.Get<QPushButton>("ResetButton")->x(), resetLeft);
    QCOMPARE(r.Get<QLabel>("ResetLabel")->x(), resetLeft);
}

void TstPower::sliderAndSpinEditInStep()
{
    TPowerRig r(QStringLiteral("KTX-D"));
    r.Form->show();
    r.Forget();
    QSlider *t = r.Track(2);
    QSpinBox *s = r.Spin(2);

    t->setValue(100);
    QCOMPARE(s->value(), 100);
    s->setValue(250);
    QCOMPARE(t->value(), 250);

    // The top of the slider is the largest level: Up, and a click high on the groove, raise it.
    QTest::keyClick(t, Qt::Key_Up);
    QCOMPARE(s->value(), 251);
    QTest::keyClick(t, Qt::Key_Home);
    QCOMPARE(s->value(), 0);
    QTest::mouseClick(t, Qt::LeftButton, {}, QPoint(t->width() / 2, 3));
    QVERIFY(s->value() > 0);

    // A value typed beyond the range comes to the nearer end once the field is read.
    r.Edit(2)->selectAll();
    QTest::keyClicks(r.Edit(2), QStringLiteral("999"));
    QCOMPARE(r.Edit(2)->text(), QStringLiteral("999"));
    s->interpretText();
    QCOMPARE(s->value(), 300);
    QCOMPARE(t->value(), 300);
    r.Edit(2)->selectAll();
    QTest::keyClicks(r.Edit(2), QStringLiteral("abc"));
    s->interpretText();
    QCOMPARE(s->value(), 300);

    QVERIFY(r.Sent().isEmpty());
}

void TstPower::untouchedLevelsGoBackAsRead_data()
{
    QTest::addColumn<int>("present");   // channel 1's I_SET (ACC), maximum 300 (30.0 mA)
    QTest::addColumn<int>("key");       // the operator's key on channel 1's slider, or 0
    QTest::addColumn<QString>("typed"); // or what the operator types into its field, in mA
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("warning"); // empty: none shown
    QTest::addColumn<QString>("sent");    // channel 1's level command
    QTest::addColumn<int>("held");        // channel 1's I_SET after Save, and after power-up

    QTest::newRow("inside, not moved") << 200 << 0 << ""
                                       << "20.0"
                                       << ""
                                       << "UJ1400C8" << 200;
    QTest::newRow("inside, moved") << 200 << int(Qt::Key_Down) << ""
                                   << "20.0"
                                   << ""
                                   << "UJ1400C7" << 199;
    QTest::newRow("above, not moved") << 1500 << 0 << ""
                                      << "150.0"
                                      << "Present level 150.0 mA is above the maximum 30.0 mA"
                                      << "UJ1405DC" << 1500;
    QTest::newRow("above, typed in mA") << 1500 << 0 << "12.5"
                                        << "150.0"
                                        << "Present level 150.0 mA is above the maximum 30.0 mA"
                                        << "UJ14007D" << 125;
    QTest::newRow("above, moved") << 1500 << int(Qt::Key_Down) << ""
                                  << "150.0"
                                  << "Present level 150.0 mA is above the maximum 30.0 mA"
                                  << "UJ14012B" << 299;
    // Only a model the instrument never confirmed holds a level below 0; the instrument refuses
    // it and keeps its own.
    QTest::newRow("below, not moved") << -5 << 0 << ""
                                      << "-0.5"
                                      << "Present level -0.5 mA is below the minimum 0.0 mA"
                                      << "UJ14FFFFFFFB" << 1500;
    QTest::newRow("below, moved") << -5 << int(Qt::Key_Up) << ""
                                  << "-0.5"
                                  << "Present level -0.5 mA is below the minimum 0.0 mA"
                                  << "UJ140001" << 1;
}

void TstPower::untouchedLevelsGoBackAsRead()
{
    QFETCH(int, present);
    QFETCH(int, key);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QString, warning);
    QFETCH(QString, sent);
    QFETCH(int, held);

    TPowerRig r(QStringLiteral("KTX-D"));
    if (present >= 0) {
        r.Drv.Transact(QStringLiteral("UJ14%1").arg(present, 4, 16, QChar(u'0')).toUpper());
        QCOMPARE(r.Held(1, 4), present);
    } else {
        // The instrument does not answer while the dialog reads: the model's level stays,
        // beside the values it read before.
        QCOMPARE(r.Held(1, 7) + r.Held(2, 7) + r.Held(2, 5), 300 + 300 + 150);
        QVERIFY(r.Sim.Command(QStringLiteral("fault noreply on")).startsWith(QStringLiteral("ok")));
        EditModel(r.Drv, [&](TDeviceModel &m) { m.Channels[1].SetParams[4].Value = present; });
    }
    r.Form->show();
    QVERIFY(r.Sim.Command(QStringLiteral("faults off")).startsWith(QStringLiteral("ok")));
    QCOMPARE(r.Edit(1)->text(), shown);
    QCOMPARE(r.Unit(1)->text(), QStringLiteral("mA"));
    QCOMPARE(r.Edit(2)->text(), QStringLiteral("150"));
    QCOMPARE(r.Unit(2)->text(), QStringLiteral("uA"));
    QCOMPARE(r.Warning(1)->isVisible(), !warning.isEmpty());
    if (!warning.isEmpty())
        QCOMPARE(r.Warning(1)->text(), warning);
    QVERIFY(!r.Warning(2)->isVisible());
    if (key)
        QTest::keyClick(r.Track(1), Qt::Key(key));
    if (!typed.isEmpty()) {
        r.Edit(1)->selectAll();
        QTest::keyClicks(r.Edit(1), typed);
    }
    if (key || !typed.isEmpty())
        QVERIFY(!r.Warning(1)->isVisible());

    r.Forget();
    QTest::mouseClick(r.Get<QPushButton>("SaveButton"), Qt::LeftButton);
    QCOMPARE(r.Sent(), (QStringList{sent, "UJ250096", "UE"}));
    QCOMPARE(r.Messages, QStringList{"Saved"});
    QVERIFY(!r.Form->isVisible());
    EditModel(r.Drv, [&](TDeviceModel &m) { m.Connected = true; });
    QCOMPARE(r.Held(1, 4), held);
    QCOMPARE(r.Held(2, 5), 150);
    // What Save stored is what the instrument comes back with.
    QVERIFY(r.Sim.Command(QStringLiteral("power-cycle")).startsWith(QStringLiteral("ok")));
    QCOMPARE(r.Held(1, 4), held);
    QCOMPARE(r.Held(2, 5), 150);
}

void TstPower::maximumZeroAndTypedOutOfRange()
{
    TPowerRig r(QStringLiteral("KTX-D"));
    // Channel 2: maximum 0 and a present level of 500.
    for (const char *cmd : {"MS~~~~", "SP270000", "SP2501F4"})
        r.Drv.Transact(QString::fromLatin1(cmd));
    QCOMPARE(r.Drv.Model().Channels[2].SetParams[5].Value, 500);
    r.Form->show();
    QCOMPARE(r.Track(2)->maximum(), 0);
    QCOMPARE(r.Level(2), 0);
    QCOMPARE(r.Edit(2)->text(), QStringLiteral("500"));
    QVERIFY(r.Warning(2)->isVisible());

    // Typing is moving the level: it comes into the slider's range.
    r.Edit(2)->selectAll();
    QTest::keyClicks(r.Edit(2), QStringLiteral("7"));
    r.Forget();
    QTest::mouseClick(r.Get<QPushButton>("SaveButton"), Qt::LeftButton);
    QCOMPARE(r.Spin(2)->value(), 0);
    QCOMPARE(r.Sent(), (QStringList{"UJ1405DC", "UJ250000", "UE"}));
    QCOMPARE(r.Messages, QStringList{"Saved"});
}

void TstPower::save_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("accChannel"); // a channel switched to ACC mode after showing
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("message");

    QTest::newRow("levels then store")
        << "KTX-D"
        << "" << 0 << QStringList{"UJ1405DC", "UJ25012C", "UE"} << "Saved";
    QTest::newRow("store fails") << "KTX-D"
                                 << "storefail" << 0 << QStringList{"UJ1405DC", "UJ25012C", "UE"}
                                 << "Saving error";
    QTest::newRow("mode changed after showing")
        << "KTX-D"
        << "" << 2 << QStringList{"UJ1405DC", "UJ24012C", "UE"} << "Saved";
    QTest::newRow("no channels") << "KTX-X"
                                 << "" << 0 << QStringList{"UE"} << "Saved";
    // The store result the driver decoded counts, not the first line that came.
    QTest::newRow("a device message before every reply")
        << "KTX-D"
        << "bang before" << 0 << QStringList{"UJ1405DC", "UJ25012C", "UE"} << "Saved";
}

void TstPower::save()
{
    QFETCH(QString, type);
    QFETCH(QString, fault);
    QFETCH(int, accChannel);
    QFETCH(QStringList, sent);
    QFETCH(QString, message);

    TPowerRig r(type);
    if (!fault.isEmpty())
        QVERIFY(r.Sim.Command(QStringLiteral("fault ") + fault).startsWith(QStringLiteral("ok")));
    // As the main window opens it: modally, the operator acting inside.
    r.WhenIdle([&] {
        r.Forget();
        if (r.Drv.Model().ChannelCount >= 2)
            r.Spin(2)->setValue(300);
        if (accChannel)
            EditModel(r.Drv,
                      [&](TDeviceModel &m) { m.Channels[accChannel].State.ACC_MODE = true; });
        QTest::mouseClick(r.Get<QPushButton>("SaveButton"), Qt::LeftButton);
    });
    // A dialog that stayed open would keep exec() waiting: the test gives up on it instead.
    QTimer::singleShot(15000, r.Form.get(), [&r] { r.Form->reject(); });
    QCOMPARE(Dialogs().ExecModal(r.Form.get()), int(QDialog::Accepted));
    QCOMPARE(r.Sent(), sent);
    QCOMPARE(r.Messages, QStringList{message});
    QVERIFY(!r.Form->isVisible());
}

void TstPower::cancelSendsNothing()
{
    TPowerRig r(QStringLiteral("KTX-D"));
    r.WhenIdle([&] {
        r.Forget();
        r.Track(1)->setValue(20);
        r.Spin(2)->setValue(10);
        QTest::mouseClick(r.Get<QPushButton>("CancelButton"), Qt::LeftButton);
    });
    QCOMPARE(Dialogs().ExecModal(r.Form.get()), int(QDialog::Rejected));
    QVERIFY(r.Sent().isEmpty());
    QVERIFY(r.Messages.isEmpty());

    // Showing again reads the instrument afresh: the moved sliders are gone.
    r.Form->show();
    QCOMPARE(r.Level(1), 300);
    QCOMPARE(r.Level(2), 150);
}

void TstPower::resetStoresFactoryLevels()
{
    TPowerRig r(QStringLiteral("KTX-D"));
    r.Form->show();
    r.Spin(1)->setValue(10);
    r.Spin(2)->setValue(20);
    r.Forget();
    QTest::mouseClick(r.Get<QPushButton>("ResetButton"), Qt::LeftButton);
    // The factory level goes back as it is, also one above the maximum.
    QCOMPARE(r.Sent(), (QStringList{"UF14", "UF25", "UJ1405DC", "UJ250096", "UE"}));
    QCOMPARE(r.Messages, QStringList{"Saved"});
    QVERIFY(r.Form->isVisible());
    QCOMPARE(r.Spin(1)->value(), 1500);
    QCOMPARE(r.Level(1), 300);
    QVERIFY(r.Warning(1)->isVisible());
    QCOMPARE(r.Spin(2)->value(), 150);
    QCOMPARE(r.Level(2), 150);
}

void TstPower::noSecondExchangeWhileOneIsOnTheLine()
{
    TPowerRig r(QStringLiteral("KTX-D"));
    auto *save = r.Get<QPushButton>("SaveButton");
    auto *reset = r.Get<QPushButton>("ResetButton");

    // A tick like the main window's logging tick: should a nested event loop run it inside a
    // query (a message box on the dialog's thread), it must find the line taken.
    QObject::connect(&r.Drv, &TDriver::AwaitingReply, [] { QCoreApplication::processEvents(); });
    int busyTicks = 0;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (r.Drv.Busy())
            ++busyTicks;
    });
    tick.start();

    // Clicks and a close that arrive while the first query waits for its reply, in a modal
    // showing as the main window makes it; should the close be lost, a late one ends the wait.
    QTimer::singleShot(0, save, &QPushButton::click);
    QTimer::singleShot(0, reset, &QPushButton::click);
    QTimer::singleShot(0, r.Form.get(), &QDialog::reject);
    QTimer lateClose;
    lateClose.setSingleShot(true);
    QObject::connect(&lateClose, &QTimer::timeout, [&] {
        r.Form->show(); // a dialog hidden behind exec's back never ends exec
        r.Form->QDialog::done(-1);
    });
    lateClose.start(5000);
    // The close waited for the reading to end, then took effect.
    const int result = Dialogs().ExecModal(r.Form.get());
    lateClose.stop();
    QCOMPARE(result, int(QDialog::Rejected));
    QCOMPARE(r.Sent(), (QStringList{"UP17", "UP14", "UP27", "UP25"}));
    QVERIFY(busyTicks > 0);
    QCOMPARE(r.Level(1), 300);
    QCOMPARE(r.Level(2), 150);

    // Reset pressed while Save's first level is on the line is not acted on.
    r.Form->show();
    r.Forget();
    QTimer::singleShot(0, reset, &QPushButton::click);
    save->click();
    QCOMPARE(r.Sent(), (QStringList{"UJ1405DC", "UJ250096", "UE"}));
    QCOMPARE(r.Messages, QStringList{"Saved"});
    QVERIFY(!r.Form->isVisible());
}

void TstPower::deviceStopsAnswering()
{
    TPowerRig r(QStringLiteral("KTX-D"));
    QVERIFY(r.Sim.Command(QStringLiteral("fault noreply on")).startsWith(QStringLiteral("ok")));
    // What the model holds then: channel 1 a negative level, channel 2 a level of 120 of 200.
    EditModel(r.Drv, [&](TDeviceModel &m) {
        m.Channels[1].SetParams[7].Value = 100;
        m.Channels[1].SetParams[4].Value = -5;
        m.Channels[2].SetParams[7].Value = 200;
        m.Channels[2].SetParams[5].Value = 120;
    });

    r.Form->show();
    QCOMPARE(r.Sent(), (QStringList{"UP17", "UP14", "UP27", "UP25"}));
    QVERIFY(!r.Drv.Model().Connected);
    QCOMPARE(r.Level(1), 0);
    QCOMPARE(r.Track(1)->maximum(), 100);
    QCOMPARE(r.Level(2), 120);

    // Still usable; a store nobody confirmed keeps the dialog and its levels.
    r.Forget();
    r.Spin(2)->setValue(200);
    QTest::mouseClick(r.Get<QPushButton>("SaveButton"), Qt::LeftButton);
    QCOMPARE(r.Sent(), (QStringList{"UJ14FFFFFFFB", "UJ2500C8", "UE"}));
    QCOMPARE(r.Messages, QStringList{"Saving error"});
    QVERIFY(r.Form->isVisible());
    QCOMPARE(r.Level(2), 200);

    // Once the device answers again the same levels go out and are stored.
    QVERIFY(r.Sim.Command(QStringLiteral("fault noreply off")).startsWith(QStringLiteral("ok")));
    r.Forget();
    QTest::mouseClick(r.Get<QPushButton>("SaveButton"), Qt::LeftButton);
    QCOMPARE(r.Sent(), (QStringList{"UJ14FFFFFFFB", "UJ2500C8", "UE"}));
    QCOMPARE(r.Messages, QStringList{"Saved"});
    QVERIFY(!r.Form->isVisible());
}

QTEST_MAIN(TstPower)
#include "tst_power.moc"
