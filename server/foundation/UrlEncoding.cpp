/*
 * Percent-encodes text byte by byte in one shared loop; the three public functions differ only in
 * the test for bytes that stay.
 */
#include "server/foundation/UrlEncoding.h"

#include <cstring>

namespace ostrel {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

template <typename Keep>
std::string encodeWith(std::string_view text, Keep keep) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps c >> 4 within 0..15 for bytes from 0x80 up: 0xC3 gives "%C3".
    for (unsigned char c : text) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

}  // namespace

std::string percentEncode(std::string_view text) { return encodeWith(text, isUnreserved); }

std::string encodeQuery(std::string_view query) {
    return encodeWith(query, [](unsigned char c) {
        // strchr also matches the terminating NUL, so without the c != 0 test a zero byte would
        // stay unencoded.
        return isUnreserved(c) || (c != 0 && std::strchr("!$&'()*+,;=:@/?%", c) != nullptr);
    });
}

std::string fileUri(std::string_view absolutePath) {
    return "file://" + encodeWith(absolutePath, [](unsigned char c) { return isUnreserved(c) || c == '/'; });
}

}  // namespace ostrel
