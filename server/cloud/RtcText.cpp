/*
 * Splits and builds the text lines of the tunnel protocol and computes its digests. A received
 * line is trimmed, its command word taken by firstToken and its members by parseKeyValueLine,
 * whose values parseUInt can turn into numbers. For the answer to a challenge, authResponseLine
 * joins the fields and signs them through hmacSha256Hex. The functions share no changing state, so
 * they need no lock or call order.
 */
#include "server/cloud/RtcText.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace ostrel::rtc {
namespace {

// The cast is needed because isspace is undefined for negative values, which a plain char above
// 0x7f can have.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// High half of the byte first: 0xaf gives "af".
std::string hex(const unsigned char* bytes, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string trimIsSpace(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string firstToken(std::string_view line) {
    std::string trimmed = trimIsSpace(line);
    // Only a blank ends the command word; a tab inside the line stays part of it.
    size_t space = trimmed.find(' ');
    return space == std::string::npos ? trimmed : trimmed.substr(0, space);
}

// "CMD a=1 b a=2=3" gives only a -> "2=3": b has no "=", the second a replaces the first, and a
// word is split at its first "=".
std::map<std::string, std::string> parseKeyValueLine(std::string_view line) {
    std::map<std::string, std::string> members;
    const std::string trimmed = trimIsSpace(line);
    size_t at = trimmed.find(' ');
    if (at == std::string::npos) return members;
    // The trimmed line ends in a non-space byte, so each pass finds a non-empty word and moves on.
    while (at < trimmed.size()) {
        while (at < trimmed.size() && isSpace(trimmed[at])) ++at;
        size_t end = at;
        while (end < trimmed.size() && !isSpace(trimmed[end])) ++end;
        const std::string word = trimmed.substr(at, end - at);
        size_t equals = word.find('=');
        if (equals != std::string::npos) members[word.substr(0, equals)] = word.substr(equals + 1);
        at = end;
    }
    return members;
}

uint64_t parseUInt(std::string_view text) {
    const std::string trimmed = trimIsSpace(text);
    // The base is fixed rather than detected, so "010" is 10 and not octal 8; "0x1F" is 31, and
    // "12ab" stops at 12.
    int base = 10;
    const char* digits = trimmed.c_str();
    if (trimmed.size() >= 2 && trimmed[0] == '0' && (trimmed[1] == 'x' || trimmed[1] == 'X')) {
        base = 16;
        digits += 2;
    }
    return std::strtoull(digits, nullptr, base);
}

std::vector<uint8_t> sha256Bytes(std::string_view text) {
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

std::string hmacSha256Hex(const std::vector<uint8_t>& key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), out, &size))
        throw std::runtime_error("HMAC-SHA256 failed");
    // size is the digest length HMAC reported, 32 for SHA-256; the rest of out is unset.
    return hex(out, size);
}

std::string authResponseLine(const std::vector<uint8_t>& key, const std::string& uuid, const std::string& nonce,
                             uint64_t ts) {
    // The signed text for uuid "u1", nonce "n" and ts 7 is "u1:n:7"; order and colons must match
    // what the other side signs.
    return "AUTH_RESPONSE hmac=" + hmacSha256Hex(key, uuid + ":" + nonce + ":" + std::to_string(ts)) + "\n";
}

std::string base64Encode(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts keep bytes above 0x7f from being sign-extended into the neighbouring bits.
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes remain: "M" gives "TQ==" and "Ma" gives "TWE=". Missing bits count as zero.
    if (size_t rest = bytes.size() - i) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace ostrel::rtc
