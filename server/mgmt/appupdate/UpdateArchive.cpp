#include "server/mgmt/appupdate/UpdateArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/Mutex.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/Sha256.h"
#include "server/foundation/UniqueFd.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// Held for a whole staging: one component's folders change at a time.
Mutex gStagingMutex;

// The MS-DOS attribute bit that marks a directory entry, also in a name without a final "/".
constexpr zip_uint32_t kDosDirectoryAttribute = 0x10;

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct Entry {
    zip_uint64_t index = 0;
    std::string storedName;
    std::string name;  // with "/" separators
    bool directory = false;
    uint64_t size = 0;
    mode_t mode = 0;  // 0: the archive holds no Unix permission bits
};

std::runtime_error entryError(const std::string& name) {
    return std::runtime_error("failed to extract zip entry: " + name);
}

// Relative, no ".." step, no drive or stream separator.
bool acceptableName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find(':') != std::string::npos) return false;
    // Walks the pieces between slashes: "a/../b" yields "a" and then "..", and is refused, while
    // "a..b" is a single piece and passes. A trailing slash leaves an empty last piece, which
    // passes too.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// Reads and checks every entry before anything is written.
std::vector<Entry> readEntries(zip_t* archive, uint64_t maxUnpackedBytes) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::vector<Entry> entries;
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            throw std::runtime_error("failed to read zip entry info: index=" + std::to_string(i));
        }
        Entry entry;
        entry.index = index;
        entry.storedName = st.name;
        entry.name = entry.storedName;
        // Done before the name check, so that "..\x" is seen as "../x" and refused.
        std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
        if (!acceptableName(entry.name)) throw entryError(entry.storedName);
        entry.directory = entry.name.back() == '/';
        // A missing size counts as 0 here; extractFile counts the real bytes against the same
        // limit.
        entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0) {
            if (attributes & kDosDirectoryAttribute) entry.directory = true;
            if (opsys == ZIP_OPSYS_UNIX) {
                // The Unix mode sits in the upper 16 bits: attributes 0x89ED0000 give 0104755, a
                // regular file, which is kept as 0755 once the set-user-ID bit and the file type
                // are masked off.
                const mode_t unixMode = static_cast<mode_t>(attributes >> 16);
                if (S_ISLNK(unixMode)) throw entryError(entry.storedName);
                entry.mode = unixMode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
            }
        }
        // Both tests below are needed: total is within the limit before each addition, so under
        // the 4 GiB default a sum that wraps past 64 bits takes an entry size that the first test
        // refuses by itself. An exact fit passes.
        total += entry.size;
        if (entry.size > maxUnpackedBytes || total > maxUnpackedBytes) {
            throw std::runtime_error("failed to extract zip entry: " + entry.storedName +
                                     " (the archive unpacks to more than the allowed size)");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

mode_t fileMode(const Entry& entry) {
    if (entry.mode & 0777) return entry.mode;
    const std::string base = fs::path(entry.name).filename().string();
    return base == "ostrel" || base == "ostrelsrv" ? 0755 : 0644;
}

// Streams one entry into its file; `written` counts the bytes of the whole archive.
void extractFile(zip_t* archive, const Entry& entry, const fs::path& target, uint64_t& written,
                 uint64_t maxUnpackedBytes) {
    ZipFileHandle in(zip_fopen_index(archive, entry.index, 0));
    if (!in) throw entryError(entry.storedName);
    const mode_t mode = fileMode(entry);
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) throw entryError(entry.storedName);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) throw entryError(entry.storedName);
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        // The count runs on across entries, so sizes understated in the archive cannot push the
        // tree past the limit.
        if (written > maxUnpackedBytes) throw entryError(entry.storedName);
        // write may take fewer bytes than offered, so the rest is offered again; EINTR just
        // repeats the call.
        for (zip_int64_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw entryError(entry.storedName);
            }
            done += w;
        }
    }
    // The umask can narrow the mode given to open, for example 0775 to 0755 under 022; fchmod sets
    // it in full. fsync brings out late write errors while the entry can still be reported as
    // failed.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) throw entryError(entry.storedName);
}

void removeIfExists(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is removed.
    // Other status errors fall through to remove_all, which reports them.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
    fs::remove_all(path);  // throws the file system's error
}

}  // namespace

void extractZip(const fs::path& archive, const fs::path& destination, uint64_t maxUnpackedBytes) {
    int openError = 0;
    ZipHandle zip(zip_open(archive.c_str(), ZIP_RDONLY, &openError));
    if (!zip) throw std::runtime_error("failed to open zip: " + archive.string());
    const std::vector<Entry> entries = readEntries(zip.get(), maxUnpackedBytes);
    fs::create_directories(destination);
    uint64_t written = 0;
    for (const Entry& entry : entries) {
        // Joining relies on the checked names being relative: an absolute right-hand side would
        // replace destination.
        const fs::path target = destination / entry.name;
        if (entry.directory) {
            fs::create_directories(target);
            // The owner's bits are added so that later entries can still be created inside: 0555
            // becomes 0755.
            if (entry.mode & 0777) fs::permissions(target, static_cast<fs::perms>(entry.mode & 0777) | fs::perms::owner_all);
            continue;
        }
        fs::create_directories(target.parent_path());
        extractFile(zip.get(), entry, target, written, maxUnpackedBytes);
    }
}

fs::path stageUpdateTree(const std::string& component, const fs::path& archive, bool deleteArchive) {
    if (!isPlainComponent(component)) throw std::runtime_error("invalid component name: " + component);
    MutexLock guard(gStagingMutex);
    const fs::path extracted = fs::path(kUpdateExtractRoot) / component;
    const fs::path ready = fs::path(kUpdateReadyRoot) / component;
    const fs::path previous = fs::path(kUpdateReadyRoot) / ("." + component + ".previous");

    removeIfExists(extracted);
    try {
        extractZip(archive, extracted);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(extracted, ec);
        throw;
    }
    if (deleteArchive) {
        std::error_code ec;
        fs::remove(archive, ec);
    }
    fs::create_directories(kUpdateReadyRoot);
    removeIfExists(previous);
    std::error_code ec;
    const bool hadReady = fs::symlink_status(ready, ec).type() != fs::file_type::not_found;
    if (hadReady) fs::rename(ready, previous);
    try {
        fs::rename(extracted, ready);
    } catch (...) {
        if (hadReady) fs::rename(previous, ready, ec);
        throw;
    }
    if (hadReady) fs::remove_all(previous, ec);
    return ready;
}

void applyLocalUpdateZip(const std::string& component, const fs::path& archive, const std::string& expectedSha256) {
    std::error_code ec;
    if (!fs::exists(archive, ec)) throw std::runtime_error("zip file not found: " + archive.string());
    // Only a regular file is read: a folder, FIFO or device fails to open here.
    const std::string actual = sha256File(archive);
    // Compared before the staging lock is taken or a folder is touched, so a mismatch leaves the
    // staged tree as it was.
    if (actual != expectedSha256) {
        throw std::runtime_error("SHA256 mismatch (expected=" + expectedSha256 + " actual=" + actual + ")");
    }
    const fs::path ready = stageUpdateTree(component, archive, false);
    logLine(LogLevel::Info, "[mgmt] 로컬 앱 업데이트 zip 적용 완료: component=%s -> %s", component.c_str(),
            ready.string().c_str());
}

}  // namespace ostrel
