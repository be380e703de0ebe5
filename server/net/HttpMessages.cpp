/*
 * Looks up request headers and stores reply bodies; both setBody overloads end in the string_view
 * one, which keeps "Content-Length" equal to the body's byte count.
 */
#include "server/net/HttpMessages.h"

namespace ostrel {

std::string Request::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

void Response::setBody(std::string_view bytes) {
    body.assign(bytes.data(), bytes.size());
    headers["Content-Length"] = std::to_string(body.size());
}

void Response::setBody(const std::vector<unsigned char>& bytes) {
    setBody(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ostrel
