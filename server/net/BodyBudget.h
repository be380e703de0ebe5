// The bytes of request bodies that the server holds at once, shared by every connection of a
// site: a body takes its declared length before its first byte is read and gives it back
// when its request is done, so that clients who declare large bodies cannot together claim
// more memory than the budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ostrel {

class BodyBudget {
public:
    explicit BodyBudget(uint64_t bytes) : capacity_(bytes) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `bytes` when they fit beside what is already taken; false, taking nothing, when not.
    bool take(uint64_t bytes);
    // Gives back bytes that take() granted.
    void give(uint64_t bytes);
    uint64_t inUse() const { return used_.load(); }
    uint64_t capacity() const { return capacity_; }

private:
    const uint64_t capacity_;
    std::atomic<uint64_t> used_{0};
};

// One body's share of a budget, given back when the reservation ends. Empty when the budget
// had no room (or there is no budget and nothing was asked of it).
class BodyReservation {
public:
    BodyReservation() = default;
    // Takes `bytes` of `budget`; a null budget grants everything.
    BodyReservation(std::shared_ptr<BodyBudget> budget, uint64_t bytes);
    ~BodyReservation();
    BodyReservation(BodyReservation&& other) noexcept;
    BodyReservation& operator=(BodyReservation&& other) noexcept;
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    bool granted() const { return granted_; }

private:
    void release();

    std::shared_ptr<BodyBudget> budget_;
    uint64_t bytes_ = 0;
    bool granted_ = false;
};

}  // namespace ostrel
