/*
 * Reads the system's wall and steady clocks and turns the result into whole milliseconds or a UTC
 * text.
 */
#include "server/foundation/Clock.h"

#include <ctime>

namespace ostrel {

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string nowIsoUtc() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // Fills the caller's own tm, so concurrent calls share no static buffer.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now() - since).count();
}

}  // namespace ostrel
