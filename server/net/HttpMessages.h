// One parsed HTTP request and one reply under construction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct Request {
    std::string remoteAddress;  // peer address text, empty without a peer
    std::string method;         // as received, case-sensitive
    std::string target;         // as received, never percent-decoded
    std::string path;           // target up to the first '?'
    std::string query;          // text after the first '?'
    std::string version;        // as received, e.g. "HTTP/1.1"
    std::map<std::string, std::string> headers;  // lower-cased trimmed names, trimmed values
    std::string body;           // exactly "content-length" bytes
    int64_t receivedAtMs = 0;   // wall clock when the request line had been read

    // The header's value, or empty when absent (`lowerName` must be lower case).
    std::string header(const std::string& lowerName) const;
    bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

struct Response {
    std::string version = "HTTP/1.1";
    int32_t status = 200;
    std::string reason = "OK";
    // Written in this map's order: ascending bytes, upper case before lower case.
    std::map<std::string, std::string> headers;
    std::string body;

    // Stores the body and sets "Content-Length" to its size.
    void setBody(std::string_view bytes);
    void setBody(const std::vector<unsigned char>& bytes);
};

}  // namespace ostrel
