// Text pieces of the tunnel control protocol: one line per message, a command word, then
// space-separated name=value members; and the digests of the challenge-response.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::rtc {

// Without leading and trailing bytes for which isspace is true.
std::string trimIsSpace(std::string_view text);
// The trimmed line up to its first space (the whole trimmed line when it has none).
std::string firstToken(std::string_view line);
// The name=value words after the first space of the trimmed line; a later name replaces an
// earlier one, words without "=" are skipped.
std::map<std::string, std::string> parseKeyValueLine(std::string_view line);
// Trimmed; "0x"/"0X" selects hexadecimal. Read as strtoull reads it: 0 without digits, a
// leading "-" negates modulo 2^64, too large gives 2^64-1.
uint64_t parseUInt(std::string_view text);

std::vector<uint8_t> sha256Bytes(std::string_view text);
// HMAC-SHA256 as 64 lowercase hex digits.
std::string hmacSha256Hex(const std::vector<uint8_t>& key, std::string_view message);

// "AUTH_RESPONSE hmac=" + the HMAC of uuid ":" nonce ":" ts (ts in decimal) + "\n".
std::string authResponseLine(const std::vector<uint8_t>& key, const std::string& uuid, const std::string& nonce,
                             uint64_t ts);

// RFC 4648 base64 with "=" padding.
std::string base64Encode(std::string_view bytes);

}  // namespace ostrel::rtc
