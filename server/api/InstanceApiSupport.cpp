#include "server/api/InstanceApiSupport.h"

#include "server/foundation/Clock.h"
#include "server/foundation/Utf8.h"
#include "server/instances/NuvikManager.h"
#include "server/net/HttpReplies.h"

namespace ostrel {

std::optional<Json> parseApiBody(const std::string& body) {
    Json parsed = parseJson(body, /*allowExceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

void sendJsonReply(HttpRequestHandler& connection, Response& response, int32_t status, const Json& value) {
    response.status = status;
    response.setBody(value.dump(2));
    response.headers["Content-Type"] = "application/json";
    sendResponse(connection, response);
}

void sendJsonReply(HttpRequestHandler& connection, Response& response, int32_t status, const OrderedJson& value) {
    response.status = status;
    response.setBody(value.dump(2));
    response.headers["Content-Type"] = "application/json";
    sendResponse(connection, response);
}

std::shared_ptr<Nuvik> findNuvikOrReply(HttpRequestHandler& connection, Response& response,
                                        const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = nuvikManager ? nuvikManager->find(nuvikId) : nullptr;
    // The id comes from the request path and may hold any bytes.
    if (!nuvik) sendJsonError(connection, response, 404, "nuvik_not_found", "Nuvik not found: " + toValidUtf8(nuvikId));
    return nuvik;
}

FamilyTypeSubject familySubject(const Nuvik& nuvik) {
    return FamilyTypeSubject{nuvik.config.nuvikId, nuvik.config.familyType};
}

bool loadEngineHeld(Nuvik& nuvik) {
    if (nuvik.engine) return false;
    std::unique_ptr<NuvikEngine> loaded = nuvik.loadEngine();
    nuvik.engine = std::move(loaded);
    nuvik.state.store(kNuvikIdle);
    int64_t now = nowMs();
    nuvik.startedAt.store(now);
    nuvik.lastActiveAt.store(now);
    return true;
}

bool claimRunHeld(Nuvik& nuvik) {
    if (!nuvik.engine) return false;
    int32_t expected = kNuvikIdle;
    if (!nuvik.state.compare_exchange_strong(expected, kNuvikRunning)) return false;
    nuvik.stopRequested.store(false);
    nuvik.lastActiveAt.store(nowMs());
    return true;
}

bool markStopping(Nuvik& nuvik) {
    int32_t expected = kNuvikRunning;
    return nuvik.state.compare_exchange_strong(expected, kNuvikStopping);
}

}  // namespace ostrel
