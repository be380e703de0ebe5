// Path helpers shared by the routers, and the family-type gate of the instance endpoints.
#pragma once

#include <string>
#include <vector>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// The text between `prefix` and `suffix` when the path is longer than both together, begins
// with the prefix and ends with the suffix; otherwise empty. May contain "/".
std::string extractPathSegment(const std::string& path, const std::string& prefix, const std::string& suffix);

// "/v1/nuvik/" + id + "/files", alone or followed by "/" and a name (which may hold "/");
// the id must be non-empty and hold no "/".
bool parseFilesRoute(const std::string& path, std::string& id, std::string& name);

// The reference without a leading "files/" (case-sensitive); other text unchanged.
std::string stripFilesPrefix(const std::string& reference);

// What the family gate needs to know of an instance.
struct FamilyTypeSubject {
    std::string nuvikId;
    std::string familyType;  // empty counts as "LLM"
};

// Refuses an instance whose family type is not among `allowed`: logs and throws HttpError 400
// "unsupported_nuvik_type". Nothing when the caller may go on, also when no instance is given.
void checkFamilyType(const FamilyTypeSubject* instance, const std::vector<std::string>& allowed,
                     const std::string& operation);
// As checkFamilyType, but the refusal is sent as the JSON error and the result is true.
bool requireFamilyType(HttpRequestHandler& connection, Response& response, const FamilyTypeSubject* instance,
                       const std::vector<std::string>& allowed, const std::string& operation);

}  // namespace ostrel
