/*
 * Reads whole files into strings and replaces files so that a reader of the target finds either
 * the old bytes or the new ones. The readers all go through readAll, which reports an errno, and
 * differ in how they turn it into an exception or an empty result. Both JSON writers finish their
 * text first and pass it to writeFileAtomic, which fills a sibling file, syncs it and renames it
 * over the target. removeAtomicLeftovers recognises siblings that were never renamed by their
 * name, so tempSuffix and the two constants above it must change together.
 */
#include "server/foundation/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "server/foundation/ProcessExit.h"
#include "server/foundation/UniqueFd.h"

namespace ostrel {
namespace fs = std::filesystem;

namespace {

// Reads the whole file; on failure returns the errno (EISDIR for a folder).
int readAll(const std::string& path, std::string& out) {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return errno;
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return errno;
    // Opening a folder read-only succeeds, so it has to be refused here to give a definite error.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    out.clear();
    // The size is only a hint for the allocation. The loop reads until read returns 0, so a file
    // that grows meanwhile or reports size 0 still comes in whole.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string readWhole(const std::string& path, const char* errorPrefix) {
    std::string text;
    if (readAll(path, text) != 0) throw std::runtime_error(std::string(errorPrefix) + path);
    return text;
}

// Marker and digits add 5 + 16 = 21 characters, which with the closing NUL fit the 24-byte buffer
// of tempSuffix.
constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempDigits = 16;

std::string tempSuffix() {
    // Each thread seeds its own generator on first use, so concurrent writers need no lock here.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[24];
    std::snprintf(buf, sizeof buf, ".tmp-%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

template <class J>
void writeJsonImpl(const fs::path& path, const J& value) {
    // What the server writes it must be able to read back.
    if (jsonDepth(value) > kMaxJsonDepth) throw JsonTooDeepToStore();
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // With the strict handler, dump throws on invalid UTF-8. That happens before writeFileAtomic
    // runs, so the target keeps its old content.
    std::string text = value.dump(2, ' ', false, J::error_handler_t::strict);
    writeFileAtomic(path, text);
}

// Makes a finished rename durable; a failure only weakens durability, so it is ignored.
void syncParentFolder(const fs::path& path) {
    // A bare file name has no parent path and lives in the current folder. Syncing the folder
    // matters because the rename changes its entries, not the file's data.
    fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
}

}  // namespace

std::string readFileToString(const std::string& path) { return readWhole(path, "Unable to open file: "); }
std::string readFileText(const std::string& path) { return readWhole(path, "Cannot open file: "); }

std::optional<std::string> readFileIfExists(const std::string& path) {
    std::string text;
    int err = readAll(path, text);
    // ENOTDIR means that a component used as a folder is something else, as with "a/b" where "a"
    // is a regular file, so the target cannot exist either.
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err != 0) throw std::runtime_error("Cannot read file: " + path + ": " + std::strerror(err));
    return text;
}

Json readJsonFile(const fs::path& path) {
    return parseJson(readFileToString(path.string()));
}

OrderedJson readOrderedJsonFile(const fs::path& path) {
    return parseOrderedJson(readFileToString(path.string()));
}

void writeFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode, bool forceMode) {
    FileWriteScope writing;
    struct stat st{};
    // The mask drops the file type bits: an existing file with st_mode 0100600 passes on 0600 in
    // place of the argument.
    if (!forceMode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    fs::path tmp = path;
    tmp += tempSuffix();
    // O_EXCL makes the open fail if the name is already taken, so two writers cannot share one
    // temporary.
    UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out.valid()) throw std::runtime_error("failed to open file: " + path.string());
    ::fchmod(out.get(), mode);
    const char* p = bytes.data();
    size_t left = bytes.size();
    // write may accept only part of the data: if it takes 60 of 100 bytes, `p` moves on by 60 and
    // the loop runs again for the remaining 40.
    while (left > 0) {
        ssize_t w = ::write(out.get(), p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ::unlink(tmp.c_str());
            throw std::runtime_error("failed to write file: " + path.string());
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the target's
    // name on a file with missing content.
    if (::fsync(out.get()) != 0 || out.close() != 0) {
        out.reset();
        ::unlink(tmp.c_str());
        throw std::runtime_error("failed to write file: " + path.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("failed to replace file: " + path.string());
    }
    syncParentFolder(path);
}

bool isAtomicTemporaryOf(std::string_view name, std::string_view fileName) {
    // For "events.jsonl" the only matching length is 12 + 5 + 16 = 33. Checking it first also
    // keeps the substr offsets below within range.
    if (fileName.empty() || name.size() != fileName.size() + kTempMarker.size() + kTempDigits) return false;
    if (name.substr(0, fileName.size()) != fileName || name.substr(fileName.size(), kTempMarker.size()) != kTempMarker)
        return false;
    for (char c : name.substr(fileName.size() + kTempMarker.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::vector<fs::path> removeAtomicLeftovers(const fs::path& path) {
    std::vector<fs::path> removed;
    const std::string fileName = path.filename().string();
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened sets `ec` and skips the loop; an error while advancing ends
    // it, and what was removed so far is still returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path candidate = it->path();
        if (!isAtomicTemporaryOf(candidate.filename().string(), fileName)) continue;
        std::error_code typeError;
        // symlink_status looks at the entry itself, so a link with a matching name is left alone
        // even if it points to a regular file.
        if (!fs::is_regular_file(fs::symlink_status(candidate, typeError)) || typeError) continue;
        if (::unlink(candidate.c_str()) == 0) removed.push_back(candidate);
    }
    return removed;
}

void writeJsonFile(const fs::path& path, const Json& value) { writeJsonImpl(path, value); }
void writeJsonFile(const fs::path& path, const OrderedJson& value) { writeJsonImpl(path, value); }

}  // namespace ostrel
