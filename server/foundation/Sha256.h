// SHA-256 digests of files and bytes, as lower-case hex. The only foundation pair that uses OpenSSL.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel {

// 64 lowercase hex digits; throws "failed to open file (SHA256): " + path, and
// "failed to read file (SHA256): " + path when reading fails part-way.
std::string sha256File(const std::filesystem::path& path);
std::string sha256Hex(std::string_view bytes);

}  // namespace ostrel
