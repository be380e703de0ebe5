/*
 * Turns an instance id from a request into a shared instance or an exception, so that callers need
 * no null check of their own on the manager or the result.
 */
#include "server/mgmt/NuvikLookup.h"

#include "server/foundation/Utf8.h"
#include "server/instances/NuvikManager.h"

namespace ostrel {

HttpError unknownNuvik(const std::string& nuvikId) {
    return HttpError(404, "nuvik_not_found", "unknown nuvikId: " + toValidUtf8(nuvikId));
}

std::shared_ptr<Nuvik> findMgmtNuvik(const std::string& nuvikId) {
    if (!nuvikManager) throw HttpError(500, "internal_error", "NuvikManager not available");
    std::shared_ptr<Nuvik> nuvik = nuvikManager->find(nuvikId);
    if (!nuvik) throw unknownNuvik(nuvikId);
    return nuvik;
}

}  // namespace ostrel
