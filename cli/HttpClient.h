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
// the tool; a response (head and body) longer than 16 MiB fails with "ostrelsrv's reply is
// larger than 16 MiB"; sends never raise SIGPIPE.
std::string httpGet(const std::string& host, uint16_t port, const std::string& path);
std::string httpPost(const std::string& host, uint16_t port, const std::string& path, const std::string& body);
std::string httpPatch(const std::string& host, uint16_t port, const std::string& path, const std::string& body);

// httpPost with the body parsed as JSON (parseJson: strict, nested at most 128 levels); a body
// that is not JSON fails with "could not parse ostrelsrv response.\nRaw response: " and the body.
nlohmann::json postJson(const std::string& host, uint16_t port, const std::string& path, const std::string& body);
// httpPatch with the body parsed as postJson does.
nlohmann::json patchJson(const std::string& host, uint16_t port, const std::string& path, const std::string& body);
// httpGet with the body parsed the same way; a body that is not JSON fails with the JSON
// reader's message.
nlohmann::json getJson(const std::string& host, uint16_t port, const std::string& path);

// The parse of postJson, with its failure text.
nlohmann::json parseReply(const std::string& body);

}  // namespace ostrel::cli
