/*
 * Gives the rest of the server its clocks, text checks, file access and SHA-256 digests as free
 * functions that keep no data between calls, apart from a per-thread random generator for
 * temporary names. File readers share one loop that reports an errno, and JSON writers end in
 * writeFileAtomic. Both digest functions run the same start, update and finish sequence on an
 * OpenSSL context. UTF-8 repair is built on the strict validator, so the two agree on what counts
 * as valid.
 */
#include "server/foundation/Helpers.h"

#include "server/foundation/ProcessExit.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ostrel {
namespace fs = std::filesystem;

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steadyMs() {
    using namespace std::chrono;
    // The starting point of this clock is arbitrary, so only differences between two readings mean
    // anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string nowIsoUtc() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's struct, unlike gmtime, whose shared buffer another thread could
    // overwrite.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string trimWhitespace(std::string_view text) {
    const char* ws = " \t\r\n";
    size_t b = text.find_first_not_of(ws);
    // Text of nothing but whitespace ends here, so the search from the back below is sure to find
    // a character.
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(ws);
    // For "  a b \n", b is 2 and e is 4, so 3 characters are kept: "a b".
    return std::string(text.substr(b, e - b + 1));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool startsWith(const char* text, const char* prefix) {
    // A null on either side gives false, even when both are null; an empty prefix matches any
    // non-null text.
    if (!text || !prefix) return false;
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::pair<std::string, std::string> splitKeyValue(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return {std::string(text), {}};
    // Later colons stay in the value and nothing is trimmed: "a:b:c" gives "a" and "b:c".
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) { ++i; continue; }
        size_t len;
        uint32_t cp;
        // The lead byte's high bits give the sequence length, and its remaining bits start the
        // code point.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // Has to come before the loop below, which would otherwise read past the end on a cut-off
        // sequence.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro
            // sign.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
        // 0x80, and is refused.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len]) return false;                 // overlong
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;   // surrogate
        if (cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

// The narrowed second-byte ranges rule out bad forms early: E0 and F0 raise the low end against
// overlong forms, ED lowers the high end against surrogates, and F4 stops at U+10FFFF. ED must be
// tested before the general E1 to EF range, which contains it. C0, C1 and F5 upwards fall through
// to length 0.
Utf8LeadRule utf8LeadRule(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

std::string toValidUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    size_t i = 0;
    while (i < text.size()) {
        // Keep the whole character that starts at i, or replace the one byte.
        size_t taken = 0;
        // Trying the shortest length first means that a match is exactly one character. In "a"
        // followed by E2 82, the "a" is kept, and the two bytes of the cut-off sequence each
        // become a U+FFFD.
        for (size_t len = 1; len <= 4 && i + len <= text.size(); ++len) {
            if (isValidUtf8(text.substr(i, len))) {
                taken = len;
                break;
            }
        }
        if (taken) {
            out.append(text.substr(i, taken));
            i += taken;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

namespace {

// Owns one descriptor and closes it on scope exit, exceptions included; -1 means it holds none.
// Copying is deleted because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads the whole file; on failure returns the errno (EISDIR for a folder).
int readAll(const std::string& path, std::string& out) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return errno;
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) return errno;
    // Opening a folder read-only succeeds, so it has to be turned away by type.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    out.clear();
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        // A signal arriving before any data was read is no failure; the read is simply repeated.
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

}  // namespace

std::string readFileToString(const std::string& path) { return readWhole(path, "Unable to open file: "); }
std::string readFileText(const std::string& path) { return readWhole(path, "Cannot open file: "); }

std::optional<std::string> readFileIfExists(const std::string& path) {
    std::string text;
    int err = readAll(path, text);
    // Only these two errors mean absence; others, such as missing permission, throw, so callers do
    // not mistake an unreadable file for a new one.
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err != 0) throw std::runtime_error("Cannot read file: " + path + ": " + std::strerror(err));
    return text;
}

Json readJsonFile(const fs::path& path) {
    return Json::parse(readFileToString(path.string()), nullptr, true, true);
}

OrderedJson readOrderedJsonFile(const fs::path& path) {
    return OrderedJson::parse(readFileToString(path.string()), nullptr, true, true);
}

namespace {

std::string tempSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[24];
    std::snprintf(buf, sizeof buf, ".tmp-%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

template <class J>
void writeJsonImpl(const fs::path& path, const J& value) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // Invalid UTF-8 throws here, before a temporary file exists.
    std::string text = value.dump(2, ' ', false, J::error_handler_t::strict);
    writeFileAtomic(path, text);
}

// Makes a finished rename durable; a failure only weakens durability, so it is ignored.
void syncParentFolder(const fs::path& path) {
    fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

void writeFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode, bool forceMode) {
    FileWriteScope writing;
    struct stat st{};
    if (!forceMode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    fs::path tmp = path;
    // The temporary sits beside the target because rename cannot move a file across file systems.
    tmp += tempSuffix();
    Fd out;
    // The umask may strip bits from the mode given to open, hence the fchmod after it.
    out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out.fd < 0) throw std::runtime_error("failed to open file: " + path.string());
    ::fchmod(out.fd, mode);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = ::write(out.fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ::unlink(tmp.c_str());
            throw std::runtime_error("failed to write file: " + path.string());
        }
        // After a short write the loop goes on with the rest: if 60,000 of 100,000 bytes were
        // taken, 40,000 remain.
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (::fsync(out.fd) != 0 || ::close(out.fd) != 0) {
        out.fd = -1;
        ::unlink(tmp.c_str());
        throw std::runtime_error("failed to write file: " + path.string());
    }
    // The descriptor is closed by now, and its number may already be reused elsewhere, so the
    // destructor must not close it again.
    out.fd = -1;
    // Readers opening the path see either the old content or the new, not a mixture.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("failed to replace file: " + path.string());
    }
    syncParentFolder(path);
}

void writeJsonFile(const fs::path& path, const Json& value) { writeJsonImpl(path, value); }
void writeJsonFile(const fs::path& path, const OrderedJson& value) { writeJsonImpl(path, value); }

namespace {

// Frees the context on every way out, also when a later step throws.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx startSha256() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_MD_CTX_new failed");
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("EVP_DigestInit_ex failed");
    return ctx;
}

// Ends the digest, so the context takes no more data without a new init. SHA-256 yields 32 bytes,
// hence 64 digits.
std::string finishHex(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0xA7 becomes "a7".
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 0xF]);
    }
    return out;
}

}  // namespace

std::string sha256File(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open file (SHA256): " + path.string());
    MdCtx ctx = startSha256();
    std::string block(65536, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        std::streamsize got = in.gcount();
        // The last read usually comes up short and sets the fail state, yet gcount still tells how
        // many bytes arrived. A file of 100,000 bytes is hashed as 65,536 and then 34,464.
        if (got > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got));
    }
    // The loop stops on both end of file and error; only bad() tells a real read error apart.
    if (in.bad()) throw std::runtime_error("failed to read file (SHA256): " + path.string());
    return finishHex(ctx.get());
}

std::string sha256Hex(std::string_view bytes) {
    MdCtx ctx = startSha256();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finishHex(ctx.get());
}

bool isPlainComponent(std::string_view name) {
    // Just the exact names "." and ".." are refused; "a..b" passes.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
    }
    return true;
}

}  // namespace ostrel
