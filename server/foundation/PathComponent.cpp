#include "server/foundation/PathComponent.h"

namespace ostrel {

bool isPlainComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
    }
    return true;
}

}  // namespace ostrel
