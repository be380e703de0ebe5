/*
 * Counts reserved bytes in one atomic that connections share without a lock, and ties each grant
 * to a movable reservation whose destructor gives it back.
 */
#include "server/net/BodyBudget.h"

#include <utility>

namespace ostrel {

bool BodyBudget::take(uint64_t bytes) {
    uint64_t used = used_.load();
    do {
        // Testing against capacity_ first keeps the subtraction from wrapping: with capacity 100
        // and 70 used, 30 fits and 31 does not. A failed exchange reloads `used`, so the test
        // repeats on the fresh count.
        if (bytes > capacity_ || used > capacity_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

void BodyBudget::give(uint64_t bytes) { used_.fetch_sub(bytes); }

BodyReservation::BodyReservation(std::shared_ptr<BodyBudget> budget, uint64_t bytes) {
    if (!budget) {
        granted_ = true;
        return;
    }
    if (!budget->take(bytes)) return;
    budget_ = std::move(budget);
    bytes_ = bytes;
    granted_ = true;
}

BodyReservation::~BodyReservation() { release(); }

// The source keeps no budget and no bytes, so its destructor gives nothing back twice.
BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)),
      granted_(std::exchange(other.granted_, false)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
        granted_ = std::exchange(other.granted_, false);
    }
    return *this;
}

void BodyReservation::release() {
    if (budget_) budget_->give(bytes_);
    budget_.reset();
    bytes_ = 0;
    granted_ = false;
}

}  // namespace ostrel
