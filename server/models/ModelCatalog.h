// Lookups in the cloud's model catalog, and the model properties a catalog entry gives.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "server/foundation/Json.h"

namespace ostrel {

// The catalog could not be asked or its reply is unusable: the cloud API host is not set, the
// exchange failed, the reply is not JSON, or it has retcode 0 without an object "data"."model".
class CatalogFetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "/ostrel/api/modelCatalog?modelId=" + the id percent-encoded.
std::string catalogRequestPath(const std::string& modelId);

struct CatalogLookup {
    bool found = false;  // retcode 0 (absent counts as -1)
    Json model;          // "data"."model" when found
};

// Asks the cloud API host for the model, without token and without any lock held by the
// caller. Throws CatalogFetchError.
CatalogLookup lookupCatalogModel(const std::string& modelId);

// The descriptive members that a catalog model gives a registry entry. Each takes the
// model's value when present, else the entry's, else the registry default ("" name, "gguf",
// "v1", "" quantization, 0). Throws the JSON library's type error for a member of another type.
void applyCatalogDescription(const Json& model, Json& entry);

struct CatalogProperties {
    Json properties;           // what "properties.json" receives; write only when not null or empty
    bool filesMissing = false; // two or more files, no "files" in "params", and no file named a role
};

// The catalog model's "params" (else {}). When the model lists two or more files and the
// params have no "files", the roles of the listed files become "files" (role -> file name; a
// later file with the same role wins; a name that is not one plain component is skipped and
// handed to `skipped`, when given, as it is met).
CatalogProperties catalogProperties(const Json& model,
                                    const std::function<void(const std::string& name)>& skipped = nullptr);

}  // namespace ostrel
