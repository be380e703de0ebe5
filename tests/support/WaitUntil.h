// Waiting with a deadline for what another thread or process does: a test asks for the event
// itself (a state, a counter, a file) instead of sleeping, and a failure ends as a failure,
// never as a hang.
#pragma once

#include <chrono>
#include <thread>

namespace ostrel::test {

// Asks `done` every few milliseconds until it holds (true) or `timeout` has passed (then
// whether it holds at that last look).
template <typename Condition>
bool waitUntil(Condition&& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ostrel::test
