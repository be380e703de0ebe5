// The rule for a name that becomes one component of a path.
#pragma once

#include <string_view>

namespace ostrel {

// One plain path component: not empty, no '/', '\\', NUL or ':', not "." or "..".
bool isPlainComponent(std::string_view name);

}  // namespace ostrel
