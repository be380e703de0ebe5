/*
 * Takes request paths apart by plain text comparison and gates instances by family type. The path
 * functions signal a mismatch with an empty string or false. The gate has two forms over one rule:
 * checkFamilyType throws, and requireFamilyType catches that and sends it as the reply.
 */
#include "server/net/RouteHelpers.h"

#include "server/foundation/Logger.h"
#include "server/foundation/Text.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"

namespace ostrel {

std::string extractPathSegment(const std::string& path, const std::string& prefix, const std::string& suffix) {
    // Keeps the prefix and suffix from overlapping and the length below from wrapping: "/a/b" with
    // "/a/" and "/b" needs more than 5 characters and has 4. A match is therefore never empty.
    if (prefix.size() + suffix.size() >= path.size()) return {};
    if (!startsWith(path, prefix)) return {};
    if (!suffix.empty() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return {};
    return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

// "/v1/nuvik/7/files/a/b" gives id "7" and name "a/b". The outputs are written on success alone.
bool parseFilesRoute(const std::string& path, std::string& id, std::string& name) {
    static const std::string prefix = "/v1/nuvik/";
    if (path.size() <= prefix.size() || !startsWith(path, prefix)) return false;
    std::string rest = path.substr(prefix.size());
    size_t files = rest.find("/files");
    if (files == std::string::npos || files == 0) return false;
    std::string after = rest.substr(files + 6);
    // Refuses a longer word such as "/filesystem"; 6 above is the length of "/files".
    if (!after.empty() && after[0] != '/') return false;
    std::string candidate = rest.substr(0, files);
    if (candidate.find('/') != std::string::npos) return false;
    id = candidate;
    name = after.empty() ? std::string() : after.substr(1);
    return true;
}

std::string stripFilesPrefix(const std::string& reference) {
    // One prefix is removed, so "files/files/a" becomes "files/a".
    return startsWith(reference, "files/") ? reference.substr(6) : reference;
}

void checkFamilyType(const FamilyTypeSubject* instance, const std::vector<std::string>& allowed,
                     const std::string& operation) {
    if (!instance) return;
    std::string family = instance->familyType.empty() ? "LLM" : instance->familyType;
    for (const std::string& type : allowed) {
        if (type == family) return;
    }
    logLine(LogLevel::Info, "[%s] familyType=%s Nuvik 거절: %s", operation.c_str(), family.c_str(), instance->nuvikId.c_str());
    std::string supported;
    for (size_t i = 0; i < allowed.size(); ++i) {
        if (i) supported += "/";
        supported += allowed[i];
    }
    throw HttpError(400, "unsupported_nuvik_type",
                    operation + " is not supported by Nuvik '" + instance->nuvikId + "' (familyType=" + family +
                        ", supported: " + supported + ")");
}

// True means that the reply has been sent and the caller must stop. Exceptions other than
// HttpError pass through.
bool requireFamilyType(HttpRequestHandler& connection, Response& response, const FamilyTypeSubject* instance,
                       const std::vector<std::string>& allowed, const std::string& operation) {
    try {
        checkFamilyType(instance, allowed, operation);
    } catch (const HttpError& e) {
        sendJsonError(connection, response, e.status, e.code, e.message);
        return true;
    }
    return false;
}

}  // namespace ostrel
