// The server's HTTPS time-outs and deadlines (its settings' httpsTimeouts) set for one scope,
// for tests of peers that stall or drip; a test of the client itself passes them per call.
// Header-only.
#pragma once

#include "server/foundation/ServerSettings.h"

namespace ostrel::test {

class ScopedHttpsTimeouts {
public:
    explicit ScopedHttpsTimeouts(const HttpsTimeouts& timeouts) : saved_(settingsSnapshot().httpsTimeouts) {
        updateSettings([&](ServerSettings& s) { s.httpsTimeouts = timeouts; });
    }
    ~ScopedHttpsTimeouts() { updateSettings([this](ServerSettings& s) { s.httpsTimeouts = saved_; }); }
    ScopedHttpsTimeouts(const ScopedHttpsTimeouts&) = delete;
    ScopedHttpsTimeouts& operator=(const ScopedHttpsTimeouts&) = delete;

private:
    HttpsTimeouts saved_;
};

// Waits of 10 s each, but a JSON exchange (or a file's reply head) must end within
// `deadlineMs`, and a file body must bring 4096 bytes in every `deadlineMs`.
inline HttpsTimeouts shortDeadlines(int32_t deadlineMs) {
    HttpsTimeouts timeouts;
    timeouts.connectMs = 10000;
    timeouts.handshakeMs = 10000;
    timeouts.readMs = 10000;
    timeouts.exchangeMs = deadlineMs;
    timeouts.progressWindowMs = deadlineMs;
    timeouts.progressBytes = 4096;
    return timeouts;
}

}  // namespace ostrel::test
