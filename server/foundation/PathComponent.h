// The rules for a name that becomes one component of a path.
#pragma once

#include <string_view>

namespace ostrel {

// One plain path component: not empty, no '/', '\\', NUL or ':', not "." or "..".
bool isPlainComponent(std::string_view name);

// A plain component that may name an entry of the instance or model store (an id, or a file
// of a model folder): never one of the store's own files, "nuvik.json", "models.json" and
// "properties.json".
bool isStoreEntryName(std::string_view name);

}  // namespace ostrel
