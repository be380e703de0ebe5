// Pairing the box with the user's cloud account, and the cloud-side reset.
//
// Both calls read the live settings, make one HTTPS POST to the cloud API host and never throw:
// every outcome is a RegistrationResult. One process-wide mutex serialises them for the whole
// call; the exchange has its deadline (HttpsTimeouts::exchangeMs), so no call holds the mutex
// waiting on the cloud for longer than that. A successful registration writes the identity and tunnel credentials into the runtime
// properties in one update and reloads the settings; no other path writes anything. The API
// key and the token never reach a log line.
#pragma once

#include <functional>
#include <string>

namespace ostrel {

struct RegistrationResult {
    bool ok = false;
    // Empty on success; "pending_approval", "registration_failed", "internal_error" or
    // "ostrel_reset_failed".
    std::string code;
    std::string message;   // the cloud's retdesc or a local failure text; empty on success
    std::string authType;  // only with "pending_approval" (default "web")
    std::string authUrl;   // only with "pending_approval"
};

// Registers the box; does not start the tunnel (callers do that after an ok result). While a
// ScopedRegistrationAnswer is alive, its answer is returned instead and nothing is sent.
RegistrationResult registerOstrel();
// Asks the cloud to forget the box; ok without any connection when no id or token is stored.
// Leaves the runtime properties alone.
RegistrationResult ostrelReset();
// "os-" + the host name, or "ostrel" when the host name cannot be read or is empty.
std::string defaultDeviceName();
// The host name (at most 255 bytes), empty when it cannot be read.
std::string machineHostName();

// A reply body fit for a log line: its length and at most the first 256 bytes, with the value
// of every credential member ("ostrel_api_key", "ostrelToken", "token", ...) masked.
std::string maskedReplyForLog(const std::string& body);

// Replaces registerOstrel with `answer` while alive (tests of the routes that register); the
// previous answer returns at the end.
class ScopedRegistrationAnswer {
public:
    explicit ScopedRegistrationAnswer(std::function<RegistrationResult()> answer);
    ~ScopedRegistrationAnswer();
    ScopedRegistrationAnswer(const ScopedRegistrationAnswer&) = delete;
    ScopedRegistrationAnswer& operator=(const ScopedRegistrationAnswer&) = delete;

private:
    std::function<RegistrationResult()> previous_;
};

}  // namespace ostrel
