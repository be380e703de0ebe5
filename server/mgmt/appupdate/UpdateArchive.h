// Update archives: extraction of a zip into a folder, and the staging of a component's tree
// in work/_update_ready/<component> from work/_update_dn/<component>.
//
// Stagings are serialised by one process-wide lock; each call owns nothing beyond it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ostrel {

inline constexpr const char* kUpdateExtractRoot = "work/_update_dn";
inline constexpr const char* kUpdateReadyRoot = "work/_update_ready";
// The most an archive may unpack to, over all its entries.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{4} << 30;

// Extracts every entry of `archive` under `destination` (created with its parents). Entry
// names are checked first, with "\\" read as "/": an absolute name, a ".." step, a ":" or a
// symbolic link refuses the whole archive before anything is written. An entry is a folder
// when its name ends in "/" or its MS-DOS attributes mark it one. Unix permission bits are
// kept; without them the programs "ostrel" and "ostrelsrv" get 0755 and the rest 0644.
// Throws std::runtime_error: "failed to open zip: " + path, "failed to read zip entry info:
// index=" + index, "failed to extract zip entry: " + name, or the file system's error.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                uint64_t maxUnpackedBytes = kMaxUnpackedBytes);

// Extracts `archive` into the component's extraction folder, then swaps the finished tree
// into its ready folder: the earlier ready tree stays until the new one is whole. Deletes the
// archive after extraction when asked. Returns the ready folder; throws on failure.
std::filesystem::path stageUpdateTree(const std::string& component, const std::filesystem::path& archive,
                                      bool deleteArchive);

// Checks a local archive against `expectedSha256` (exact text, 64 lower-case hex digits) and
// stages it; the archive itself is never changed. Throws std::runtime_error with the reason:
// "failed to open file (SHA256): " + path for anything but a regular file (a folder, FIFO,
// device or missing file), before a byte of it is read.
void applyLocalUpdateZip(const std::string& component, const std::filesystem::path& archive,
                         const std::string& expectedSha256);

}  // namespace ostrel
