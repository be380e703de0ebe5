// The files folder of one instance: uploaded files and generated images, under safe names.
//
// Every operation that touches the folder holds the store's mutex for its whole duration.
// Names are checked with isValidFileName wherever they are joined to the folder, so a stored
// or requested name never leaves it or names a hidden file.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"

namespace ostrel {

class FileStoreException : public std::runtime_error {
public:
    static constexpr int32_t kInvalidName = 0;  // answered with 400
    static constexpr int32_t kNotFound = 1;     // answered with 404
    static constexpr int32_t kIoFailure = 2;    // answered with 500

    FileStoreException(int32_t errorKind, const std::string& message) : std::runtime_error(message), kind(errorKind) {}

    int32_t kind;
};

struct FileEntry {
    std::string name;
    int64_t size = -1;   // bytes; -1 when the size cannot be read
    std::string mime;    // mimeForName(name)
    int64_t mtime = 0;   // last write, milliseconds since 1970 (UTC)
};

// 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-'; not starting with '.'; no "..".
bool isValidFileName(std::string_view name);
// Throws FileStoreException kInvalidName "invalid file name: " + name when the rule fails.
void requireValidFileName(const std::string& name);

// Extension for a MIME type ("image/jpg" counts as "image/jpeg"; parameters after ';' and
// spaces are ignored, letter case too); empty when the type is not known.
std::string extensionForMime(std::string_view mimeType);
// MIME type for a file name by its extension; "application/octet-stream" when unknown.
std::string mimeForName(std::string_view name);

// The random draw behind stored names (process-wide MT19937 by default). Tests install a
// scripted one; an empty function restores the generator. Returns the previous draw.
using FileNameDraw = std::function<uint32_t()>;
FileNameDraw setFileNameDraw(FileNameDraw draw);

class FileStore {
public:
    FileStore() = default;
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    void setRoot(std::string path);
    std::string root() const;

    // Creates the folder with its parents and removes the temporaries of saves that never
    // ended (a crash during a write). Throws kIoFailure "cannot create files folder: " + root +
    // " (" + reason + ")" when that fails or the path is not a folder.
    void ensureFolder();

    // Stores the bytes under a new name prefix-YYYYMMDD-HHMMSS-xxxx.extension (local time,
    // four random hex digits) and returns the name. The bytes are written under a hidden
    // temporary name and linked into place once complete: a new file is always created, never
    // an existing one overwritten; after 20 names in use it fails with kIoFailure.
    std::string save(const std::string& prefix, const std::string& extension, std::string_view bytes);
    std::string save(const std::string& prefix, const std::string& extension, const std::vector<uint8_t>& bytes);

    // The bytes of a stored file. kInvalidName for a bad name, kNotFound when no regular file
    // of that name is there (a folder included), kIoFailure when it cannot be read.
    std::string read(const std::string& name);
    std::vector<uint8_t> readBytes(const std::string& name);

    // Deletes the file of that name; false when there is none. Folders are never deleted (a
    // folder of that name counts as no file).
    bool remove(const std::string& name);

    // True when a regular file of that name is there; false for an invalid name.
    bool exists(const std::string& name);

    // The regular files with valid names, sorted by name; empty when the folder is missing.
    std::vector<FileEntry> list();

private:
    std::string pathOf(const std::string& name) const OSTREL_REQUIRES(mutex_);  // root joined with name
    void removeTemporaries() OSTREL_REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::string root_ OSTREL_GUARDED_BY(mutex_);
};

}  // namespace ostrel
