// Reading typed members of JSON objects with defaults, as the registry and properties files
// are read: a present member of the wrong JSON type throws the JSON library's type error.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/Json.h"

namespace ostrel {

// The member as text, or `fallback` when absent. `object` must be a JSON object.
std::string stringField(const Json& object, const char* key, const std::string& fallback = std::string());
// The member as a signed 32-bit integer (a fraction truncated toward zero), or `fallback`.
// A number outside the 32-bit range throws std::out_of_range.
int32_t int32Field(const Json& object, const char* key, int32_t fallback);
// The member as a double, or `fallback`.
double doubleField(const Json& object, const char* key, double fallback);
// The member as a bool, or `fallback`.
bool boolField(const Json& object, const char* key, bool fallback);

// The same conversions of one value.
int32_t toInt32(const Json& value, const char* key);

// A registry document at `path`: a JSON object (comments allowed) whose member `listKey` is an
// array, null or absent. A missing file gives {listKey: []} when `missingIsEmpty`; otherwise it,
// and a file that cannot be read, throw std::runtime_error "Unable to open file: " + path. Text
// that is not JSON throws the parser's error; any other shape throws std::runtime_error.
Json readRegistryFile(const std::string& path, const char* listKey, bool missingIsEmpty);

// What createRegistryFileIfMissing did.
struct RegistryCreation {
    bool wasMissing = false;  // the file was known not to exist, and {listKey: []} was written
    std::string error;        // that write failed: why (nothing is there then)
};

// Writes the empty registry {listKey: []} at `path` when the file is known not to exist (a
// failing test counts as present, so that nothing is ever written over).
RegistryCreation createRegistryFileIfMissing(const std::string& path, const char* listKey);

}  // namespace ostrel
