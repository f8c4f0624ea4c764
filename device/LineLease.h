#pragma once
// The serial line has one owner at a time. TDriver::TryLease grants it to a caller (the window
// cycle's tick, the self test's thread, a session's worker) as a scoped lease, or refuses it
// while anyone else holds it, another thread included; a refused caller returns and tries again
// later. Each query holds the line as well, so nothing may cut into an exchange waiting for its
// reply: one exchange at a time.

#include <atomic>
#include <memory>

// How the line is held; shared by the driver and its leases, so a lease never dangles.
struct TLineUse {
    // Atomic: a thread that works with the driver (a self test) holds and releases the line
    // while the window's thread asks whether it is free.
    std::atomic<int> Holders = 0; // leases alive, the queries' own included
    bool Free() const { return Holders == 0; }
};

class TLineLease
{
public:
    TLineLease() = default; // not granted
    TLineLease(TLineLease &&other) noexcept = default;
    TLineLease &operator=(TLineLease &&other) noexcept
    {
        if (this != &other) {
            Release();
            FUse = std::move(other.FUse);
        }
        return *this;
    }
    TLineLease(const TLineLease &) = delete;
    TLineLease &operator=(const TLineLease &) = delete;
    ~TLineLease() { Release(); }

    // True when the line was granted and is still held.
    explicit operator bool() const { return FUse != nullptr; }
    // Gives the line back before the lease goes out of scope.
    void Release()
    {
        if (FUse)
            --FUse->Holders;
        FUse.reset();
    }

private:
    friend class TDriver;
    explicit TLineLease(std::shared_ptr<TLineUse> use) : FUse(std::move(use)) { ++FUse->Holders; }
    std::shared_ptr<TLineUse> FUse;
};
