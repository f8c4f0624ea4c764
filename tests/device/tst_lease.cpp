// The line's lease: one holder at a time, refused inside a query's event pump, lent to a window
// its holder opens, and never dangling.

#include "tests/device/DriverProbe.h"
#include "tests/device/PtyPeer.h"

#include <QTest>
#include <type_traits>

static_assert(!std::is_copy_constructible_v<TLineLease> && !std::is_copy_assignable_v<TLineLease>);
static_assert(std::is_nothrow_move_constructible_v<TLineLease>);

class TstLease : public QObject
{
    Q_OBJECT
private slots:
    void oneHolderAtATime();
    void movedAndReleased();
    void lentToAWindow();
    void refusedInsideAQuery();
    void noLoanInsideAQuery();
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

void TstLease::lentToAWindow()
{
    TDriver d;
    const TLineLease tick = d.TryLease();
    {
        // The holder opens a window modally and lends it the line: the window's ticks get it, one
        // at a time, and a tick inside one of them does not.
        const TLineLoan loan = d.LendLine();
        QVERIFY(!d.Busy());
        for (int i = 0; i < 2; ++i) {
            const TLineLease windowTick = d.TryLease();
            QVERIFY(windowTick);
            QVERIFY(!d.TryLease());
            {
                const TLineLoan inner = d.LendLine(); // and that window opens another
                QVERIFY(d.TryLease());
            }
            QVERIFY(!d.TryLease());
        }
    }
    // The window is gone: the holder's line is its own again.
    QVERIFY(d.Busy());
    QVERIFY(!d.TryLease());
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
    p.Drv.SetAfterSendHook([&] {
        ++pumps;
        granted += bool(p.Drv.TryLease());
    });
    // The owner's own query holds the line as well: its pump grants nobody, the owner neither.
    QCOMPARE(p.Drv.Query("UT"), QString("UT19\r\n"));
    QVERIFY(pumps > 0);
    QCOMPARE(granted, 0);
    p.Drv.Close();
}

void TstLease::noLoanInsideAQuery()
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
    // A window opened from a reply decoded inside a query's wait (an unasked mode line) cannot
    // be lent the line: its commands would cut into the query still waiting for its reply.
    bool lentGranted = true;
    p.Drv.SetAfterSendHook([&] {
        const TLineLoan loan = p.Drv.LendLine();
        lentGranted = bool(p.Drv.TryLease());
    });
    p.Drv.Query("UT");
    QVERIFY(!lentGranted);
    QVERIFY(!p.Drv.Busy());
    p.Drv.Close();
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
