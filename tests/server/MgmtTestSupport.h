// Requests to the management API of a real server and the forms of its replies.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestEnv.h"

namespace ostrel::test::mgmt {

using Json = nlohmann::json;

inline HttpReply call(int port, const std::string& method, const std::string& target, const std::string& body = "") {
    return httpRequest(port, method, target, body, {{"Content-Type", "application/json"}});
}

// The reply body parsed; discarded when it is not JSON.
inline Json bodyOf(const HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }

// The exact management error body.
inline std::string errorBody(const std::string& code, const std::string& message) {
    return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// A request with the given Host (and, when not empty, Origin) header.
inline HttpReply callAs(int port, const std::string& method, const std::string& target, const std::string& host,
                        const std::string& origin, const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!origin.empty()) text += "Origin: " + origin + "\r\n";
    text += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return rawExchange(port, text);
}

}  // namespace ostrel::test::mgmt
