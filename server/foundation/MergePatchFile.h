// Changing a stored JSON document by an RFC 7396 merge patch: read whole, patched, written
// back whole. The caller holds the lock of the file's owner.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "server/foundation/Json.h"

namespace ostrel {

// The file exists but cannot be read or is not JSON; it was left as it is. what() is the
// reader's or the parser's text.
class JsonFileReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The patched document could not be written; the file is as it was. what() is the writer's text.
class JsonFileWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the document at `path` (comments allowed; {} when the file does not exist), applies
// `patch` to it, hands the result to `check`, which refuses it by throwing, and writes it
// (writeJsonFile: indent 2, atomic replacement). Returns the document written. Throws
// JsonFileReadError, JsonFileWriteError, JsonTooDeepToStore for a result the reader would
// refuse, or what `check` throws; in every case nothing is written.
Json mergePatchJsonFile(const std::filesystem::path& path, const Json& patch,
                        const std::function<void(const Json& patched)>& check = nullptr);

}  // namespace ostrel
