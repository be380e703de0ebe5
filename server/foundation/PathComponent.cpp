/*
 * Judges names by their text alone, without touching the file system; the store rule builds on the
 * plain component rule.
 */
#include "server/foundation/PathComponent.h"

namespace ostrel {

namespace {

constexpr std::string_view kStoreFiles[] = {"nuvik.json", "models.json", "properties.json"};

}  // namespace

bool isPlainComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
    }
    return true;
}

bool isStoreEntryName(std::string_view name) {
    if (!isPlainComponent(name)) return false;
    for (std::string_view file : kStoreFiles) {
        // Whole names are compared, so "models.json.bak" is accepted.
        if (name == file) return false;
    }
    return true;
}

}  // namespace ostrel
