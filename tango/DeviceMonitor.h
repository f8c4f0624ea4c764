#pragma once
// Holding and lending a device's monitor (the server serialises by device).

#include <tango.h>

// Holds the monitor from a thread of our own, as Tango's client threads do: pushing events
// touches the same attribute objects as reads.
class TMonitorLock
{
public:
    explicit TMonitorLock(Tango::TangoMonitor &m) : FMonitor(m) { m.get_monitor(); }
    ~TMonitorLock() { FMonitor.rel_monitor(); }
    TMonitorLock(const TMonitorLock &) = delete;
    TMonitorLock &operator=(const TMonitorLock &) = delete;

private:
    Tango::TangoMonitor &FMonitor;
};

// Lets other client threads into a device while this one waits for its worker. Tango holds the
// device's monitor for the whole of a command; a command that waits for the line must not keep
// attribute reads, the event pusher or Init waiting behind it.
class TMonitorRelease
{
public:
    explicit TMonitorRelease(Tango::TangoMonitor &m) : FMonitor(m)
    {
        omni_thread *self = omni_thread::self();
        if (!self || !HeldBy(m, self))
            return;
        // The monitor is re-entrant: give back every level this thread holds.
        FLevels = m.get_locking_ctr();
        for (long i = 0; i < FLevels; ++i)
            m.rel_monitor();
    }
    ~TMonitorRelease()
    {
        try {
            Reacquire();
        } catch (...) {
            // Not re-acquired within Tango's monitor time-out; the kernel's own release then
            // finds nothing to release.
        }
    }
    TMonitorRelease(const TMonitorRelease &) = delete;
    TMonitorRelease &operator=(const TMonitorRelease &) = delete;

    // Takes the monitor back; throws DevFailed when Tango's monitor time-out passes first.
    void Reacquire()
    {
        for (; FLevels > 0; --FLevels)
            FMonitor.get_monitor();
    }

private:
    // The owner is read under the monitor's own mutex: another thread may be releasing it
    // (the event pusher does after every push).
    static bool HeldBy(Tango::TangoMonitor &m, omni_thread *self)
    {
        omni_mutex_lock guard(m);
        return m.get_locking_thread_id() == self->id();
    }

    Tango::TangoMonitor &FMonitor;
    long FLevels = 0;
};
