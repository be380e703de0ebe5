// Files of the static web app.
#pragma once

#include <optional>
#include <string>

namespace ostrel {

// The Content-Type for a file-name extension written with its dot, case-sensitive
// (".html", ".png"); "application/octet-stream" for any other.
const std::string& contentTypeFor(const std::string& extension);

// The process-wide page cache (used only where a connection enables it).
void storeCachedPage(const std::string& key, const std::string& bytes);
std::optional<std::string> cachedPage(const std::string& key);

}  // namespace ostrel
