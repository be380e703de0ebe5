#include "server/foundation/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "server/foundation/Text.h"
#include "server/foundation/UniqueFd.h"

namespace ostrel {
namespace {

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

std::string finishHex(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return hexBytes(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The file opened for reading, only when it is a regular file: a folder, FIFO, device or
// socket is refused before a byte is read (opening without blocking, so that a FIFO without a
// writer cannot hold the caller).
UniqueFd openRegularFile(const std::filesystem::path& path) {
    const auto refuse = [&] { return std::runtime_error("failed to open file (SHA256): " + path.string()); };
    struct stat st{};
    // A device is not even opened (opening some has effects of its own).
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw refuse();
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw refuse();
    return in;
}

// Up to `size` bytes into `block`; 0 at the end of the file.
size_t readBlock(int fd, char* block, size_t size, const std::filesystem::path& path) {
    for (;;) {
        const ssize_t got = ::read(fd, block, size);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw std::runtime_error("failed to read file (SHA256): " + path.string());
    }
}

}  // namespace

std::string sha256File(const std::filesystem::path& path) {
    const UniqueFd in = openRegularFile(path);
    MdCtx ctx = startSha256();
    std::string block(65536, '\0');
    while (const size_t got = readBlock(in.get(), block.data(), block.size(), path)) {
        EVP_DigestUpdate(ctx.get(), block.data(), got);
    }
    return finishHex(ctx.get());
}

std::string sha256Hex(std::string_view bytes) {
    MdCtx ctx = startSha256();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finishHex(ctx.get());
}

}  // namespace ostrel

namespace ostrel {

struct Sha256Stream::Context {
    MdCtx ctx = startSha256();
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size());
}

void Sha256Stream::updateFromFile(const std::filesystem::path& path, int64_t length) {
    const UniqueFd in = openRegularFile(path);
    std::string block(65536, '\0');
    while (length > 0) {
        const auto want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(block.size())));
        const size_t got = readBlock(in.get(), block.data(), want, path);
        if (got == 0) throw std::runtime_error("failed to read file (SHA256): " + path.string());
        update(std::string_view(block.data(), got));
        length -= static_cast<int64_t>(got);
    }
}

void Sha256Stream::reset() { context_->ctx = startSha256(); }

std::string Sha256Stream::finishHex() {
    std::string hex = ostrel::finishHex(context_->ctx.get());
    reset();
    return hex;
}

}  // namespace ostrel
