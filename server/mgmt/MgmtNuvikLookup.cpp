/*
 * Resolves an instance id taken from a request, and answers the request itself when that fails, so
 * a caller that gets null must return without writing another reply.
 */
#include "server/mgmt/MgmtNuvikLookup.h"

#include "server/foundation/Utf8.h"
#include "server/instances/NuvikManager.h"
#include "server/mgmt/MgmtReplies.h"

namespace ostrel {

std::string unknownNuvikMessage(const std::string& nuvikId) { return "unknown nuvikId: " + toValidUtf8(nuvikId); }

void sendUnknownNuvik(HttpRequestHandler& handler, Response& response, const std::string& nuvikId) {
    sendError(handler, response, 404, "nuvik_not_found", unknownNuvikMessage(nuvikId));
}

std::shared_ptr<Nuvik> findMgmtNuvik(HttpRequestHandler& handler, Response& response, const std::string& nuvikId) {
    // Tested first, because the lookup below goes through this pointer.
    if (!nuvikManager) {
        sendError(handler, response, 500, "internal_error", "NuvikManager not available");
        return nullptr;
    }
    std::shared_ptr<Nuvik> nuvik = nuvikManager->find(nuvikId);
    if (!nuvik) sendUnknownNuvik(handler, response, nuvikId);
    return nuvik;
}

}  // namespace ostrel
