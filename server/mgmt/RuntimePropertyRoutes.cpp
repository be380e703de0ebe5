#include "server/mgmt/RuntimePropertyRoutes.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "server/cloud/RtcLifecycle.h"
#include "server/foundation/Files.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/RuntimeProperties.h"
#include "server/foundation/ServerSettings.h"
#include "server/mgmt/Replies.h"
#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"

namespace ostrel {
namespace {

// Removed from the GET reply by exact name, though PATCH can still apply them. A new key with a
// secret value must be added here to be left out.
constexpr const char* kHiddenKeys[] = {"OSTREL_API_KEY", "OSTREL_TOKEN"};

// A JSON string as it stands; any other value as its compact text.
std::string valueText(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// A port is written only as plain decimal digits in 1..65535.
std::optional<int32_t> portValue(const std::string& text) {
    // Five digits at most keep std::stoi from throwing or overflowing. "+80" and " 80" fail here,
    // while "70000" passes and fails the range test below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int32_t port = std::stoi(text);
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// Every pair, checked; HttpError 400 "bad_request" with the reason for the first bad one.
PropertyMap checkedUpdates(const Json& body) {
    if (!body.is_object()) throw HttpError(400, "bad_request", "the body must be a JSON object of keys and values");
    PropertyMap updates;
    for (const auto& [key, value] : body.items()) {
        // Numbers and booleans are accepted as well as strings: 8080 and "8080" both become the
        // text 8080.
        std::string text = valueText(value);
        try {
            checkRuntimePropertyUpdate(key, text);
        } catch (const std::runtime_error& e) {
            throw HttpError(400, "bad_request", e.what());
        }
        // applyLiveSettings dereferences portValue without a test and relies on this check.
        if (key == "SERV_PORT" && !portValue(text)) {
            throw HttpError(400, "bad_request", "SERV_PORT must be an integer from 1 to 65535");
        }
        updates.emplace(key, std::move(text));
    }
    return updates;
}

// Applies the live settings of the given keys; the new export flag when it changed.
std::optional<bool> applyLiveSettings(const PropertyMap& updates) {
    std::optional<bool> exportChanged;
    updateSettings([&](ServerSettings& s) {
        // Keys not named below are written to the file but change no live setting here.
        for (const auto& [key, value] : updates) {
            if (key == "SERV_IP") s.SERV_IP = value;
            else if (key == "SERV_PORT") s.SERV_PORT = *portValue(value);
            else if (key == "OSTREL_ID") s.OSTREL_ID = value;
            else if (key == "API_BASE") s.API_BASE = value;
            else if (key == "OSTREL_API_KEY") s.OSTREL_API_KEY = value;
            else if (key == "OSTREL_TOKEN") s.OSTREL_TOKEN = value;
            else if (key == "RTS_HOST") s.RTS_HOST = value;
            else if (key == "OSTREL_EXPORT") {
                // Only "true" and "1" switch the export on; any other text, "TRUE" included,
                // switches it off.
                const bool on = value == "true" || value == "1";
                // Compared before the assignment, so repeating the current value reports no change
                // and leaves the RTC client alone.
                if (on != s.OSTREL_EXPORT) exportChanged = on;
                s.OSTREL_EXPORT = on;
            }
        }
    });
    return exportChanged;
}

}  // namespace

void handleMgmtRuntimePropertiesGet(HttpRequestHandler& connection, const Request& request, Response& response) {
    // Stays unset for a missing file as well as an unreadable one; both give an empty list.
    std::optional<std::string> text;
    try {
        text = readFileIfExists(kRuntimePropertiesPath);
    } catch (const std::exception&) {
        // unreadable: listed as empty
    }
    Json properties = Json::object();
    if (text) {
        for (const auto& [key, value] : parseProperties(*text)) properties[key] = value;
    }
    for (const char* key : kHiddenKeys) properties.erase(key);
    try {
        sendJson(connection, response, Json{{"properties", std::move(properties)}});
    } catch (const Json::type_error& e) {
        // A value that is not UTF-8: nothing was written yet.
        throw HttpError(500, "internal_error", e.what());
    }
}

void handleMgmtRuntimePropertiesPatch(HttpRequestHandler& connection, const Request& request, Response& response) {
    Json body = requireJsonBody(request.body, JsonComments::Refused, "invalid JSON");
    const PropertyMap updates = checkedUpdates(body);

    std::optional<bool> exportChanged;
    try {
        MutexLock lock(runtimePropertiesMutex);
        ensureWorkDir();
        updateRuntimePropertiesLocked(updates);
        exportChanged = applyLiveSettings(updates);
    } catch (const std::exception& e) {
        throw HttpError(500, "internal_error", e.what());
    }

    if (exportChanged) {
        if (*exportChanged) {
            logLine(LogLevel::Info, "[mgmt] OSTREL_EXPORT=true → RTC 클라이언트 기동");
            startRtcClient();
        } else {
            logLine(LogLevel::Info, "[mgmt] OSTREL_EXPORT=false → RTC 클라이언트 중지");
            stopRtcClient(true);
        }
    }
    logLine(LogLevel::Info, "[mgmt] .runtime.properties 수정: %zu 항목", updates.size());
    sendJson(connection, response, Json{{"status", "updated"}});
}

}  // namespace ostrel
