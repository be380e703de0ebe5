// Whole-file reading and atomic replacement, for plain and JSON files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/foundation/Json.h"

namespace ostrel {

// Whole file; throws std::runtime_error "Unable to open file: " + path (also for a folder,
// or when reading fails part-way).
std::string readFileToString(const std::string& path);
// Same reading; throws "Cannot open file: " + path.
std::string readFileText(const std::string& path);
// Whole file, or empty when it (or its folder) does not exist. A file that exists but cannot be read throws
// "Cannot read file: " + path + ": " + the system's reason.
std::optional<std::string> readFileIfExists(const std::string& path);
// Parses with comments allowed; parse errors pass unchanged.
Json readJsonFile(const std::filesystem::path& path);
OrderedJson readOrderedJsonFile(const std::filesystem::path& path);
// Indent 2, UTF-8, no trailing line end. The text is produced first, then written to a
// temporary file in the same folder and renamed over the target (keeping its mode). A value
// nested deeper than kMaxJsonDepth throws JsonTooDeepToStore and the file stays as it was.
void writeJsonFile(const std::filesystem::path& path, const Json& value);
void writeJsonFile(const std::filesystem::path& path, const OrderedJson& value);
// Replaces the file whole: temporary file, flush, fsync, rename. New files get `mode`;
// an existing file keeps its own mode unless `forceMode` is set. The temporary is the path
// followed by ".tmp-" and 16 lower-case hex digits.
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                     bool forceMode = false);
// True when `name` is the name of a temporary that writeFileAtomic makes for a file named
// `fileName`.
bool isAtomicTemporaryOf(std::string_view name, std::string_view fileName);
// Removes what interrupted writes of `path` left beside it: the regular files of its folder
// that isAtomicTemporaryOf its name (nothing else, and no folder or link). Meant for start-up,
// before anything writes the file. Returns the paths removed; never throws.
std::vector<std::filesystem::path> removeAtomicLeftovers(const std::filesystem::path& path);

}  // namespace ostrel
