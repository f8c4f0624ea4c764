#pragma once
// The serial line has one owner at a time. TDriver::TryLease grants it to a caller (a timer
// tick, a dialog, the self test, a front end) as a scoped lease, or refuses it while anyone else
// holds it; a refused caller returns and tries again later. Nested use by the same holder inside
// a query's event pump is refused too: one exchange at a time. A holder that opens a window
// modally may lend it the line (TLineLoan), whose own leases are then granted.

#include <atomic>
#include <memory>

// How the line is held; shared by the driver and its leases, so a lease never dangles.
struct TLineUse {
    // Atomic: a thread that works with the driver (a self test) holds and releases the line
    // while the window's thread asks whether it is free.
    std::atomic<int> Holders = 0;   // leases alive, the queries' own included
    std::atomic<int> Exchanges = 0; // queries waiting for their replies
    std::atomic<int> LentAt = 0;    // Holders when the innermost loan began: leases granted at it
    bool Free() const { return Holders <= LentAt; }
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

// While a loan lives, the line's present holder lets a window it opens (modally) take the line:
// TryLease grants again at the holder's level. Not granted inside a query's wait.
class TLineLoan
{
public:
    TLineLoan(const TLineLoan &) = delete;
    TLineLoan &operator=(const TLineLoan &) = delete;
    ~TLineLoan() { FUse->LentAt = FSaved; }

private:
    friend class TDriver;
    explicit TLineLoan(std::shared_ptr<TLineUse> use) : FUse(std::move(use)), FSaved(FUse->LentAt)
    {
        if (FUse->Exchanges == 0)
            FUse->LentAt = FUse->Holders.load();
    }
    std::shared_ptr<TLineUse> FUse;
    int FSaved;
};
