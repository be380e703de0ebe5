// Percent-encoding of URL parts by RFC 3986.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Unreserved characters (letters, digits, "-", ".", "_", "~") stay; every other byte becomes
// "%" and two upper-case hex digits.
std::string percentEncode(std::string_view text);

// A query as a client sent it: the characters RFC 3986 allows in a query (unreserved,
// sub-delims, ":", "@", "/", "?") and "%" stay, so an encoded query passes unchanged; every
// other byte is encoded.
std::string encodeQuery(std::string_view query);

// "file://" + the absolute path with every byte but unreserved ones and "/" encoded.
std::string fileUri(std::string_view absolutePath);

}  // namespace ostrel
