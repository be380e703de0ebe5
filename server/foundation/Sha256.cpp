#include "server/foundation/Sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "server/foundation/Text.h"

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

}  // namespace

std::string sha256File(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open file (SHA256): " + path.string());
    MdCtx ctx = startSha256();
    std::string block(65536, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        std::streamsize got = in.gcount();
        if (got > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got));
    }
    if (in.bad()) throw std::runtime_error("failed to read file (SHA256): " + path.string());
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
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open file (SHA256): " + path.string());
    std::string block(65536, '\0');
    while (length > 0) {
        const auto want = static_cast<std::streamsize>(std::min<int64_t>(length, static_cast<int64_t>(block.size())));
        in.read(block.data(), want);
        if (in.gcount() != want) throw std::runtime_error("failed to read file (SHA256): " + path.string());
        update(std::string_view(block.data(), static_cast<size_t>(want)));
        length -= want;
    }
}

void Sha256Stream::reset() { context_->ctx = startSha256(); }

std::string Sha256Stream::finishHex() {
    std::string hex = ostrel::finishHex(context_->ctx.get());
    reset();
    return hex;
}

}  // namespace ostrel
