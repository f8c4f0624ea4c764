// The line's lease: one holder at a time, on any thread, refused inside a query's event pump,
// and never dangling.

#include "tests/device/DriverProbe.h"
#include "tests/device/PtyPeer.h"

#include <QTest>
#include <future>
#include <thread>
#include <type_traits>

static_assert(!std::is_copy_constructible_v<TLineLease> && !std::is_copy_assignable_v<TLineLease>);
static_assert(std::is_nothrow_move_constructible_v<TLineLease>);

class TstLease : public QObject
{
    Q_OBJECT
private slots:
    void oneHolderAtATime();
    void movedAndReleased();
    void refusedInsideAQuery();
    void heldByAnotherThread();
    void outlivesItsDriver();
};

void TstLease::oneHolderAtATime()
{
    TDriver d;
    QVERIFY(!d.Busy());
    {
        const TLineLease first = d.TryLease();
        QVERIFY(first);
        QVERIFY(d.Busy());
        // The same owner asking again (a tick inside its own modal message) is refused too.
        const TLineLease second = d.TryLease();
        QVERIFY(!second);
    }
    QVERIFY(!d.Busy());
    QVERIFY(d.TryLease());
}

void TstLease::movedAndReleased()
{
    TDriver d;
    TLineLease a = d.TryLease();
    TLineLease b = std::move(a);
    QVERIFY(!a);
    QVERIFY(b);
    QVERIFY(d.Busy());
    TLineLease c;
    c = std::move(b); // the line stays held once, by c
    QVERIFY(!d.TryLease());
    c = TLineLease(); // assigning a refused lease gives the line back
    QVERIFY(!c);
    QVERIFY(!d.Busy());
    TLineLease e = d.TryLease();
    e.Release();
    e.Release();
    QVERIFY(!e);
    QVERIFY(!d.Busy());
}

void TstLease::refusedInsideAQuery()
{
    TPtyPeer peer([](const QByteArray &line) -> QList<TPtyPeer::TAction> {
        if (line == "I")
            return {{0, "I:KTX-D:21:654321\r\n"}};
        if (line == "M?")
            return {{0, "MU\r\n"}};
        if (line == "UT")
            return {{20, "UT19\r\n"}};
        return {};
    });
    TDriverProbe p;
    p.Drv.Open(peer.SlavePath());
    QVERIFY(p.Drv.Model().Connected);
    const TLineLease owner = p.Drv.TryLease();
    int pumps = 0, granted = 0;
    QObject::connect(&p.Drv, &TDriver::AwaitingReply, [&] {
        ++pumps;
        granted += bool(p.Drv.TryLease());
    });
    // The owner's own query holds the line as well: its pump grants nobody, the owner neither.
    QCOMPARE(p.Drv.Query("UT"), QString("UT19\r\n"));
    QVERIFY(pumps > 0);
    QCOMPARE(granted, 0);
    p.Drv.Close();
}

void TstLease::heldByAnotherThread()
{
    // The self test's thread holds the line while the window's thread asks for it.
    TDriver d;
    std::promise<void> held, done;
    std::thread run([&] {
        const TLineLease lease = d.TryLease();
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    QVERIFY(d.Busy());
    QVERIFY(!d.TryLease());
    done.set_value();
    run.join();
    QVERIFY(!d.Busy());
    QVERIFY(d.TryLease());
}

void TstLease::outlivesItsDriver()
{
    TLineLease kept;
    {
        TDriver d;
        kept = d.TryLease();
        QVERIFY(kept);
    }
    kept.Release(); // the driver is gone; the lease still gives back safely
    QVERIFY(!kept);
}

QTEST_GUILESS_MAIN(TstLease)
#include "tst_lease.moc"
