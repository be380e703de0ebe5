/*
 * Gives the instance handlers a common way to send JSON and to get from a request's id to an
 * instance. The plain lookup answers null for an unknown id, findNuvik turns that null into the
 * 404, and checkFamily then applies the family gate to the instance found.
 */
#include "server/api/InstanceApiSupport.h"

#include "server/foundation/Clock.h"
#include "server/foundation/Utf8.h"
#include "server/instances/NuvikManager.h"
#include "server/net/HttpReplies.h"

namespace ostrel {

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

std::shared_ptr<Nuvik> registeredNuvik(const std::string& nuvikId) {
    // Without a manager every id counts as unregistered, so findNuvik answers 404 instead of
    // dereferencing null.
    return nuvikManager ? nuvikManager->find(nuvikId) : nullptr;
}

HttpError nuvikNotFound(const std::string& nuvikId) {
    // The id comes from the request path and may hold any bytes.
    return HttpError(404, "nuvik_not_found", "Nuvik not found: " + toValidUtf8(nuvikId));
}

std::shared_ptr<Nuvik> findNuvik(const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = registeredNuvik(nuvikId);
    if (!nuvik) throw nuvikNotFound(nuvikId);
    return nuvik;
}

FamilyTypeSubject familySubject(const Nuvik& nuvik) {
    // Holding the shared pointer keeps this config alive and makes both members come from the same
    // one.
    const std::shared_ptr<const NuvikConfig> config = nuvik.config();
    return FamilyTypeSubject{config->nuvikId, config->familyType};
}

void checkFamily(const Nuvik& nuvik, const std::vector<std::string>& allowed, const std::string& operation) {
    const FamilyTypeSubject subject = familySubject(nuvik);
    checkFamilyType(&subject, allowed, operation);
}

}  // namespace ostrel
