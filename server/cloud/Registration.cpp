#include "server/cloud/Registration.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/Mutex.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/RuntimeProperties.h"
#include "server/foundation/ServerSettings.h"
#include "server/outbound/CloudEnvelope.h"
#include "server/outbound/CloudHosts.h"
#include "server/outbound/HttpsClient.h"

namespace ostrel {
namespace {

constexpr const char* kRegisterPath = "/ostrel/api/registerOstrel";
constexpr const char* kResetPath = "/ostrel/api/ostrelReset";
constexpr size_t kLoggedReplyBytes = 256;

// Held for a whole registration or reset: one exchange with the cloud at a time.
Mutex gRegistrationMutex;

RegistrationResult failure(const std::string& code, const std::string& message) {
    RegistrationResult result;
    result.code = code;
    result.message = message;
    return result;
}

RegistrationResult success() {
    RegistrationResult result;
    result.ok = true;
    return result;
}

std::string stringMember(const Json& object, const char* name, const std::string& fallback = "") {
    if (!object.is_object() || !object.contains(name)) return fallback;
    return object.at(name).get<std::string>();
}

// Parses the cloud's reply; a body that is not JSON is logged masked and yields nullopt.
std::optional<Json> parseReply(const std::string& body, const char* tag) {
    try {
        return parseCloudReply(body);
    } catch (const Json::parse_error&) {
        logLine(LogLevel::Error, "%s JSON 파싱 실패 — 원본 응답: %s", tag, maskedReplyForLog(body).c_str());
        return std::nullopt;
    }
}

std::string parseFailedMessage(const HostPort& host) { return "Failed to parse " + host.host + " response."; }

bool isCredentialName(std::string_view name) {
    for (std::string_view credential : {"ostrel_api_key", "ostrelToken", "ostrel_token", "apiKey", "api_key",
                                        "token", "accessToken", "access_token", "local_access_token"}) {
        if (name == credential) return true;
    }
    return false;
}

RegistrationResult registerLocked() OSTREL_REQUIRES(gRegistrationMutex) {
    const ServerSettings s = settingsSnapshot();
    const HostPort host = cloudApiHost();
    logLine(LogLevel::Info, "[register] calling: https://%s%s", host.host.c_str(), kRegisterPath);
    const std::string requestDate = nowIsoUtc();
    OrderedJson request = {{"appId", s.APP_ID},
                           {"programId", defaultDeviceName()},
                           {"version", kAppVersion},
                           {"requestDate", requestDate},
                           {"local_port", s.SERV_PORT},
                           {"local_bindaddr", s.SERV_IP.empty() ? std::string("localhost") : s.SERV_IP},
                           {"local_hostname", machineHostName()}};
    if (!s.OSTREL_API_KEY.empty()) request["ostrel_api_key"] = s.OSTREL_API_KEY;

    const std::string body = httpsPostJson(host.host, host.port, kRegisterPath, dumpCompact(request), s.httpsTimeouts);
    std::optional<Json> reply = parseReply(body, "[register]");
    if (!reply) return failure("internal_error", parseFailedMessage(host));

    const int64_t retcode = cloudRetcode(*reply);
    if (retcode == 5) {
        RegistrationResult result = failure("pending_approval", cloudRetdesc(*reply, "authentication required"));
        result.authType = "web";
        const Json& data = cloudData(*reply);
        if (data.is_object() && data.contains("auth")) {
            result.authType = stringMember(data.at("auth"), "type", "web");
            result.authUrl = stringMember(data.at("auth"), "url");
        }
        logLine(LogLevel::Warn, "[register] pending_approval — authType=%s authUrl=%s", result.authType.c_str(),
                result.authUrl.c_str());
        return result;
    }
    if (retcode != 0) {
        const std::string message = cloudRetdesc(*reply, "unknown error");
        logLine(LogLevel::Warn, "[register] server declined (retcode=%lld): %s", static_cast<long long>(retcode), message.c_str());
        return failure("registration_failed", message);
    }

    const Json& data = cloudData(*reply);
    const std::string id = stringMember(data, "ostrelId");
    const std::string name = stringMember(data, "ostrelName");
    const std::string apiBase = stringMember(data, "apiBase");
    const std::string apiKey = stringMember(data, "ostrel_api_key");
    const std::string token = stringMember(data, "ostrelToken");
    const std::string rtsHost = stringMember(data, "rtsHost");
    const int64_t expiresDays = data.is_object() && data.contains("expiresDays") ? data.at("expiresDays").get<int64_t>() : 0;
    if (id.empty() || apiKey.empty() || token.empty()) {
        const std::string message = "Invalid server response: missing required fields (ostrelId=" + id +
                                    " ostrel_api_key=" + (apiKey.empty() ? "MISSING" : "OK") +
                                    " ostrelToken=" + (token.empty() ? "MISSING" : "OK") + ")";
        logLine(LogLevel::Error, "[register] %s", message.c_str());
        return failure("internal_error", message);
    }

    PropertyMap updates = {{"OSTREL_ID", id},
                           {"OSTREL_NAME", name},
                           {"API_BASE", apiBase},
                           {"OSTREL_API_KEY", apiKey},
                           {"OSTREL_TOKEN", token},
                           {"OSTREL_EXPORT", "true"},
                           {"FIRST_AUTH_AT", requestDate},
                           {"EXPIRES_DAYS", std::to_string(expiresDays)}};
    if (!rtsHost.empty()) updates["RTS_HOST"] = rtsHost;
    {
        MutexLock properties(runtimePropertiesMutex);
        updateRuntimePropertiesLocked(updates);
        loadRuntimePropertiesLocked();
    }
    logLine(LogLevel::Info, "[register] completed: OSTREL_ID=%s API_BASE=%s RTS_HOST=%s", id.c_str(), apiBase.c_str(),
            rtsHost.c_str());
    return success();
}

RegistrationResult resetLocked() OSTREL_REQUIRES(gRegistrationMutex) {
    const ServerSettings s = settingsSnapshot();
    if (s.OSTREL_ID.empty() || s.OSTREL_TOKEN.empty()) {
        logLine(LogLevel::Info, "[ostrelReset] OSTREL_ID/OSTREL_TOKEN empty -> skip server reset");
        return success();
    }
    const HostPort host = cloudApiHost();
    logLine(LogLevel::Info, "[ostrelReset] calling: https://%s%s", host.host.c_str(), kResetPath);
    OrderedJson request = {{"ostrelId", s.OSTREL_ID}, {"ostrelToken", s.OSTREL_TOKEN}};
    const std::string body = httpsPostJson(host.host, host.port, kResetPath, dumpCompact(request), s.httpsTimeouts);
    std::optional<Json> reply = parseReply(body, "[ostrelReset]");
    if (!reply) return failure("internal_error", parseFailedMessage(host));
    const int64_t retcode = cloudRetcode(*reply);
    if (retcode != 0) {
        const std::string message = cloudRetdesc(*reply, "unknown error");
        logLine(LogLevel::Warn, "[ostrelReset] server declined (retcode=%lld): %s", static_cast<long long>(retcode), message.c_str());
        return failure("ostrel_reset_failed", message);
    }
    logLine(LogLevel::Info, "[ostrelReset] completed: OSTREL_ID=%s", s.OSTREL_ID.c_str());
    return success();
}

// Runs one cloud call; any exception becomes "internal_error" with its text.
template <typename Call>
RegistrationResult guarded(const char* tag, Call call) {
    MutexLock guard(gRegistrationMutex);
    try {
        return call();
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "%s failed: %s", tag, e.what());
        return failure("internal_error", e.what());
    } catch (...) {
        logLine(LogLevel::Error, "%s failed: unknown exception", tag);
        return failure("internal_error", "unknown exception");
    }
}

Mutex gAnswerMutex;
std::function<RegistrationResult()> registrationAnswer OSTREL_GUARDED_BY(gAnswerMutex);  // empty: the cloud is asked

std::function<RegistrationResult()> currentAnswer() {
    MutexLock guard(gAnswerMutex);
    return registrationAnswer;
}

}  // namespace

RegistrationResult registerOstrel() {
    if (std::function<RegistrationResult()> answer = currentAnswer()) return answer();
    return guarded("[register]", registerLocked);
}

ScopedRegistrationAnswer::ScopedRegistrationAnswer(std::function<RegistrationResult()> answer) {
    MutexLock guard(gAnswerMutex);
    previous_ = std::move(registrationAnswer);
    registrationAnswer = std::move(answer);
}

ScopedRegistrationAnswer::~ScopedRegistrationAnswer() {
    MutexLock guard(gAnswerMutex);
    registrationAnswer = std::move(previous_);
}

RegistrationResult ostrelReset() { return guarded("[ostrelReset]", resetLocked); }

std::string machineHostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return std::string(buffer);
}

std::string defaultDeviceName() {
    const std::string host = machineHostName();
    return host.empty() ? "ostrel" : "os-" + host;
}

std::string maskedReplyForLog(const std::string& body) {
    // Masks the quoted value after every "name": whose name is a credential, anywhere in the
    // text (the body may be cut off or not JSON at all).
    std::string text = body;
    size_t at = 0;
    while ((at = text.find('"', at)) != std::string::npos) {
        size_t end = text.find('"', at + 1);
        if (end == std::string::npos) break;
        const std::string name = text.substr(at + 1, end - at - 1);
        size_t colon = text.find_first_not_of(" \t\r\n", end + 1);
        if (colon == std::string::npos || text[colon] != ':' || !isCredentialName(name)) {
            at = end + 1;
            continue;
        }
        size_t value = text.find_first_not_of(" \t\r\n", colon + 1);
        if (value == std::string::npos) break;
        size_t valueEnd = value;
        if (text[value] == '"') {
            valueEnd = value + 1;
            while (valueEnd < text.size() && text[valueEnd] != '"') valueEnd += text[valueEnd] == '\\' ? 2 : 1;
            valueEnd = std::min(valueEnd + 1, text.size());
        } else {
            valueEnd = text.find_first_of(",}] \r\n", value);
            if (valueEnd == std::string::npos) valueEnd = text.size();
        }
        text.replace(value, valueEnd - value, "\"***\"");
        at = value + 5;
    }
    std::string shown = text.substr(0, kLoggedReplyBytes);
    return "(" + std::to_string(body.size()) + " bytes) " + shown + (text.size() > kLoggedReplyBytes ? "..." : "");
}

}  // namespace ostrel
