// Small stateless helpers: clocks, text, UTF-8, whole-file and JSON file access, digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/foundation/Json.h"

namespace ostrel {

// Wall-clock milliseconds since 1970 (jumps when the clock is set).
int64_t nowMs();
// Milliseconds of the steady clock, for intervals and time-outs.
int64_t steadyMs();
// Current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string nowIsoUtc();

// Without leading and trailing spaces, tabs, CR and LF.
std::string trimWhitespace(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool startsWith(const char* text, const char* prefix);
// Splits at the first ':'; without one, the whole text is the key.
std::pair<std::string, std::string> splitKeyValue(std::string_view text);

// Strict UTF-8: refuses truncated sequences, stray continuation bytes, overlong forms,
// surrogates and code points above U+10FFFF.
bool isValidUtf8(std::string_view text);
// The text with every byte that isValidUtf8 would refuse replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);
// The well-formed multi-byte UTF-8 sequence that `lead` starts: its length and the allowed
// range of its second byte (later bytes are plain continuation bytes). Length 0 for a byte that
// never leads one (ASCII included).
struct Utf8LeadRule {
    size_t length;
    unsigned char low;
    unsigned char high;
};
Utf8LeadRule utf8LeadRule(unsigned char lead);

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
// temporary file in the same folder and renamed over the target (keeping its mode).
void writeJsonFile(const std::filesystem::path& path, const Json& value);
void writeJsonFile(const std::filesystem::path& path, const OrderedJson& value);
// Replaces the file whole: temporary file, flush, fsync, rename. New files get `mode`;
// an existing file keeps its own mode unless `forceMode` is set.
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                     bool forceMode = false);
// 64 lowercase hex digits; throws "failed to open file (SHA256): " + path, and
// "failed to read file (SHA256): " + path when reading fails part-way.
std::string sha256File(const std::filesystem::path& path);
std::string sha256Hex(std::string_view bytes);

// One plain path component: not empty, no '/', '\\', NUL or ':', not "." or "..".
bool isPlainComponent(std::string_view name);

}  // namespace ostrel
