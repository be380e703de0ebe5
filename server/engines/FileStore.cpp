#include "server/engines/FileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/Mutex.h"
#include "server/foundation/Logger.h"
#include "server/foundation/Text.h"
#include "server/foundation/UniqueFd.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr int kSaveAttempts = 20;
// Files being written: hidden (an invalid name), so never listed, read or served.
constexpr const char* kTemporaryPrefix = ".partial-";

struct MimeRow {
    const char* mime;
    const char* extension;
};

// Read in both directions, by type and by extension, so each value may appear only once per
// column. The aliases "image/jpg" and "jpeg" are handled by the lookups themselves.
constexpr MimeRow kMimeTable[] = {
    {"image/png", "png"},       {"image/jpeg", "jpg"}, {"image/webp", "webp"},      {"audio/wav", "wav"},
    {"video/webm", "webm"},     {"video/mp4", "mp4"},  {"text/plain", "txt"},       {"text/markdown", "md"},
    {"text/csv", "csv"},        {"application/json", "json"},
};

Mutex gDrawMutex;

FileNameDraw& installedDraw() OSTREL_REQUIRES(gDrawMutex) {
    static FileNameDraw draw;
    return draw;
}

// One draw of the process-wide generator of stored names (or of the installed draw).
uint32_t drawName() {
    static std::mt19937 generator{std::random_device{}()};
    MutexLock lock(gDrawMutex);
    if (installedDraw()) return installedDraw()();
    return static_cast<uint32_t>(generator());
}

std::string localTimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char buf[32];
    // Eight digits, a dash and six digits: 15 characters plus the terminator. Local time can
    // repeat when the clock is set back, which the random part of the name absorbs.
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &parts);
    return buf;
}

// Whether a regular file (symbolic links followed) is at `path`; absent counts as no. Other
// status errors propagate as a file-system error named `operation`.
bool isRegularFile(const std::string& path, const char* operation) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
    int error = errno;
    // ENOTDIR means that a parent in the path is no folder, so the file can't be there either.
    if (error == ENOENT || error == ENOTDIR) return false;
    throw fs::filesystem_error(operation, fs::path(path), std::error_code(error, std::generic_category()));
}

// Whether anything (a dangling link included) has this name; other status errors propagate
// as the file-system error "exists".
bool entryExists(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself: a dangling link occupies the name and would make link fail
    // too.
    if (::lstat(path.c_str(), &info) == 0) return true;
    int error = errno;
    if (error == ENOENT) return false;
    throw fs::filesystem_error("exists", fs::path(path), std::error_code(error, std::generic_category()));
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. An interrupted
// call is repeated; a result of 0 counts as failure, since repeating it might never end. Nothing
// to write is a success.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

FileNameDraw setFileNameDraw(FileNameDraw draw) {
    MutexLock lock(gDrawMutex);
    FileNameDraw previous = std::move(installedDraw());
    installedDraw() = std::move(draw);
    return previous;
}

bool isValidFileName(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    // Also shuts out the temporary files, whose prefix starts with a dot.
    if (name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    // A slash is not in the set, so a valid name can't reach another folder. "a.b" passes, while
    // "a..b" has already failed above.
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void requireValidFileName(const std::string& name) {
    if (!isValidFileName(name)) throw FileStoreException(FileStoreException::kInvalidName, "invalid file name: " + name);
}

std::string extensionForMime(std::string_view mimeType) {
    // "Image/JPG; q=1" is cut to "Image/JPG", lowered, mapped to "image/jpeg" and gives "jpg".
    // Without a semicolon find returns npos and the whole text is kept.
    std::string_view type = mimeType.substr(0, mimeType.find(';'));
    std::string cleaned;
    for (char c : type) {
        if (c != ' ') cleaned.push_back(c);
    }
    cleaned = lowerAscii(cleaned);
    if (cleaned == "image/jpg") cleaned = "image/jpeg";
    for (const MimeRow& row : kMimeTable) {
        if (cleaned == row.mime) return row.extension;
    }
    return {};
}

std::string mimeForName(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    // Only the part after the last dot counts: "a.tar.PNG" gives "image/png", and a name ending in
    // a dot matches no row.
    std::string extension = lowerAscii(name.substr(dot + 1));
    if (extension == "jpeg") return "image/jpeg";
    for (const MimeRow& row : kMimeTable) {
        if (extension == row.extension) return row.mime;
    }
    return "application/octet-stream";
}

void FileStore::setRoot(std::string path) {
    MutexLock lock(mutex_);
    root_ = std::move(path);
}

std::string FileStore::root() const {
    MutexLock lock(mutex_);
    return root_;
}

// Reads root_ without locking, so the caller must hold mutex_; locking here would deadlock. The
// name isn't checked either, because save also passes its hidden temporary name.
std::string FileStore::pathOf(const std::string& name) const {
    if (root_.empty()) throw FileStoreException(FileStoreException::kIoFailure, "files folder is not set");
    return (fs::path(root_) / name).string();
}

void FileStore::ensureFolder() {
    MutexLock lock(mutex_);
    std::error_code ec;
    if (root_.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
    } else {
        fs::create_directories(root_, ec);
        if (!ec && !fs::is_directory(root_, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        throw FileStoreException(FileStoreException::kIoFailure,
                                 "cannot create files folder: " + root_ + " (" + ec.message() + ")");
    }
    removeTemporaries();
}

void FileStore::removeTemporaries() {
    std::error_code ec;
    // Best effort: an error while walking the folder ends the sweep without an exception, and a
    // file that can't be deleted stays.
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // rfind from position 0 is non-zero unless the name begins with the prefix.
        if (name.rfind(kTemporaryPrefix, 0) != 0 || it->is_directory(ec)) continue;
        if (::unlink(it->path().c_str()) == 0) logLine(LogLevel::Info, "[FileStore] 미완성 파일 삭제: %s", it->path().c_str());
    }
}

std::string FileStore::save(const std::string& prefix, const std::string& extension, std::string_view bytes) {
    MutexLock lock(mutex_);
    const std::string stamp = localTimeStamp();
    requireValidFileName(prefix + "-" + stamp + "-0000." + extension);
    // Written under a hidden name first, so that a file under its final name is always whole.
    const std::string temporary = pathOf(std::string(kTemporaryPrefix) + prefix + "-" + stamp + "." + extension);
    UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) throw FileStoreException(FileStoreException::kIoFailure, "cannot create file: " + temporary);
    if (!writeAll(out.get(), bytes.data(), bytes.size()) || out.close() != 0) {
        out.reset();
        ::unlink(temporary.c_str());
        throw FileStoreException(FileStoreException::kIoFailure, "failed to write file: " + temporary);
    }
    std::string name;
    std::string path;
    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        char random[8];
        std::snprintf(random, sizeof random, "%04x", static_cast<unsigned>(drawName() & 0xFFFFu));
        name = prefix + "-" + stamp + "-" + random + "." + extension;
        path = pathOf(name);
        if (entryExists(path)) continue;
        // link never replaces an entry that appeared since the test.
        if (::link(temporary.c_str(), path.c_str()) == 0) {
            ::unlink(temporary.c_str());
            logLine(LogLevel::Debug, "[FileStore] 저장: %s (%zu bytes)", path.c_str(), bytes.size());
            return name;
        }
        if (errno != EEXIST) {
            ::unlink(temporary.c_str());
            throw FileStoreException(FileStoreException::kIoFailure, "cannot create file: " + path);
        }
    }
    ::unlink(temporary.c_str());
    throw FileStoreException(FileStoreException::kIoFailure, "cannot create file: " + path + " (no unused name after " +
                                                                 std::to_string(kSaveAttempts) + " attempts)");
}

std::string FileStore::save(const std::string& prefix, const std::string& extension,
                            const std::vector<uint8_t>& bytes) {
    // Takes no lock itself, since the called overload locks the non-recursive mutex_.
    return save(prefix, extension,
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string FileStore::read(const std::string& name) {
    requireValidFileName(name);
    MutexLock lock(mutex_);
    const std::string path = pathOf(name);
    if (!isRegularFile(path, "status")) {
        throw FileStoreException(FileStoreException::kNotFound, "file not found: " + name);
    }
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) throw FileStoreException(FileStoreException::kIoFailure, "cannot open file: " + name);
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(in.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FileStoreException(FileStoreException::kIoFailure, "cannot open file: " + name);
        if (got == 0) break;
        bytes.append(buf, static_cast<size_t>(got));
    }
    return bytes;
}

std::vector<uint8_t> FileStore::readBytes(const std::string& name) {
    std::string bytes = read(name);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool FileStore::remove(const std::string& name) {
    requireValidFileName(name);
    MutexLock lock(mutex_);
    const std::string path = pathOf(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR) return false;
        throw FileStoreException(FileStoreException::kIoFailure,
                                 "failed to delete: " + name + " (" + std::strerror(error) + ")");
    }
    if (S_ISDIR(info.st_mode)) return false;
    // unlink never removes a folder, even one that replaced the file since the test.
    if (::unlink(path.c_str()) != 0) {
        int error = errno;
        if (error == ENOENT) return false;
        if (error == EISDIR) return false;
        throw FileStoreException(FileStoreException::kIoFailure,
                                 "failed to delete: " + name + " (" + std::strerror(error) + ")");
    }
    return true;
}

bool FileStore::exists(const std::string& name) {
    if (!isValidFileName(name)) return false;
    MutexLock lock(mutex_);
    if (root_.empty()) return false;
    return isRegularFile(pathOf(name), "status");
}

std::vector<FileEntry> FileStore::list() {
    MutexLock lock(mutex_);
    std::vector<FileEntry> entries;
    std::error_code ec;
    if (root_.empty() || !fs::is_directory(root_, ec)) return entries;
    for (fs::directory_iterator it(root_), end; it != end; ++it) {
        if (!it->is_regular_file()) continue;
        std::string name = it->path().filename().string();
        if (!isValidFileName(name)) continue;
        FileEntry entry;
        entry.name = name;
        entry.mime = mimeForName(name);
        struct stat info {};
        if (::stat(it->path().c_str(), &info) == 0) {
            entry.size = static_cast<int64_t>(info.st_size);
            entry.mtime = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace ostrel
