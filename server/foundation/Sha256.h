// SHA-256 digests of files and bytes, as lower-case hex. The only foundation pair that uses OpenSSL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel {

// 64 lowercase hex digits. Only a regular file is read: anything else (a folder, FIFO, device,
// a missing file) throws "failed to open file (SHA256): " + path before a byte is read, and
// "failed to read file (SHA256): " + path when reading fails part-way.
std::string sha256File(const std::filesystem::path& path);
std::string sha256Hex(std::string_view bytes);

// A digest computed piece by piece. Owns its OpenSSL context.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    // Adds the first `length` bytes of the file; throws as sha256File does (a regular file
    // only), and when the file is shorter.
    void updateFromFile(const std::filesystem::path& path, int64_t length);
    // Starts over, as if nothing had been added.
    void reset();
    // The digest of everything added so far (64 lowercase hex digits); the stream then starts over.
    std::string finishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace ostrel
