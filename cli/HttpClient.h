// The tool's loopback HTTP client: one HTTP/1.0 request per fresh TCP connection, read until
// the server closes it. The status line and headers are not interpreted; the body is
// everything after the first blank line. Failures are std::runtime_error with the texts the
// commands print after "Error: ".
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::cli {

// Connect, send and every receive are bounded, so a server that stops answering cannot hang
// the tool; sends never raise SIGPIPE.
std::string httpGet(const std::string& host, uint16_t port, const std::string& path);
std::string httpPost(const std::string& host, uint16_t port, const std::string& path, const std::string& body);

// httpPost / httpGet with the body parsed as JSON; a body that is not JSON fails with
// "could not parse ostrelsrv response.\nRaw response: " and the body.
nlohmann::json postJson(const std::string& host, uint16_t port, const std::string& path, const std::string& body);
nlohmann::json getJson(const std::string& host, uint16_t port, const std::string& path);

// Strict JSON parse with the same failure text.
nlohmann::json parseReply(const std::string& body);

}  // namespace ostrel::cli
