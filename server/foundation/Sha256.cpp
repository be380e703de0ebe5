#include "server/foundation/Sha256.h"

#include <openssl/evp.h>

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
